#include "input/input_format.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "ffmpeg_error.h"
#include "input/frame_source.h"
#include "input/input_name.h"

namespace fragmux_cli {
namespace {

// Lets a blocked read (a pipe with nothing in it) end on SIGINT, SIGTERM or SIGHUP.
int InterruptCallback(void*) { return Interrupted() ? 1 : 0; }

std::string CodecName(const AVCodecParameters* par) {
  const char* name = avcodec_get_name(par->codec_id);
  return name ? name : "unknown";
}

bool Written(AVCodecID codec) {
  return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC || codec == AV_CODEC_ID_AV1;
}

bool IsPicture(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
         !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

// The video stream in a codec the muxer writes (FFmpeg's best one, else the first), or -1.
int FindVideoStream(const AVFormatContext* format) {
  const int best = av_find_best_stream(const_cast<AVFormatContext*>(format), AVMEDIA_TYPE_VIDEO, -1,
                                       -1, nullptr, 0);
  if (best >= 0 && Written(format->streams[best]->codecpar->codec_id)) return best;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (IsPicture(format->streams[i]) && Written(format->streams[i]->codecpar->codec_id)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Why an input has no stream to write: "" or what video it has instead.
std::string OtherVideo(const AVFormatContext* format) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (!IsPicture(format->streams[i])) continue;
    return " (its video stream " + std::to_string(i) + " is " +
           CodecName(format->streams[i]->codecpar) + ")";
  }
  return "";
}

// The sound stream chosen: the input's stream N when given, else FFmpeg's best choice beside
// the video. -1 when there is none or none is wanted.
int FindSoundStream(const AVFormatContext* format, int video, const AudioChoice* audio,
                    const std::string& name) {
  if (!audio || audio->mode == AudioMode::kNone) return -1;
  if (audio->stream < 0) {
    return std::max(-1, av_find_best_stream(const_cast<AVFormatContext*>(format),
                                            AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0));
  }
  if (static_cast<unsigned>(audio->stream) >= format->nb_streams ||
      format->streams[audio->stream]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
    throw UsageError("--audio-stream " + std::to_string(audio->stream) + ": '" + name +
                     "' has no sound stream " + std::to_string(audio->stream));
  }
  return audio->stream;
}

// Names each stream that is not written. Sound left out by --audio none is named in the summary
// only: that is what was asked.
void NoteLeftOut(const AVFormatContext* format, const OpenInput& input, bool soundWanted,
                 Console* console) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) == input.stream || static_cast<int>(i) == input.audio) continue;
    const AVCodecParameters* par = format->streams[i]->codecpar;
    const char* type = av_get_media_type_string(par->codec_type);
    const std::string stream = std::string(type ? type : "data") + " stream " + std::to_string(i) +
                               " (" + CodecName(par) + ")";
    console->LeftOut(stream);
    const std::string what = stream + " is not written: ";
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      console->Note(what + "fragmux writes one video stream");
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && soundWanted) {
      console->Note(what + "fragmux writes one sound stream (--audio-stream N chooses it)");
    } else if (par->codec_type != AVMEDIA_TYPE_AUDIO) {
      console->Note(what + "fragmux writes video and sound only");
    }
  }
}

}  // namespace

// Reads the input through FFmpeg's protocol and hands its bytes on to the reader as soon as
// frame starts allow (TsFrameStarts::ready()).
class InputWatch {
 public:
  ~InputWatch() {
    if (outer_) av_freep(&outer_->buffer);
    avio_context_free(&outer_);
    avio_closep(&inner_);
  }

  // Null when the input cannot be opened; status then says why.
  static std::unique_ptr<InputWatch, InputWatchFreer> Open(const std::string& url,
                                                           const std::string& protocols,
                                                           int* status) {
    std::unique_ptr<InputWatch, InputWatchFreer> watch(new InputWatch);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", protocols.c_str(), 0);
    const AVIOInterruptCB interrupt{&InterruptCallback, nullptr};
    *status = avio_open2(&watch->inner_, url.c_str(), AVIO_FLAG_READ, &interrupt, &options);
    av_dict_free(&options);
    if (*status < 0) return nullptr;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (buffer) {
      watch->outer_ =
          avio_alloc_context(buffer, kBufferSize, 0, watch.get(), &Read, nullptr, nullptr);
    }
    if (!watch->outer_) {
      av_free(buffer);
      *status = AVERROR(ENOMEM);
      return nullptr;
    }
    watch->outer_->seekable = 0;
    watch->srt_ = url.compare(0, 4, "srt:") == 0;
    return watch;
  }

  AVIOContext* io() const { return outer_; }
  TsFrameStarts* starts() { return &starts_; }

 private:
  static constexpr int kBufferSize = 32768;
  static constexpr size_t kChunk = 65536;

  InputWatch() = default;

  static int Read(void* opaque, uint8_t* buffer, int size) {
    return static_cast<InputWatch*>(opaque)->Take(buffer, static_cast<size_t>(size));
  }

  int Take(uint8_t* buffer, size_t size) {
    for (;;) {
      const int64_t ready = starts_.ready() - handed_;
      if (ready > 0) {
        const size_t n = std::min(size, static_cast<size_t>(ready));
        std::memcpy(buffer, held_.data() + heldAt_, n);
        heldAt_ += n;
        handed_ += static_cast<int64_t>(n);
        if (heldAt_ == held_.size()) {
          held_.clear();
          heldAt_ = 0;
        }
        return static_cast<int>(n);
      }
      // What the protocol reported last (the end, an error, an interrupted read) comes after
      // every byte held.
      if (error_ != 0) return error_;
      if (heldAt_ > 0) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(heldAt_));
        heldAt_ = 0;
      }
      const size_t at = held_.size();
      held_.resize(at + kChunk);
      const int got = avio_read_partial(inner_, held_.data() + at, static_cast<int>(kChunk));
      held_.resize(at + static_cast<size_t>(std::max(got, 0)));
      if (got <= 0) {
        error_ = got == 0 ? AVERROR_EOF : got;
        // SRT reports its peer's normal close as an I/O error. Told as the end, the reader
        // hands out the frames it still holds.
        if (got == AVERROR(EIO) && srt_) error_ = AVERROR_EOF;
        starts_.End();
        continue;
      }
      starts_.Feed(held_.data() + at, static_cast<size_t>(got));
    }
  }

  AVIOContext* inner_ = nullptr;
  AVIOContext* outer_ = nullptr;
  TsFrameStarts starts_;
  std::vector<uint8_t> held_;  // read, and not yet handed on from heldAt_
  size_t heldAt_ = 0;
  int64_t handed_ = 0;
  int error_ = 0;
  bool srt_ = false;
};

void InputWatchFreer::operator()(InputWatch* watch) const { delete watch; }

namespace {

// Opens and probes the input once. options: consumed.
OpenInput OpenAndProbe(const InputName& named, const std::string& name, AVDictionary** options,
                       bool live, const AudioChoice* audio) {
  OpenInput input;
  // RTSP and RTMP carry frames in their own packets, not MPEG-TS bytes.
  const bool watched =
      live && IsLiveInput(name) && named.scheme != "rtsp" && named.scheme != "rtmp";
  int status = 0;
  if (watched) {
    input.watch = InputWatch::Open(named.url, named.protocols, &status);
    if (!input.watch) {
      av_dict_free(options);
      if (Interrupted()) throw CliError("interrupted");
      throw CliError("cannot read '" + name + "': " + ErrorText(status));
    }
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) throw CliError("out of memory");
  raw->interrupt_callback.callback = &InterruptCallback;
  if (input.watch) raw->pb = input.watch->io();
  status = avformat_open_input(&raw, named.url.c_str(), nullptr, options);
  av_dict_free(options);
  if (status < 0) {
    if (Interrupted()) throw CliError("interrupted");
    throw CliError("cannot read '" + name + "': " + ErrorText(status));
  }
  input.format.reset(raw);
  if (input.watch && std::strcmp(raw->iformat->name, "mpegts") == 0) {
    // Each PES packet is one frame, handed over as soon as the next one begins: FFmpeg's parser
    // would hold it until the frame after that.
    raw->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
    input.starts = input.watch->starts();
  } else if (input.watch) {
    input.watch->starts()->End();
  }
  status = avformat_find_stream_info(raw, nullptr);
  if (status < 0) {
    if (Interrupted()) throw CliError("interrupted");
    throw CliError("cannot read '" + name + "': " + ErrorText(status));
  }
  input.stream = FindVideoStream(raw);
  input.audio = FindSoundStream(raw, input.stream, audio, name);
  return input;
}

}  // namespace

std::string CodecLabel(int codecId) {
  if (codecId == AV_CODEC_ID_HEVC) return "HEVC";
  if (codecId == AV_CODEC_ID_AV1) return "AV1";
  return "H.264";
}

namespace {

// A file or standard input that cannot be a stream is refused before FFmpeg opens it.
void CheckReadable(const InputName& named, const std::string& name) {
  if (named.kind == InputName::kFile) {
    struct stat info;
    if (stat(name.c_str(), &info) != 0) {
      throw CliError("cannot open '" + name + "': " + std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode)) throw CliError("cannot open '" + name + "': Is a directory");
    if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) {
      throw CliError("cannot open '" + name + "': not a regular file");
    }
    if (S_ISREG(info.st_mode) && info.st_size == 0) throw CliError("'" + name + "' is empty");
  }
  struct stat in;
  if (named.kind == InputName::kStdin && fstat(0, &in) == 0 && S_ISREG(in.st_mode) &&
      in.st_size == 0) {
    throw CliError("'-' is empty");
  }
}

// A server the tool pulls from may send sound at once and the video only from its next key
// frame (an RTMP server joined between two), later than the first probe looks. Such an input
// is opened again, and FFmpeg then waits for the missing video for up to 10 s (it stops as
// soon as every stream is known).
OpenInput ProbeUntilVideo(const InputName& named, const std::string& name, AVDictionary** options,
                          Console* console, bool live, const AudioChoice* audio) {
  const bool pulled = named.scheme == "rtmp" || named.scheme == "rtsp";
  AVDictionary* again = nullptr;
  if (pulled && av_dict_copy(&again, *options, 0) < 0) throw CliError("out of memory");
  if (IsLiveInput(name)) {
    // FFmpeg looks at up to 5 s of a stream before its first frame unless told otherwise; a
    // second is plenty to learn a video stream, and the frames it reads then come first.
    av_dict_set(options, "analyzeduration", "1000000", 0);
  }
  OpenInput input;
  try {
    input = OpenAndProbe(named, name, options, live, audio);
    if (input.stream < 0 && pulled && !Interrupted()) {
      if (console) console->Note("no video in the first second of '" + name + "': waiting for it");
      input.Close();
      av_dict_set(&again, "analyzeduration", "10000000", 0);
      input = OpenAndProbe(named, name, &again, live, audio);
    }
  } catch (...) {
    av_dict_free(&again);
    throw;
  }
  av_dict_free(&again);
  return input;
}

// Sound alone only from an input without pictures: other video is refused, not left out.
void RefuseWithoutVideo(const OpenInput& input, const std::string& name, bool live) {
  if (input.stream >= 0 || (input.audio >= 0 && OtherVideo(input.format.get()).empty())) return;
  // The muxer writes H.264, HEVC and AV1; VP9 and the rest have no place in its sample entry.
  std::string why = OtherVideo(input.format.get());
  AVIOContext* pb = input.format->pb;
  if (why.empty() && live && pb && avio_feof(pb)) why = " (it ended before one appeared)";
  throw CliError("'" + name + "' has no H.264, HEVC or AV1 video stream" + why);
}

}  // namespace

OpenInput OpenVideoInput(const std::string& name, AVDictionary** options, Console* console,
                         bool live, const AudioChoice* audio) {
  // A plain name is a path: no protocol prefix in it is honoured. Standard input ("-") and
  // URLs of the live schemes are opened through their own protocols, and nothing else is
  // opened on the input's behalf.
  const InputName named = ClassifyInput(name);
  CheckReadable(named, name);
  av_dict_set(options, "protocol_whitelist", named.protocols.c_str(), 0);
  const bool soundWanted = audio && audio->mode != AudioMode::kNone;
  OpenInput input = ProbeUntilVideo(named, name, options, console, live, audio);
  RefuseWithoutVideo(input, name, live);
  AVFormatContext* raw = input.format.get();
  if (std::strncmp(raw->iformat->name, "mov,", 4) == 0 && raw->pb && !raw->pb->seekable) {
    const AVIndexEntry* first =
        avformat_index_get_entry(raw->streams[input.stream >= 0 ? input.stream : input.audio], 0);
    input.indexAfterMedia = first && first->pos < avio_tell(raw->pb);
  }

  if (console) NoteLeftOut(raw, input, soundWanted, console);
  return input;
}

}  // namespace fragmux_cli
