// FFmpeg's text for an error code, for the tool's one-line messages.
#ifndef FRAGMUX_CLI_FFMPEG_ERROR_H
#define FRAGMUX_CLI_FFMPEG_ERROR_H

#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace fragmux_cli {

inline std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_FFMPEG_ERROR_H
