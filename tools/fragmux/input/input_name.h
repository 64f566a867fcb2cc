// What the INPUT argument names: standard input, a network URL, or a local file.
#ifndef FRAGMUX_CLI_INPUT_NAME_H
#define FRAGMUX_CLI_INPUT_NAME_H

#include <string>

namespace fragmux_cli {

struct InputName {
  enum Kind { kFile, kStdin, kUrl };
  Kind kind = kFile;
  std::string url;        // what FFmpeg opens
  std::string protocols;  // FFmpeg's protocol_whitelist for it, nested opens included
  std::string scheme;     // kUrl: the scheme, in lower case
};

// "-" is standard input. A URL of one of the schemes rtsp, rtmp, srt, udp, tcp, http and https
// (any case) is opened through that protocol and those it is built on, nothing else. Any other
// name, "file:x", "pipe:0" or "ftp://h/x" included, is the path of a local file.
InputName ClassifyInput(const std::string& name);

// True for inputs that arrive as a stream, read once: standard input (unless it is a regular
// file), a named pipe, a URL.
bool IsLiveInput(const std::string& name);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_INPUT_NAME_H
