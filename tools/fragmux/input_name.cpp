/*
 * Sorts an input name into standard input, a URL of a listed scheme, or a file, and pairs the
 * address to open with the protocols that opening it may use.
 */
#include "input_name.h"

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
      // Only the scheme is lowercased; the rest keeps its case, as paths can depend on it.
      input.url = scheme + name.substr(colon);
      input.protocols = known.protocols;
      return input;
    }
  }
  return input;
}

}  // namespace fragmux_cli
