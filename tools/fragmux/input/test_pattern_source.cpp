/*
 * Draws a moving test picture, encodes it to H.264 with libx264 and, when the environment asks for
 * it, adds an AAC tone. Load must come first: it opens the encoders and completes the stream
 * description that info returns. Each call of Next then hands out one encoded frame until both
 * streams run out, and new input is drawn only when an encoder has no packet ready. Sound and
 * pictures are merged by time, with the count of video packets handed out as the pictures' clock.
 * A frame's bytes belong to a packet that is reused, so they must be consumed before the next
 * call.
 */
#include "input/test_pattern_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "ffmpeg_error.h"
#include "tracks/nal_units.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace fragmux_cli {
namespace {

struct Yuv {
  uint8_t y, u, v;
};

// BT.601, limited range.
Yuv FromRgb(int r, int g, int b) {
  const double y = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0;
  const double u = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0;
  const double v = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0;
  return {static_cast<uint8_t>(std::lround(y)), static_cast<uint8_t>(std::lround(u)),
          static_cast<uint8_t>(std::lround(v))};
}

// 5x7 glyphs for the clock: 0-9, ':' and '.'; one row per byte, bit 4 leftmost.
const uint8_t kGlyphs[12][7] = {
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}, {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}, {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}, {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}, {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}, {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c},
    {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x0c, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c},
};

struct CodecFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// The tests' switch for a sound track beside the pattern: FRAGMUX_TEST_TONE=START[:AT:LENGTH]
// gives a 440 Hz tone in AAC (48 kHz stereo, libavcodec's own encoder) that starts START ms
// after the first picture and, with AT and LENGTH, leaves out LENGTH ms of frames from AT ms
// on (a gap in the timestamps, as dropped packets leave). The demo has no sound.
struct ToneShape {
  bool on = false;
  int64_t startMs = 0;
  int64_t gapAtMs = 0;
  int64_t gapMs = 0;
};

ToneShape ToneFromEnvironment() {
  ToneShape tone;
  const char* text = std::getenv("FRAGMUX_TEST_TONE");
  if (!text || !*text) return tone;
  long long start = 0, at = 0, length = 0;
  const int fields = std::sscanf(text, "%lld:%lld:%lld", &start, &at, &length);
  // sscanf tells how many numbers it read: "500" gives 1 and "500:1000:100" gives 3, while
  // "500:1000" gives 2 and is refused, as a gap needs its length.
  if (fields != 1 && fields != 3) throw CliError("FRAGMUX_TEST_TONE is START[:AT:LENGTH] in ms");
  tone.on = true;
  tone.startMs = start;
  tone.gapAtMs = at;
  tone.gapMs = fields == 3 ? length : 0;
  return tone;
}

constexpr int kToneRate = 48000;
constexpr int kToneFrame = 1024;

class TestPatternSource : public FrameSource {
 public:
  TestPatternSource(int width, int height, Rate rate, int64_t frames) : frames_(frames) {
    info_.width = width;
    info_.height = height;
    info_.rate = rate;
    info_.timeBase = Rate{rate.den, rate.num};
    info_.frameUnits = true;
    info_.durationSeconds = static_cast<double>(frames) * rate.den / rate.num;
  }

  void Load() override {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) throw CliError("FFmpeg on this system has no libx264 encoder");
    encoder_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!encoder_ || !frame_ || !packet_) throw CliError("out of memory");

    const Rate rate = info_.rate;
    // Two seconds of pictures: 30000/1001 gives 59.94, rounded to 60. The lower bound matters for
    // very slow rates, where 1/10 would give 0.
    const int keyInterval = std::max(1, static_cast<int>(std::lround(2.0 * rate.num / rate.den)));
    AVCodecContext* c = encoder_.get();
    c->width = info_.width;
    c->height = info_.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{rate.den, rate.num};
    c->framerate = AVRational{rate.num, rate.den};
    c->gop_size = keyInterval;
    c->max_b_frames = 3;
    // Codec configuration out of band, as Annex B; the packets are Annex B too.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(c->priv_data, "preset", "veryfast", 0);
    const std::string params = "scenecut=0:keyint=" + std::to_string(keyInterval) +
                               ":min-keyint=" + std::to_string(keyInterval);
    av_opt_set(c->priv_data, "x264-params", params.c_str(), 0);
    const int status = avcodec_open2(c, codec, nullptr);
    if (status < 0) throw CliError("cannot start the libx264 encoder: " + ErrorText(status));
    if (c->extradata_size <= 0) throw CliError("the libx264 encoder gave no codec configuration");
    info_.extradata.assign(c->extradata, c->extradata + c->extradata_size);

    frame_->format = c->pix_fmt;
    frame_->width = c->width;
    frame_->height = c->height;
    if (av_frame_get_buffer(frame_.get(), 0) < 0) throw CliError("out of memory");
    tone_ = ToneFromEnvironment();
    if (tone_.on) StartTone();
  }

  const StreamInfo& info() const override { return info_; }

  // Sound that is due goes first, then a picture. Once the pictures run out, videoEnded_ lifts the
  // time check in ToneDue and the rest of the tone follows; after that the answer is false.
  bool Next(SourceFrame* frame) override {
    *frame = SourceFrame{};
    if (ToneDue()) return NextTone(frame);
    if (!videoEnded_ && NextVideo(frame)) return true;
    videoEnded_ = true;
    return ToneDue() && NextTone(frame);
  }

 private:
  // Asks the encoder for a packet before drawing anything: with B-frames it takes in several
  // pictures before it gives the first packet back, so the loop feeds it one picture at a time
  // until a packet comes.
  bool NextVideo(SourceFrame* frame) {
    for (;;) {
      av_packet_unref(packet_.get());
      const int status = avcodec_receive_packet(encoder_.get(), packet_.get());
      if (status == 0) {
        // With B-frames libx264 starts its decoding times below zero. Shifting pts by the first of
        // them lets dts count from 0 without passing pts: a first packet with dts -2 and pts 0
        // goes out as dts 0, pts 2.
        if (decoded_ == 0) firstDts_ = packet_->dts;
        frame->data = packet_->data;
        frame->size = packet_->size;
        frame->dts = decoded_++;
        frame->pts = std::max(packet_->pts - firstDts_, frame->dts);
        frame->key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        // The key flag is the encoder's word; whether the picture is an IDR is read from the slice
        // itself.
        frame->idr = FirstSlice(packet_->data, static_cast<size_t>(packet_->size), NalFraming{}) ==
                     SliceStart::kIdr;
        return true;
      }
      if (status == AVERROR_EOF) return false;
      if (status != AVERROR(EAGAIN)) throw CliError("libx264 failed: " + ErrorText(status));
      // The encoder wants input. It gets the next picture or, once after the last one, a null
      // frame that makes it release the pictures it still holds.
      if (next_ < frames_) {
        Draw(next_);
        frame_->pts = next_++;
        Send(frame_.get());
      } else if (!flushed_) {
        flushed_ = true;
        Send(nullptr);
      } else {
        return false;
      }
    }
  }

  void StartTone() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) throw CliError("FFmpeg on this system has no AAC encoder");
    toneEncoder_.reset(avcodec_alloc_context3(codec));
    toneFrame_.reset(av_frame_alloc());
    tonePacket_.reset(av_packet_alloc());
    if (!toneEncoder_ || !toneFrame_ || !tonePacket_) throw CliError("out of memory");
    AVCodecContext* c = toneEncoder_.get();
    c->sample_rate = kToneRate;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&c->ch_layout, 2);
    c->bit_rate = 128000;
    c->time_base = AVRational{1, kToneRate};
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int status = avcodec_open2(c, codec, nullptr);
    if (status < 0) throw CliError("cannot start the AAC encoder: " + ErrorText(status));
    AudioInfo& audio = info_.audio;
    audio.present = true;
    audio.codecId = AV_CODEC_ID_AAC;
    audio.extradata.assign(c->extradata, c->extradata + c->extradata_size);
    audio.sampleRate = kToneRate;
    audio.channels = 2;
    audio.frameSamples = kToneFrame;
    audio.bitRate = c->bit_rate;
    toneFrame_->format = c->sample_fmt;
    toneFrame_->nb_samples = kToneFrame;
    toneFrame_->sample_rate = kToneRate;
    if (av_channel_layout_copy(&toneFrame_->ch_layout, &c->ch_layout) < 0 ||
        av_frame_get_buffer(toneFrame_.get(), 0) < 0) {
      throw CliError("out of memory");
    }
    // As long as the pictures, from its start on.
    const int64_t pictureMs = frames_ * 1000 * info_.rate.den / info_.rate.num;
    // With 300 pictures at 30/s and a start of 500 ms, the remaining 9500 ms hold 456000 samples,
    // or 445 whole frames. A tone that would start after the last picture gets 0 frames, not a
    // negative count.
    toneFrames_ = std::max<int64_t>(0, (pictureMs - tone_.startMs) * kToneRate / 1000 / kToneFrame);
  }

  // The sample count of tone frame k on the pictures' clock.
  int64_t ToneTime(int64_t k) const { return tone_.startMs * kToneRate / 1000 + k * kToneFrame; }

  // Whether the next tone frame comes before the next picture in decoding order.
  bool ToneDue() const {
    if (!tone_.on || toneNext_ >= toneFrames_) return false;
    if (videoEnded_) return true;
    // decoded_ / rate s against ToneTime / kToneRate s.
    return static_cast<__int128>(ToneTime(toneNext_)) * info_.rate.num <=
           static_cast<__int128>(decoded_) * info_.rate.den * kToneRate;
  }

  bool NextTone(SourceFrame* frame) {
    for (;;) {
      av_packet_unref(tonePacket_.get());
      const int status = avcodec_receive_packet(toneEncoder_.get(), tonePacket_.get());
      if (status == 0) {
        const int64_t k = toneNext_++;
        // The gap is half open and counted from the tone's start: with AT 1000 and LENGTH 100,
        // frames 47 (1002 ms) to 51 (1088 ms) are dropped. toneNext_ still counts them, so frame
        // 52 keeps its own time.
        const int64_t ms = (ToneTime(k) - ToneTime(0)) * 1000 / kToneRate;
        if (tone_.gapMs > 0 && ms >= tone_.gapAtMs && ms < tone_.gapAtMs + tone_.gapMs) continue;
        frame->audio = true;
        frame->data = tonePacket_->data;
        frame->size = tonePacket_->size;
        frame->pts = frame->dts = ToneTime(k);
        frame->key = true;
        return true;
      }
      if (status != AVERROR(EAGAIN)) return false;
      DrawTone();
      const int sent = avcodec_send_frame(toneEncoder_.get(), toneFrame_.get());
      if (sent < 0) throw CliError("the AAC encoder failed: " + ErrorText(sent));
    }
  }

  void DrawTone() {
    // The encoder may still refer to the buffer of the last frame; this gives a fresh one then, so
    // drawing cannot change sound already sent.
    if (av_frame_make_writable(toneFrame_.get()) < 0) throw CliError("out of memory");
    for (int ch = 0; ch < 2; ++ch) {
      float* samples = reinterpret_cast<float*>(toneFrame_->data[ch]);
      for (int i = 0; i < kToneFrame; ++i) {
        // The time comes from the running sample count, so the sine goes on without a jump from
        // one frame to the next.
        const double t = static_cast<double>(toneSamples_ + i) / kToneRate;
        samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t));
      }
    }
    toneFrame_->pts = toneSamples_;
    toneSamples_ += kToneFrame;
  }

  // Called only after avcodec_receive_packet asked for input, so a full encoder is not expected
  // here and any error is final. A null frame starts the flush.
  void Send(AVFrame* frame) {
    const int status = avcodec_send_frame(encoder_.get(), frame);
    if (status < 0) throw CliError("libx264 failed: " + ErrorText(status));
  }

  // Colour bars scrolling left, a bouncing square and a clock (seconds and frame number).
  void Draw(int64_t index) {
    if (av_frame_make_writable(frame_.get()) < 0) throw CliError("out of memory");
    const double seconds = static_cast<double>(index) * info_.rate.den / info_.rate.num;
    const int barsHeight = info_.height * 2 / 3;
    DrawBars(seconds, barsHeight);
    DrawSquare(seconds, barsHeight);
    DrawClock(seconds, index, barsHeight);
  }

  void DrawBars(double seconds, int barsHeight) {
    static const Yuv kBars[7] = {FromRgb(191, 191, 191), FromRgb(191, 191, 0), FromRgb(0, 191, 191),
                                 FromRgb(0, 191, 0),     FromRgb(191, 0, 191), FromRgb(191, 0, 0),
                                 FromRgb(0, 0, 191)};
    const int w = info_.width;
    const int h = info_.height;
    // The bars take four seconds to move by one picture width; fmod keeps shift below w, and the
    // second modulo in the loops keeps the bar index within 0 to 6.
    const int shift = static_cast<int>(std::fmod(seconds * w / 4.0, w));
    for (int y = 0; y < h; ++y) {
      uint8_t* row = frame_->data[0] + static_cast<ptrdiff_t>(y) * frame_->linesize[0];
      if (y < barsHeight) {
        for (int x = 0; x < w; ++x) row[x] = kBars[((x + shift) % w) * 7 / w].y;
      } else {
        // A grey ramp under the bars, so motion and banding both show.
        for (int x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(16 + (x * 219) / w);
      }
    }
    // 4:2:0 has one chroma sample for each 2x2 block of pixels, so each takes the colour at twice
    // its own coordinates; the grey ramp below the bars stays at the neutral 128.
    for (int y = 0; y < h / 2; ++y) {
      uint8_t* u = frame_->data[1] + static_cast<ptrdiff_t>(y) * frame_->linesize[1];
      uint8_t* v = frame_->data[2] + static_cast<ptrdiff_t>(y) * frame_->linesize[2];
      for (int x = 0; x < w / 2; ++x) {
        if (y * 2 < barsHeight) {
          const Yuv& c = kBars[((x * 2 + shift) % w) * 7 / w];
          u[x] = c.u;
          v[x] = c.v;
        } else {
          u[x] = 128;
          v[x] = 128;
        }
      }
    }
  }

  // The square bounces between the edges, one crossing every two seconds.
  void DrawSquare(double seconds, int barsHeight) {
    const int side = std::max(4, (info_.height / 6) & ~1);
    const auto bounce = [seconds](int range, double period) {
      // phase runs from 0 to 2: up to 1 the square moves out, then back. With a range of 580 and a
      // period of 2 s, second 3 gives phase 1.5 and position 290. The periods 2.0 and 1.4 make the
      // whole path repeat after 28 s.
      const double phase = std::fmod(seconds / period, 2.0);
      return static_cast<int>((phase < 1 ? phase : 2 - phase) * range);
    };
    FillRect(bounce(info_.width - side, 2.0) & ~1, bounce(barsHeight - side, 1.4) & ~1, side, side,
             FromRgb(235, 235, 235));
  }

  // Clock: seconds with two decimals, then the frame number.
  void DrawClock(double seconds, int64_t index, int barsHeight) {
    const int w = info_.width;
    const int h = info_.height;
    char text[32];
    // Minutes come before the seconds: picture 2250 at 30/s reads "01:15.00 2250".
    std::snprintf(text, sizeof text, "%02d:%05.2f %lld", static_cast<int>(seconds / 60),
                  std::fmod(seconds, 60.0), static_cast<long long>(index));
    const int scale = std::max(1, h / 90);
    const int textY = barsHeight + (h - barsHeight - 7 * scale) / 2;
    // A character cell is 6 units wide, 5 of glyph and 1 of gap. At 640x360 scale is 4, so 13
    // characters take 312 pixels and start at 164.
    const int textWidth = static_cast<int>(std::strlen(text)) * 6 * scale;
    int textX = std::max(0, (w - textWidth) / 2);
    FillRect((textX - 2 * scale) & ~1, (textY - 2 * scale) & ~1, textWidth + 4 * scale, 11 * scale,
             FromRgb(0, 0, 0));
    for (const char* p = text; *p; ++p, textX += 6 * scale) {
      int glyph = -1;
      if (*p >= '0' && *p <= '9') glyph = *p - '0';
      if (*p == ':') glyph = 10;
      if (*p == '.') glyph = 11;
      if (glyph < 0) continue;
      for (int gy = 0; gy < 7; ++gy) {
        for (int gx = 0; gx < 5; ++gx) {
          if (kGlyphs[glyph][gy] & (0x10 >> gx)) {
            FillLuma(textX + gx * scale, textY + gy * scale, scale, scale, 235);
          }
        }
      }
    }
  }

  // Clips to the picture on all four sides, so a clock wider than a small picture loses its last
  // digits instead of writing past the row.
  void FillLuma(int x0, int y0, int width, int height, uint8_t value) {
    for (int y = std::max(0, y0); y < std::min(info_.height, y0 + height); ++y) {
      uint8_t* row = frame_->data[0] + static_cast<ptrdiff_t>(y) * frame_->linesize[0];
      for (int x = std::max(0, x0); x < std::min(info_.width, x0 + width); ++x) row[x] = value;
    }
  }

  void FillRect(int x0, int y0, int width, int height, Yuv colour) {
    FillLuma(x0, y0, width, height, colour.y);
    for (int y = y0 / 2; y < std::min(info_.height / 2, (y0 + height) / 2); ++y) {
      for (int x = x0 / 2; x < std::min(info_.width / 2, (x0 + width) / 2); ++x) {
        frame_->data[1][static_cast<ptrdiff_t>(y) * frame_->linesize[1] + x] = colour.u;
        frame_->data[2][static_cast<ptrdiff_t>(y) * frame_->linesize[2] + x] = colour.v;
      }
    }
  }

  StreamInfo info_;
  int64_t frames_;
  // Pictures drawn so far, and the pts of the next one; ahead of decoded_ by those the encoder
  // still holds.
  int64_t next_ = 0;
  // Video packets handed out: the next dts, and the picture time that ToneDue compares with.
  int64_t decoded_ = 0;
  int64_t firstDts_ = 0;
  bool flushed_ = false;
  std::unique_ptr<AVCodecContext, CodecFreer> encoder_;
  std::unique_ptr<AVFrame, FrameFreer> frame_;
  std::unique_ptr<AVPacket, PacketFreer> packet_;
  bool videoEnded_ = false;
  ToneShape tone_;
  int64_t toneFrames_ = 0;   // tone frames in all, gap included
  int64_t toneNext_ = 0;     // the next one to hand out
  int64_t toneSamples_ = 0;  // samples given to the encoder
  std::unique_ptr<AVCodecContext, CodecFreer> toneEncoder_;
  std::unique_ptr<AVFrame, FrameFreer> toneFrame_;
  std::unique_ptr<AVPacket, PacketFreer> tonePacket_;
};

}  // namespace

// Starts no encoder yet: a missing libx264 or a malformed FRAGMUX_TEST_TONE shows only in Load.
std::unique_ptr<FrameSource> MakeTestPatternSource(int width, int height, Rate rate,
                                                   int64_t frames) {
  return std::make_unique<TestPatternSource>(width, height, rate, frames);
}

}  // namespace fragmux_cli
