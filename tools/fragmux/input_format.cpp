#include "input_format.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

#include "ffmpeg_error.h"
#include "frame_source.h"
#include "input_name.h"

namespace fragmux_cli {
namespace {

// Lets a blocked read (a pipe with nothing in it) end on SIGINT, SIGTERM or SIGHUP.
int InterruptCallback(void*) { return Interrupted() ? 1 : 0; }

std::string CodecName(const AVCodecParameters* par) {
  const char* name = avcodec_get_name(par->codec_id);
  return name ? name : "unknown";
}

}  // namespace

OpenInput OpenH264Input(const std::string& name, AVDictionary** options, Console* console) {
  // A plain name is a path: no protocol prefix in it is honoured. Standard input ("-") and
  // URLs of the live schemes are opened through their own protocols, and nothing else is
  // opened on the input's behalf.
  const InputName named = ClassifyInput(name);
  if (named.kind == InputName::kFile) {
    struct stat info;
    if (stat(name.c_str(), &info) != 0) {
      throw CliError("cannot open '" + name + "': " + std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode)) throw CliError("cannot open '" + name + "': Is a directory");
    if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) {
      throw CliError("cannot open '" + name + "': not a regular file");
    }
  }
  av_dict_set(options, "protocol_whitelist", named.protocols.c_str(), 0);
  if (IsLiveInput(name)) {
    // FFmpeg looks at up to 5 s of a stream before its first frame unless told otherwise; a
    // second is plenty to learn an H.264 stream, and the frames it reads then come first.
    av_dict_set(options, "analyzeduration", "1000000", 0);
  }
  const std::string url = named.url;

  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) throw CliError("out of memory");
  raw->interrupt_callback.callback = &InterruptCallback;
  int status = avformat_open_input(&raw, url.c_str(), nullptr, options);
  av_dict_free(options);
  if (status < 0) {
    if (Interrupted()) throw CliError("interrupted");
    throw CliError("cannot read '" + name + "': " + ErrorText(status));
  }
  OpenInput input;
  input.format.reset(raw);
  status = avformat_find_stream_info(raw, nullptr);
  if (status < 0) {
    if (Interrupted()) throw CliError("interrupted");
    throw CliError("cannot read '" + name + "': " + ErrorText(status));
  }

  const int best = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (best >= 0 && raw->streams[best]->codecpar->codec_id == AV_CODEC_ID_H264) {
    input.stream = best;
  } else {
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
      const AVCodecParameters* par = raw->streams[i]->codecpar;
      if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id == AV_CODEC_ID_H264 &&
          !(raw->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        input.stream = static_cast<int>(i);
        break;
      }
    }
  }
  if (input.stream < 0) throw CliError("'" + name + "' has no H.264 video stream");

  for (unsigned i = 0; console && i < raw->nb_streams; ++i) {
    if (static_cast<int>(i) == input.stream) continue;
    const AVCodecParameters* par = raw->streams[i]->codecpar;
    const char* type = av_get_media_type_string(par->codec_type);
    const std::string what = std::string(type ? type : "data") + " stream " + std::to_string(i) +
                             " (" + CodecName(par) + ") is not written: ";
    console->Note(what + (par->codec_type == AVMEDIA_TYPE_VIDEO
                              ? "fragmux writes one H.264 video stream"
                              : "fragmux writes video only"));
  }
  return input;
}

}  // namespace fragmux_cli
