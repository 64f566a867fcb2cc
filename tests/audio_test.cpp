// The audio track: its configuration checks, the call order, each frame's length, exact
// timestamps per sample, and two tracks on one timeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fragmux.h"
#include "mux/audio_config.h"
#include "support/bmff.h"
#include "support/clip.h"
#include "support/host.h"

extern "C" {
#include <libavutil/error.h>
}

namespace fragmux_test {
namespace {

// Exercises audio at two levels: ReadAudioConfig() and AudioFrameTicks() called directly on
// handmade bytes, and whole streams muxed through the public calls and read back with ParseMp4().
// A muxing test sets parameters and adds the track before the header, then sends packets with a
// Close() at each fragment boundary, and parses after End(); the sample entry test stops at the
// init segment. The parameter and packet records built here hold plain pointers into cases and
// clips, so those must stay alive until the call that takes them returns. Times are in each
// track's own ticks: 1/12800 s for video, so a frame at 25 fps is 512, and one tick per sample for
// audio.
constexpr int kAac = 86018, kOpus = 86076, kMp3 = 86017, kFlac = 86028;

// Builds the 19-byte identification header: 8 bytes of magic, version, channel count, a
// little-endian pre-skip (0x0138 = 312), a little-endian rate (0xbb80 = 48000), 2 bytes of gain
// and the mapping family. A family other than 0 needs a channel table after it, which the caller
// appends; without one the header is a refusal case.
std::vector<uint8_t> OpusHead(int channels, int version = 1, int family = 0) {
  std::vector<uint8_t> head = {'O',
                               'p',
                               'u',
                               's',
                               'H',
                               'e',
                               'a',
                               'd',
                               static_cast<uint8_t>(version),
                               static_cast<uint8_t>(channels),
                               0x38,
                               0x01,
                               0x80,
                               0xbb,
                               0,
                               0,
                               0,
                               0,
                               static_cast<uint8_t>(family)};
  return head;
}

// The two 16-bit big-endian fields at bytes 0 and 2 are the smallest and largest block size, so
// 0x10 in the high byte gives 0x1000 = 4096 for both. The rest stays zero, including the rate and
// channel fields, and the cases still expect the block to be accepted.
std::vector<uint8_t> StreamInfo() {
  std::vector<uint8_t> info(34, 0);
  info[0] = 0x10;  // block sizes 4096
  info[2] = 0x10;
  return info;
}

// Puts the stream marker and a metadata block header before the 34 bytes of StreamInfo(), 42 bytes
// in all. In `type` the top bit marks the last block and the low seven bits are the block type:
// 0x80 is a last STREAMINFO, while 0x81 is a last block of type 1 and must be refused.
std::vector<uint8_t> FlacHeadForm(uint8_t type) {
  std::vector<uint8_t> form = {'f', 'L', 'a', 'C', type, 0, 0, 34};
  const std::vector<uint8_t> info = StreamInfo();
  form.insert(form.end(), info.begin(), info.end());
  return form;
}

// One configuration and the verdict expected for it. The frame length is compared just for
// accepted AAC cases, so the other rows carry 0 there.
struct ConfigCase {
  const char* name;
  int codecId;
  std::vector<uint8_t> extradata;
  int sampleRate;
  int channels;
  int timescale;
  bool accepted;
  int aacFrame;  // AAC: the frame length in track ticks it implies
};

// The record points into the case's own vector, so the case must outlive it. An empty
// configuration becomes a null pointer with size 0, which MP3 requires and AAC refuses.
Mp4MuxerAudioParams ParamsOf(const ConfigCase& c) {
  Mp4MuxerAudioParams p{};
  p.extradata = c.extradata.empty() ? nullptr : c.extradata.data();
  p.extradataSize = static_cast<int32_t>(c.extradata.size());
  p.codecId = c.codecId;
  p.sampleRate = c.sampleRate;
  p.channels = c.channels;
  p.timescale = c.timescale;
  return p;
}

TEST(AudioConfig, EachCodecsConfigurationIsCheckedAtTheCallThatReceivesIt) {
  // The AAC bytes are bit fields: 5 bits of object type, 4 of rate index, 4 of channels, then the
  // frame length flag. 0x11 0x90 reads 00010 0011 0010 0: type 2, index 3 (48000 Hz), 2 channels,
  // 1024 samples; 0x94 sets the flag and gives 960. 0x2b 0x11 0x88 has a 24000 Hz core and a 48000
  // Hz output, so its 1024 core samples last 2048 ticks on a 48000 Hz track and 1024 on a 24000 Hz
  // one.
  const std::vector<ConfigCase> cases = {
      {"aac lc 48k", kAac, {0x11, 0x90}, 48000, 2, 0, true, 1024},
      {"aac lc 44.1k mono", kAac, {0x12, 0x08}, 44100, 1, 44100, true, 1024},
      {"aac 960", kAac, {0x11, 0x94}, 48000, 2, 0, true, 960},
      {"aac explicit rate", kAac, {0x17, 0x80, 0x5d, 0xc0, 0x10}, 48000, 2, 0, true, 1024},
      {"aac escaped object type", kAac, {0xf9, 0x46, 0x40}, 48000, 2, 0, true, 1024},
      {"he-aac at the output rate", kAac, {0x2b, 0x11, 0x88, 0x00}, 48000, 2, 0, true, 2048},
      {"he-aac at the core rate", kAac, {0x2b, 0x11, 0x88, 0x00}, 24000, 2, 0, true, 1024},
      {"implicit sbr at twice the rate", kAac, {0x11, 0x90}, 96000, 2, 0, true, 2048},
      {"aac object type 0", kAac, {0x01, 0x90}, 48000, 2, 0, false, 0},
      {"aac reserved rate index", kAac, {0x16, 0x90}, 48000, 2, 0, false, 0},
      {"aac reserved channels", kAac, {0x11, 0xc0}, 48000, 2, 0, false, 0},
      {"aac one byte", kAac, {0x11}, 48000, 2, 0, false, 0},
      {"aac none", kAac, {}, 48000, 2, 0, false, 0},
      {"aac other rate", kAac, {0x11, 0x90}, 44100, 2, 0, false, 0},
      {"aac timescale not the rate", kAac, {0x11, 0x90}, 48000, 2, 90000, false, 0},
      {"no channels", kAac, {0x11, 0x90}, 48000, 0, 0, false, 0},
      {"256 channels", kAac, {0x11, 0x90}, 48000, 256, 0, false, 0},
      {"rate 0", kAac, {0x11, 0x90}, 0, 2, 0, false, 0},
      {"opus stereo", kOpus, OpusHead(2), 48000, 2, 0, true, 0},
      {"opus wrong magic", kOpus,
       [] {
         auto h = OpusHead(2);
         h[0] = 'o';
         return h;
       }(),
       48000, 2, 0, false, 0},
      {"opus version 0", kOpus, OpusHead(2, 0), 48000, 2, 0, false, 0},
      {"opus other channel count", kOpus, OpusHead(1), 48000, 2, 0, false, 0},
      {"opus family 0 with 3 channels", kOpus, OpusHead(3), 48000, 3, 0, false, 0},
      {"opus family 1 without its table", kOpus, OpusHead(6, 1, 1), 48000, 6, 0, false, 0},
      {"opus family 1 with its table", kOpus,
       [] {
         auto h = OpusHead(6, 1, 1);
         // The table family 1 needs: 4 streams, 2 of them coupled, then one mapping byte per
         // channel. The two coupled streams carry 2 channels each and the other two carry 1 each,
         // which makes the 6 declared.
         h.insert(h.end(), {4, 2, 0, 4, 1, 2, 3, 5});
         return h;
       }(),
       48000, 6, 0, true, 0},
      {"opus 18 bytes", kOpus,
       [] {
         auto h = OpusHead(2);
         // Drops the family byte, leaving the header one byte short of its smallest size.
         h.pop_back();
         return h;
       }(),
       48000, 2, 0, false, 0},
      {"opus at 44.1k", kOpus, OpusHead(2), 44100, 2, 0, false, 0},
      {"mp3", kMp3, {}, 44100, 2, 0, true, 0},
      {"mp3 with a configuration", kMp3, {1, 2}, 44100, 2, 0, false, 0},
      {"flac streaminfo", kFlac, StreamInfo(), 48000, 2, 0, true, 0},
      {"flac stream start", kFlac, FlacHeadForm(0x80), 48000, 2, 0, true, 0},
      {"flac block of another type", kFlac, FlacHeadForm(0x81), 48000, 2, 0, false, 0},
      {"flac 33 bytes", kFlac, std::vector<uint8_t>(33, 0), 48000, 2, 0, false, 0},
      {"ac-3", 86019, {}, 48000, 2, 0, false, 0},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Mp4MuxerAudioParams params = ParamsOf(c);
    fragmux::AudioConfig config;
    // The reader is checked by itself first, then the same record goes through the public call
    // below, so a mismatch between the two layers shows which one differs.
    EXPECT_EQ(fragmux::ReadAudioConfig(params, &config), c.accepted);
    if (c.accepted && c.codecId == kAac) {
      EXPECT_EQ(config.aacFrameTicks, c.aacFrame);
    }

    // A fresh muxer for each case, since a muxer refuses a second audio track and an accepted case
    // would spoil the next one.
    MuxRun run(SyntheticClip(100, 1));
    EXPECT_EQ(Mp4MuxerAddAudioTrack(run.muxer(), &params), c.accepted ? 0 : AVERROR(EINVAL));
    // Nothing changed on a refusal: a good track is still taken.
    if (!c.accepted) {
      // The first row is the plain 48 kHz stereo AAC one. The copy must be a named local because
      // goodParams points into its bytes.
      const ConfigCase good = cases[0];
      const Mp4MuxerAudioParams goodParams = ParamsOf(good);
      EXPECT_EQ(Mp4MuxerAddAudioTrack(run.muxer(), &goodParams), 0);
    }
  }
}

// Feeds single frames to AudioFrameTicks() without a muxer. A result of 0 means that no length can
// be read from the frame, and the muxer then refuses the packet, as the ADTS case in
// TheOrderOfCalls shows.
TEST(AudioConfig, EachFrameLastsItsCodecsFrameLength) {
  struct FrameCase {
    const char* name;
    int codecId;
    std::vector<uint8_t> frame;
    int64_t ticks;  // 0: no readable header
  };
  // Opus lengths come from the first byte: its top five bits pick the frame duration and its low
  // two bits the frame count, so 0xf9 is two frames of 960 = 1920. For FLAC the high half of the
  // third byte picks the block size: 0xc is 256 << 4 = 4096, while 6 and 7 mean that size minus
  // one follows the coded frame number. In the 16-bit row 0xc2 0x80 is that number, and 0x012b =
  // 299 gives 300.
  const std::vector<FrameCase> cases = {
      {"aac raw frame", kAac, {0x21, 0x10, 0x05}, 1024},
      {"aac frame with an adts header", kAac, {0xff, 0xf1, 0x50, 0x80}, 0},
      {"aac two bytes of sync", kAac, {0xff, 0xf1}, 1024},
      {"opus silk 10 ms", kOpus, {0x00}, 480},
      {"opus silk 60 ms", kOpus, {0x18}, 2880},
      {"opus hybrid 20 ms", kOpus, {0x68}, 960},
      {"opus celt 2.5 ms", kOpus, {0x80}, 120},
      {"opus celt 20 ms", kOpus, {0xf8}, 960},
      {"opus two frames", kOpus, {0xf9}, 1920},
      {"opus two frames of other sizes", kOpus, {0xfa}, 1920},
      {"opus code 3, three frames", kOpus, {0xfb, 0x03}, 2880},
      {"opus code 3 without a count", kOpus, {0xfb}, 0},
      {"opus code 3, no frame", kOpus, {0xfb, 0x00}, 0},
      {"mp3 mpeg-1 layer iii", kMp3, {0xff, 0xfb, 0x90, 0x64}, 1152},
      {"mp3 mpeg-2 layer iii", kMp3, {0xff, 0xf3, 0x90, 0x64}, 576},
      {"mp3 mpeg-2.5 layer iii", kMp3, {0xff, 0xe3, 0x90, 0x64}, 576},
      {"mp3 mpeg-2 layer ii", kMp3, {0xff, 0xf5, 0x90, 0x64}, 1152},
      {"mp3 layer i", kMp3, {0xff, 0xff, 0x90, 0x64}, 384},
      {"mp3 reserved version", kMp3, {0xff, 0xeb, 0x90, 0x64}, 0},
      {"mp3 no sync", kMp3, {0x00, 0xfb, 0x90, 0x64}, 0},
      {"mp3 three bytes", kMp3, {0xff, 0xfb, 0x90}, 0},
      {"flac 4096", kFlac, {0xff, 0xf8, 0xc9, 0x18, 0x00}, 4096},
      {"flac 192", kFlac, {0xff, 0xf8, 0x19, 0x18, 0x00}, 192},
      {"flac 1152", kFlac, {0xff, 0xf8, 0x39, 0x18, 0x00}, 1152},
      {"flac 8-bit size", kFlac, {0xff, 0xf8, 0x69, 0x18, 0x00, 99}, 100},
      {"flac 16-bit size after a 2-byte number",
       kFlac,
       {0xff, 0xf9, 0x79, 0x18, 0xc2, 0x80, 0x01, 0x2b},
       300},
      {"flac reserved size code", kFlac, {0xff, 0xf8, 0x09, 0x18, 0x00}, 0},
      {"flac size past the end", kFlac, {0xff, 0xf8, 0x79, 0x18, 0x00, 0x01}, 0},
      {"flac no sync", kFlac, {0xff, 0xf0, 0xc9, 0x18, 0x00}, 0},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    fragmux::AudioConfig config;
    // The configuration is filled by hand instead of through ReadAudioConfig(), so these cases
    // don't depend on the parsing of extradata. An id that is none of the first three falls
    // through to FLAC, so a new codec needs its own branch here.
    config.codec = c.codecId == kAac    ? fragmux::AudioCodec::kAac
                   : c.codecId == kOpus ? fragmux::AudioCodec::kOpus
                   : c.codecId == kMp3  ? fragmux::AudioCodec::kMp3
                                        : fragmux::AudioCodec::kFlac;
    // Set for all four codecs, though the expected values of the Opus, MP3 and FLAC rows follow
    // from their frame headers. An AAC raw frame has no length of its own and takes this one.
    config.aacFrameTicks = 1024;
    EXPECT_EQ(
        fragmux::AudioFrameTicks(config, c.frame.data(), static_cast<int32_t>(c.frame.size())),
        c.ticks);
  }
}

// Leaves the timescale at 0, for which the track takes the sample rate; EverySampleAtItsOwnDts
// checks this in the parsed file. The pointer goes into the clip, which must outlive the record.
Mp4MuxerAudioParams ParamsOf(const AudioClip& clip) {
  Mp4MuxerAudioParams p{};
  p.extradata = clip.extradata.empty() ? nullptr : clip.extradata.data();
  p.extradataSize = static_cast<int32_t>(clip.extradata.size());
  p.codecId = clip.codecId;
  p.sampleRate = clip.sampleRate;
  p.channels = clip.channels;
  return p;
}

// Moves pts and dts by the same amount, so the distance between them stays. The fields not set
// here remain zero, yet the parsed audio samples are still expected to be key samples. A refusal
// isn't reported to the caller; it shows up as a missing sample in the parsed file.
void AudioPacket(Mp4Muxer* muxer, const ClipPacket& packet, int64_t shift = 0) {
  Mp4MuxerPacket p{};
  p.data = packet.data.data();
  p.size = static_cast<int32_t>(packet.data.size());
  p.pts = packet.pts + shift;
  p.dts = packet.dts + shift;
  Mp4MuxerWriteAudioPacket(muxer, &p);
}

// An audio-only muxer over a recorder.
struct AudioRun {
  // Video is switched off before the track is added, and the caller still has to send the header,
  // so further parameters can be set in between. The clip is kept by reference and must outlive
  // this object.
  explicit AudioRun(const AudioClip& clip) : run(Mp4MuxerParams{}), clip(clip) {
    EXPECT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_VIDEO, 0), 0);
    const Mp4MuxerAudioParams params = ParamsOf(clip);
    EXPECT_EQ(Mp4MuxerAddAudioTrack(run.muxer(), &params), 0);
  }
  MuxRun run;
  const AudioClip& clip;
};

// Every sample's decode time is its dts counted from the track's first, unrounded; the last of
// each fragment lasts the codec's frame length, so frames that follow their sample counts
// leave no gap and no overlap; and a frame dropped at a fragment's start leaves its gap.
TEST(AudioTiming, EverySampleAtItsOwnDts) {
  for (const char* name : {"aac48", "aac44", "opus", "mp3", "flac"}) {
    SCOPED_TRACE(name);
    const AudioClip& clip = GetAudioClip(name);
    // Guarantees that the dropped frame exists and that whole fragments follow it; a short clip
    // would let the gap check pass without testing anything.
    ASSERT_GT(clip.packets.size(), 20u);
    AudioRun a(clip);
    a.run.Header();
    std::vector<size_t> written;  // clip index of each sample
    const size_t dropped = 10;    // the first frame of the third fragment
    for (size_t i = 0; i < clip.packets.size(); ++i) {
      // The close comes before the test for the dropped frame. With the order swapped, index 10
      // would skip its close and frames 5 to 14 would share one fragment, so the gap would no
      // longer be at a fragment's start. As it stands, the fragments begin with frames 0, 5, 11,
      // 15 and so on.
      if (i > 0 && i % 5 == 0) {
        EXPECT_EQ(a.run.Close(), 1);
      }
      if (i == dropped) continue;
      AudioPacket(a.run.muxer(), clip.packets[i]);
      written.push_back(i);
    }
    a.run.End();
    const Mp4Info info = ParseMp4(a.run.bytes());
    ASSERT_EQ(info.error, "");
    ASSERT_EQ(info.tracks.size(), 1u);
    EXPECT_EQ(info.tracks[0].handler, "soun");
    // With one tick per sample, the clip's dts can be compared with the decode times below without
    // any scaling or rounding.
    EXPECT_EQ(info.tracks[0].timescale, static_cast<uint32_t>(clip.sampleRate));
    const std::vector<Sample> samples = info.TrackSamples(1);
    ASSERT_EQ(samples.size(), written.size());
    // The muxer counts from the first dts it receives, so the clip's times are rebased the same
    // way before they are compared.
    const auto dts = [&](size_t i) { return clip.packets[i].dts - clip.packets[0].dts; };
    for (size_t i = 0; i < samples.size(); ++i) {
      ASSERT_EQ(static_cast<int64_t>(samples[i].decodeTime), dts(written[i])) << "sample " << i;
      EXPECT_TRUE(samples[i].key);
    }
    // The last sample of each fragment lasts until its frame's successor in the clip: the
    // codec's frame length.
    size_t at = 0;
    // `at` counts the samples up to the end of this fragment, and `written` turns the last one
    // back into its clip index. For the second fragment at = 10 and the index is 9, so the
    // expected duration is dts(10) - dts(9), although frame 10 was never sent: the duration has to
    // come from the frame itself and not from the next sample.
    for (const Fragment& f : info.TrackFragments(1)) {
      at += f.samples.size();
      const size_t ci = written[at - 1];
      // The clip's last frame has no successor to measure against, so its duration is left
      // unchecked.
      if (ci + 1 < clip.packets.size()) {
        EXPECT_EQ(static_cast<int64_t>(f.samples.back().duration), dts(ci + 1) - dts(ci))
            << "fragment ending at sample " << at - 1;
      }
    }
  }
}

// Both tracks of one muxer on one timeline: its zero is the earlier of the two first dts,
// whichever track the host sends first; each track's fragments start at their own dts; a
// fragment holds a traf only for a track with frames pending; the start offset moves both.
struct SyncCase {
  const char* name;
  int64_t videoStart;  // frames of 1/25 s
  int64_t audioStart;  // samples of 1/48000 s
  bool audioFirst;     // the host sends the audio track's first frame first
  int64_t offset;      // FRAGMUX_PARAM_START_OFFSET, in the video's ticks of 1/12800 s
  // Each in its own track's ticks. A video start 3 frames late is 3 * 512 = 1536, and an offset of
  // 12800 video ticks is one second, which moves audio by 48000.
  uint64_t videoTfdt;  // the first fragment's decode times
  uint64_t audioTfdt;
};

TEST(AudioSync, BothTracksCountFromTheEarlierFirstDts) {
  // The rows far from zero start at 10000 s on both clocks: 250000 / 25 and 480000000 / 48000.
  // They must give the same small decode times as rows near zero, such as 1920 for audio that
  // starts 40 ms later.
  const std::vector<SyncCase> cases = {
      {"together", 0, 0, false, 0, 0, 0},
      {"audio 120 ms later", 0, 5760, false, 0, 0, 5760},
      {"audio 120 ms later, sent first", 0, 5760, true, 0, 0, 5760},
      {"video 120 ms later", 3, 0, false, 0, 1536, 0},
      {"video 120 ms later, sent second", 3, 0, true, 0, 1536, 0},
      {"far from zero", 250000, 480000000 + 1920, false, 0, 0, 1920},
      {"far from zero, video later, audio sent first", 250003, 480000000, true, 0, 1536, 0},
      {"audio between frames", 0, 1000, false, 0, 0, 1000},
      {"start offset", 0, 5760, false, 12800, 12800, 48000 + 5760},
  };
  const Clip video = SyntheticClip(100, 50);
  const AudioClip& audio = GetAudioClip("aac48");
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    MuxRun run(video);
    const Mp4MuxerAudioParams params = ParamsOf(audio);
    ASSERT_EQ(Mp4MuxerAddAudioTrack(run.muxer(), &params), 0);
    ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_START_OFFSET, c.offset), 0);
    run.Header();
    // Takes away the clip's own first dts, so that packet 0 lands exactly on audioStart whatever
    // the clip begins with.
    const auto sendAudio = [&](size_t i) {
      AudioPacket(run.muxer(), audio.packets[i], c.audioStart - audio.packets[0].dts);
    };
    size_t a = 0;
    // When audio starts later but is sent first, the first packet received isn't the earliest one.
    // The expected zero is still the video's dts, so the muxer can't settle the zero on the first
    // packet.
    if (c.audioFirst) {
      sendAudio(a++);
    }
    // One second of video in each of two fragments, audio interleaved by time.
    for (size_t v = 0; v < 50; ++v) {
      // Closes before frame 25 is sent, so the first fragment holds frames 0 to 24; End() writes
      // out the second.
      if (v == 25) {
        EXPECT_EQ(run.Close(), 1);
      }
      const double videoTime = (c.videoStart + static_cast<int64_t>(v)) / 25.0;
      // Compares in seconds because the two tracks have different clocks. The comparison is
      // strict, so audio at the same time as a video frame goes after it. When video starts later,
      // this loop sends audio first even in the rows that don't ask for it.
      while (a < audio.packets.size() &&
             (c.audioStart + audio.packets[a].dts - audio.packets[0].dts) / 48000.0 < videoTime) {
        sendAudio(a++);
      }
      run.Packet(video.packets[v], c.videoStart);
    }
    run.End();
    const Mp4Info info = ParseMp4(run.bytes());
    ASSERT_EQ(info.error, "");
    ASSERT_EQ(info.tracks.size(), 2u);
    EXPECT_EQ(info.tracks[0].handler, "vide");
    EXPECT_EQ(info.tracks[1].handler, "soun");
    const std::vector<Fragment> v = info.TrackFragments(1), s = info.TrackFragments(2);
    ASSERT_FALSE(v.empty());
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(v[0].baseDecodeTime, c.videoTfdt);
    EXPECT_EQ(s[0].baseDecodeTime, c.audioTfdt);
    // Every sample at its own dts from the same zero, in each fragment.
    const std::vector<Sample> vs = info.TrackSamples(1), as = info.TrackSamples(2);
    // The video step of 512 is 12800 / 25. The index runs across both fragments, so a second
    // fragment that restarted its time or lost a frame would fail here.
    for (size_t i = 0; i < vs.size(); ++i) {
      ASSERT_EQ(vs[i].decodeTime, c.videoTfdt + 512 * i) << "video sample " << i;
    }
    for (size_t i = 0; i < as.size(); ++i) {
      ASSERT_EQ(as[i].decodeTime, c.audioTfdt + audio.packets[i].dts - audio.packets[0].dts)
          << "audio sample " << i;
    }
    // `a` is the number of audio packets sent, so a packet that was dropped or left pending at the
    // end is caught here.
    EXPECT_EQ(as.size(), a);
  }
}

TEST(AudioSync, AFragmentHoldsATrafOnlyForATrackWithFramesPending) {
  const Clip video = SyntheticClip(100, 10);
  const AudioClip& audio = GetAudioClip("aac48");
  MuxRun run(video);
  const Mp4MuxerAudioParams params = ParamsOf(audio);
  ASSERT_EQ(Mp4MuxerAddAudioTrack(run.muxer(), &params), 0);
  run.Header();
  // Moves the clip's first audio frame to 0, level with the first video frame, so the expected
  // decode times below are plain multiples of a frame.
  const int64_t shift = -audio.packets[0].dts;
  run.Packet(video.packets[0]);
  AudioPacket(run.muxer(), audio.packets[0], shift);
  EXPECT_EQ(run.Close(), 1);  // both
  run.Packet(video.packets[1]);
  EXPECT_EQ(run.Close(), 1);  // video only
  AudioPacket(run.muxer(), audio.packets[1], shift);
  AudioPacket(run.muxer(), audio.packets[2], shift);
  EXPECT_EQ(run.Close(), 1);  // audio only
  // With no frame pending on either track the close still returns 1 but writes no fragment, so it
  // uses up no sequence number and the expected list ends at 3.
  EXPECT_EQ(run.Close(), 1);  // nothing
  run.End();
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  std::vector<std::pair<uint32_t, uint32_t>> trafs;  // (sequence, track) of each traf
  for (const Fragment& f : info.fragments) trafs.emplace_back(f.sequence, f.trackId);
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{1, 1}, {1, 2}, {2, 1}, {3, 2}};
  EXPECT_EQ(trafs, expected);
  // The audio fragment after a gap of one fragment still starts at its own dts.
  EXPECT_EQ(info.TrackFragments(2)[1].baseDecodeTime, 1024u);
  // One video frame of 512 ticks precedes this fragment; the audio written beside it doesn't
  // affect the video's time.
  EXPECT_EQ(info.TrackFragments(1)[1].baseDecodeTime, 512u);
}

// Which call is refused, and how, around the audio track.
TEST(AudioCalls, TheOrderOfCalls) {
  const Clip video = SyntheticClip(100, 2);
  const AudioClip& audio = GetAudioClip("aac48");
  const Mp4MuxerAudioParams params = ParamsOf(audio);
  const Mp4MuxerPacket frame = {audio.packets[0].data.data(),
                                static_cast<int32_t>(audio.packets[0].data.size()), 0, 0, 1};
  // `call` receives a muxer that already has an audio track but no header yet. `lastError` is the
  // state after the final call, so a refusal followed by a successful call leaves 0, and just
  // `printed` shows that something was refused. `printed` must match the whole of stderr, and an
  // empty text means that nothing was printed.
  struct CallCase {
    const char* name;
    std::function<void(MuxRun&)> call;
    int lastError;
    std::string printed;
  };
  const std::vector<CallCase> cases = {
      {"a second track", [&](MuxRun& r) { Mp4MuxerAddAudioTrack(r.muxer(), &params); },
       AVERROR(EINVAL), ""},
      {"a track after the header",
       [&](MuxRun& r) {
         r.Header();
         Mp4MuxerAddAudioTrack(r.muxer(), &params);
       },
       AVERROR(EINVAL), ""},
      {"a null record", [&](MuxRun& r) { Mp4MuxerAddAudioTrack(r.muxer(), nullptr); },
       AVERROR(EINVAL), ""},
      {"audio before the header", [&](MuxRun& r) { Mp4MuxerWriteAudioPacket(r.muxer(), &frame); },
       AVERROR(EINVAL), "Writing audio frame error"},
      {"audio after the end",
       [&](MuxRun& r) {
         r.Header();
         r.End();
         Mp4MuxerWriteAudioPacket(r.muxer(), &frame);
       },
       AVERROR(EINVAL), "Writing audio frame error"},
      {"a null audio packet",
       [&](MuxRun& r) {
         r.Header();
         Mp4MuxerWriteAudioPacket(r.muxer(), nullptr);
       },
       AVERROR(EINVAL), "Writing audio frame error"},
      {"video in an audio-only muxer",
       [&](MuxRun& r) {
         Mp4MuxerSetParameter(r.muxer(), FRAGMUX_PARAM_VIDEO, 0);
         r.Header();
         r.Packet(video.packets[0]);
       },
       AVERROR(EINVAL), "Writing video frame error"},
      {"audio in the inside of its own callback",
       [&](MuxRun& r) {
         r.Header();
         // Installed after the header so that the write happening at the close sets it off. The
         // nested call must be refused while the outer one is still writing, and the outer close
         // must still succeed.
         r.recorder().inWrite = [&] { Mp4MuxerWriteAudioPacket(r.muxer(), &frame); };
         r.Packet(video.packets[0]);
         r.Close();  // what the last call came to
       },
       0, "Writing audio frame error"},
      {"a track whose first frame comes after the zero is known, before it",
       [&](MuxRun& r) {
         r.Header();
         const Mp4MuxerPacket late = {frame.data, frame.size, 48000, 48000, 1};
         Mp4MuxerWriteAudioPacket(r.muxer(), &late);  // the zero: 1 s
         // This close fixes the zero at 1 s. Without it the earlier video frame would simply
         // become the zero, as in the AudioSync rows where audio is sent first.
         r.Close();
         r.Packet(video.packets[0], 24);  // 0.96 s
       },
       AVERROR(EINVAL), "Writing video frame error"},
      {"a frame the timeline cannot hold after the shift (here the start offset)",
       [&](MuxRun& r) {
         // 2^62 - 5120 video ticks are more than 2^62 ticks at 48 kHz.
         Mp4MuxerSetParameter(r.muxer(), FRAGMUX_PARAM_START_OFFSET, (int64_t{1} << 62) - 5120);
         r.Header();
         Mp4MuxerWriteAudioPacket(r.muxer(), &frame);  // refused here, not at the close
         // The refused frame left nothing pending, so this close succeeds and resets the last
         // error to 0.
         r.Close();
       },
       0, "Writing audio frame error"},
      {"an aac frame with an adts header",
       [&](MuxRun& r) {
         r.Header();
         const uint8_t adts[] = {0xff, 0xf1, 0x50, 0x80, 0x02, 0x1f, 0xfc, 0x21};
         const Mp4MuxerPacket packet = {adts, sizeof adts, 0, 0, 1};
         Mp4MuxerWriteAudioPacket(r.muxer(), &packet);
       },
       AVERROR(EINVAL), "Writing audio frame error"},
      {"signed offsets with an audio track",
       [&](MuxRun& r) {
         // The conflict is reported at the header and not at the parameter call, so the header
         // message is the one text expected.
         Mp4MuxerSetParameter(r.muxer(), FRAGMUX_PARAM_ZERO_START, 1);
         r.Header();
       },
       AVERROR(EINVAL), "Writing header error"},
      {"an audio-only header with a null record",
       [&](MuxRun& r) {
         Mp4MuxerSetParameter(r.muxer(), FRAGMUX_PARAM_VIDEO, 0);
         // A null video record is fine here because the video track is switched off and the audio
         // track was added before.
         Mp4MuxerWriteHeader(r.muxer(), nullptr);
       },
       0, ""},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    MuxRun run(video);
    // This is the one valid track for each case; the second-track case relies on it being here
    // already.
    ASSERT_EQ(Mp4MuxerAddAudioTrack(run.muxer(), &params), 0);
    // Starts after the setup, so just the output of the case's own calls is compared. Each capture
    // has to be read before the next one starts, which is why the checks that follow are EXPECT
    // and not ASSERT.
    testing::internal::CaptureStderr();
    c.call(run);
    EXPECT_EQ(Mp4MuxerLastError(run.muxer()), c.lastError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
  }
  // Without an audio track: audio refused; an audio-only header refused.
  MuxRun plain(video);
  plain.Header();
  testing::internal::CaptureStderr();
  Mp4MuxerWriteAudioPacket(plain.muxer(), &frame);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Writing audio frame error");
  MuxRun none(video);
  // Video is off and no audio track was added, so the file would have no track at all and the
  // header must be refused.
  Mp4MuxerSetParameter(none.muxer(), FRAGMUX_PARAM_VIDEO, 0);
  testing::internal::CaptureStderr();
  none.Header();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Writing header error");
}

// FRAGMUX_PARAM_AUDIO_BITRATE writes a btrt box in the audio sample entry, none without it;
// the sample entry, its sample size and its configuration box for each codec.
TEST(AudioTrack, SampleEntriesAndBitRate) {
  // AAC and MP3 share the same sample entry and configuration box names, so those two rows can't
  // tell the codecs apart; the names tell Opus and FLAC from the rest.
  struct EntryCase {
    const char* clip;
    const char* entry;
    const char* configuration;
  };
  for (const EntryCase& c : std::vector<EntryCase>{{"aac48", "mp4a", "esds"},
                                                   {"opus", "Opus", "dOps"},
                                                   {"mp3", "mp4a", "esds"},
                                                   {"flac", "fLaC", "dfLa"}}) {
    for (int64_t bitrate : {0, 96000}) {
      SCOPED_TRACE(std::string(c.clip) + " " + std::to_string(bitrate));
      AudioRun a(GetAudioClip(c.clip));
      // Has to come before the header, since the sample entry is part of the init segment.
      ASSERT_EQ(Mp4MuxerSetParameter(a.run.muxer(), FRAGMUX_PARAM_AUDIO_BITRATE, bitrate), 0);
      a.run.Header();
      // The init segment is complete once the header is written, so no packet or End() is needed.
      const Mp4Info info = ParseMp4(a.run.InitSegment());
      ASSERT_EQ(info.error, "");
      ASSERT_EQ(info.tracks.size(), 1u);
      EXPECT_EQ(info.tracks[0].codec, c.entry);
      EXPECT_EQ(info.tracks[0].channels, a.clip.channels);
      EXPECT_EQ(info.tracks[0].sampleSize, 16);  // Chromium refuses FLAC with 0
      const auto& boxes = info.tracks[0].entryBoxes;
      EXPECT_NE(std::find(boxes.begin(), boxes.end(), c.configuration), boxes.end());
      EXPECT_EQ(info.tracks[0].btrtAverage, static_cast<uint32_t>(bitrate));
    }
  }
}

}  // namespace
}  // namespace fragmux_test
