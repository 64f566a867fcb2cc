// fragmux: packages H.264 video as fragmented MP4, HLS segments and a browser player.
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

#include "cli_options.h"
#include "console.h"
#include "fragmux.h"
#include "input_name.h"
#include "live_segments.h"
#include "output_files.h"
#include "packager.h"
#include "stream_source.h"
#include "test_pattern_source.h"

namespace fragmux_cli {
volatile std::sig_atomic_t interruptRequested = 0;
}  // namespace fragmux_cli

namespace {

using namespace fragmux_cli;

void OnSignal(int) { interruptRequested = 1; }

std::string Version(unsigned version) {
  return std::to_string(AV_VERSION_MAJOR(version)) + "." +
         std::to_string(AV_VERSION_MINOR(version)) + "." +
         std::to_string(AV_VERSION_MICRO(version));
}

std::string RateText(Rate rate) {
  char text[64];
  if (rate.den == 1) {
    std::snprintf(text, sizeof text, "%d fps", rate.num);
  } else {
    std::snprintf(text, sizeof text, "%.3f fps (%d/%d)", static_cast<double>(rate.num) / rate.den,
                  rate.num, rate.den);
  }
  return text;
}

// On standard output, unless the stream itself goes there: then on standard error.
void PrintSummary(FILE* out, const CliOptions& options, const StreamInfo& info,
                  const PackageSummary& summary, const SegmentsOutput& segments,
                  const LiveFolder& live, int64_t liveSegments,
                  const std::vector<std::string>& leftOut) {
  std::fprintf(out, "frames     %" PRId64 " (%dx%d, %s)\n", summary.frames, info.width, info.height,
               RateText(info.rate).c_str());
  std::fprintf(out, "fragments  %" PRId64 "\n", summary.fragments);
  std::fprintf(out, "bytes      %" PRIu64 "\n", summary.bytes);
  std::fprintf(out, "duration   %.3f s\n", summary.seconds);
  std::fprintf(out, "codec      %s\n", summary.codec.c_str());
  if (!leftOut.empty()) {
    std::string text;
    for (const std::string& what : leftOut) text += (text.empty() ? "" : ", ") + what;
    std::fprintf(out, "left out   %s\n", text.c_str());
  }
  if (!options.outputFile.empty()) std::fprintf(out, "file       %s\n", options.outputFile.c_str());
  if (options.live) {
    std::fprintf(out, "playlist   %s (live, ended)\n", live.PathOf("index.m3u8").c_str());
    std::fprintf(out, "manifest   %s\n", live.PathOf("manifest.mpd").c_str());
    std::fprintf(out, "segments   %" PRId64 " written, the last %d listed\n", liveSegments,
                 options.window);
    if (options.player) std::fprintf(out, "player     %s\n", live.PathOf("player.html").c_str());
  } else if (!options.segmentsDir.empty()) {
    std::fprintf(out, "playlist   %s\n", segments.PathOf("index.m3u8").c_str());
    std::fprintf(out, "manifest   %s\n", segments.PathOf("manifest.mpd").c_str());
    std::fprintf(out, "segments   %s, %s", segments.PathOf("init.mp4").c_str(),
                 segments.PathOf(summary.segmentNames.front()).c_str());
    if (summary.segmentNames.size() > 1) {
      std::fprintf(out, " ... %s", segments.PathOf(summary.segmentNames.back()).c_str());
    }
    std::fprintf(out, " (%zu)\n", summary.segmentNames.size());
    if (options.player) {
      std::fprintf(out, "player     %s\n", segments.PathOf("player.html").c_str());
    }
  }
}

// Without SA_RESTART, so that a read from a pipe or a write to one that blocks returns and the
// run can end.
void HandleSignals() {
  struct sigaction action = {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int Main(int argc, char** argv) {
  CliOptions options;
  const std::string usageError = ParseOptions(argc, argv, &options);
  if (!usageError.empty()) {
    std::fprintf(stderr, "fragmux: %s (see fragmux --help)\n", usageError.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("fragmux %d.%d.%d\n", FRAGMUX_VERSION_MAJOR, FRAGMUX_VERSION_MINOR,
                FRAGMUX_VERSION_PATCH);
    std::printf("libavformat %s, libavcodec %s, libavutil %s\n",
                Version(avformat_version()).c_str(), Version(avcodec_version()).c_str(),
                Version(avutil_version()).c_str());
    return 0;
  }

  // As compressors do: a binary stream on a terminal is a mistake, not a wish.
  if (options.outputFile == "-" && isatty(STDOUT_FILENO)) {
    std::fprintf(stderr,
                 "fragmux: not writing the stream to a terminal: redirect standard output "
                 "(-o - > out.mp4, or | a player) or give -o FILE.mp4\n");
    return 2;
  }
  const std::string clash = FindOutputClash(options.input, options.outputFile, options.segmentsDir);
  if (!clash.empty()) {
    std::fprintf(stderr, "fragmux: %s\n", clash.c_str());
    return 2;
  }

  // Only the tool's own one-line messages (and the library's) reach the user.
  av_log_set_level(AV_LOG_QUIET);
  HandleSignals();

  Console console(options.quiet, isatty(STDERR_FILENO) != 0);
  FileOutput file;
  SegmentsOutput segments;
  LiveFolder folder;
  FileSinks sinks;  // every file of --segments, to each place it goes
  LiveSegments live(&sinks, options.window, options.player, &console);
  try {
    // A live input streamed to standard output is a live stream too.
    const bool liveStream = options.live || (options.outputFile == "-" && !options.input.empty() &&
                                             IsLiveInput(options.input));
    std::unique_ptr<FrameSource> source;
    if (options.input.empty()) {
      const int64_t frames =
          std::llround(options.durationSeconds * options.fps.num / options.fps.den);
      source = MakeTestPatternSource(options.width, options.height, options.fps, frames);
    } else {
      source = OpenStreamSource(options.input, options.fpsGiven ? &options.fps : nullptr, &console,
                                liveStream, options.reconnectSeconds);
    }
    if (options.windowRaised) {
      console.Note("--window is raised to " + std::to_string(kMinWindow) +
                   ": a live playlist must last at least three target durations");
    }
    if (!options.outputFile.empty()) file.Prepare(options.outputFile);
    if (options.live) {
      folder.Prepare(options.segmentsDir, &console);
      sinks.Add(&folder);
    } else if (!options.segmentsDir.empty()) {
      segments.Prepare(options.segmentsDir);
      sinks.Add(&segments);
    }
    source->Load();

    PackagerConfig config;
    config.rule = options.fragment;
    config.file = options.outputFile.empty() ? nullptr : &file;
    config.segments = sinks.empty() || options.live ? nullptr : &sinks;
    config.live = options.live ? &live : nullptr;
    config.liveStream = liveStream;
    config.player = options.player;
    config.console = &console;
    const PackageSummary summary = Package(*source, config);
    if (!options.quiet) {
      PrintSummary(file.toStandardOutput() ? stderr : stdout, options, source->info(), summary,
                   segments, folder, live.segments(), console.leftOut());
    }
    return 0;
  } catch (const UsageError& error) {
    std::fprintf(stderr, "fragmux: %s\n", error.what());
    return 2;
  } catch (const CliError& error) {
    std::fprintf(stderr, "%sfragmux: %s\n", error.afterLibraryMessage() ? "\n" : "", error.what());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fragmux: %s\n", error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
