// Opening an input through libavformat: a local file, standard input or a live URL (see
// input_name.h), nothing else.
#ifndef FRAGMUX_CLI_INPUT_FORMAT_H
#define FRAGMUX_CLI_INPUT_FORMAT_H

#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "console.h"

namespace fragmux_cli {

struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// An opened input and the index of its H.264 stream.
struct OpenInput {
  FormatPtr format;
  int stream = -1;
};

// name: a path, "-" for standard input, or a URL of the live schemes (input_name.h); any other
// name is a path, never read as an FFmpeg protocol or URL.
// options: demuxer options (may be null; consumed). Each stream that is not the one used gets a
// note on console (null: none). Throws CliError.
OpenInput OpenH264Input(const std::string& name, AVDictionary** options, Console* console);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_INPUT_FORMAT_H
