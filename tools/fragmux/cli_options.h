// Command line of the fragmux tool.
#ifndef FRAGMUX_CLI_OPTIONS_H
#define FRAGMUX_CLI_OPTIONS_H

#include <cstdint>
#include <string>

namespace fragmux_cli {

// Where fragments end.
struct FragmentRule {
  enum Kind { kKeyFrame, kFrames, kMillis };
  Kind kind = kKeyFrame;
  int64_t value = 0;  // N of frames:N or ms:N
};

// A frame rate num/den, both positive.
struct Rate {
  int32_t num = 30;
  int32_t den = 1;
};

// --audio: how the input's sound is written.
enum class AudioMode {
  kAuto,  // copied where MP4 players take it, else turned into AAC
  kCopy,  // copied, or refused
  kAac,   // always turned into AAC
  kNone,  // left out
};

constexpr int kMinWindow = 3;

struct CliOptions {
  bool help = false;
  bool version = false;
  std::string input;  // empty: the built-in source
  std::string outputFile;
  std::string segmentsDir;
  FragmentRule fragment;
  bool fragmentGiven = false;
  bool live = false;   // --live: a rolling playlist written as the input arrives
  int window = 6;      // --window: segments listed in live mode
  bool player = true;  // false with --no-player: no player.html beside the segments
  // --window below kMinWindow was raised to it: HLS wants a live playlist of at least three
  // target durations.
  bool windowRaised = false;
  // --reconnect: a URL input that ends or fails is opened again for up to this long; 0: off.
  double reconnectSeconds = 0;
  bool quiet = false;
  AudioMode audio = AudioMode::kAuto;
  int64_t audioBitRate = 0;  // --audio-bitrate in bit/s; 0: 128 kbit/s stereo, 64 mono
  int audioStream = -1;      // --audio-stream N: the input's stream N; -1: FFmpeg's best choice
  // --serve ADDR:PORT: the output is served over HTTP from memory.
  std::string serveAddress;   // empty: not served; an IPv4 or IPv6 address, no brackets
  int servePort = 0;          // 0: any free port
  int partMs = 0;             // --part ms:N, live --serve only: 0 when the segments have no parts
  std::string corsOrigin;     // --cors ORIGIN; empty: no CORS header
  int maxConnections = 1000;  // --max-connections N
  // --publish: the files of --segments sent to an HTTP origin as well (or instead).
  std::string publishUrl;
  int publishConnections = 4;
  uint64_t publishQueueBytes = uint64_t{64} << 20;
  std::string publishCa;
  std::string publishHeaderFile;
  // The built-in source; fps also sets the frame rate of a raw H.264 INPUT.
  double durationSeconds = 10.0;
  int width = 1280;
  int height = 720;
  Rate fps;
  bool fpsGiven = false;
};

// Parses argv. Returns an empty string on success, otherwise the one-line usage error.
std::string ParseOptions(int argc, char** argv, CliOptions* options);

// The --help text.
std::string UsageText();

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_OPTIONS_H
