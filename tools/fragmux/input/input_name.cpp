/*
 * Sorts an input name by its text alone into standard input, a network URL or a local file, and
 * gives what to open and through which protocols. The live test builds on that answer and asks the
 * system for a file type only when the name is not a URL.
 */
#include "input/input_name.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

namespace fragmux_cli {

InputName ClassifyInput(const std::string& name) {
  InputName input;
  if (name == "-") {
    input.kind = InputName::kStdin;
    input.url = "pipe:0";
    input.protocols = "pipe";
    return input;
  }
  // The answer for every name that matches no scheme below; the prefix turns "pipe:0" into
  // "file:pipe:0", a path and not a protocol.
  input.url = "file:" + name;
  input.protocols = "file";
  const size_t colon = name.find("://");
  if (colon == std::string::npos || colon == 0) return input;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  // The protocols each scheme is built on; http and https may redirect to one another.
  static const struct {
    const char* scheme;
    const char* protocols;
  } kSchemes[] = {
      {"rtsp", "rtsp,rtp,udp,tcp"},
      {"rtmp", "rtmp,tcp"},
      {"srt", "srt"},
      {"udp", "udp"},
      {"tcp", "tcp"},
      {"http", "http,https,tls,tcp"},
      {"https", "http,https,tls,tcp"},
  };
  for (const auto& known : kSchemes) {
    if (scheme == known.scheme) {
      input.kind = InputName::kUrl;
      input.scheme = scheme;
      input.url = scheme + name.substr(colon);
      input.protocols = known.protocols;
      return input;
    }
  }
  return input;
}

bool IsLiveInput(const std::string& name) {
  const InputName input = ClassifyInput(name);
  if (input.kind == InputName::kUrl) return true;
  struct stat info;
  if (input.kind == InputName::kStdin) {
    // Standard input redirected from a file is that file.
    return fstat(STDIN_FILENO, &info) == 0 && !S_ISREG(info.st_mode);
  }
  return stat(name.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

}  // namespace fragmux_cli
