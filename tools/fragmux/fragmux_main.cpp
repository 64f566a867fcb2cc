// fragmux: packages H.264 video as fragmented MP4, HLS segments and a browser player.
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
#include "input/input_name.h"
#include "input/stream_source.h"
#include "input/test_pattern_source.h"
#include "output/http_server.h"
#include "output/output_files.h"
#include "output/publisher.h"
#include "output/served_files.h"
#include "package/live_segments.h"
#include "package/packager.h"

namespace fragmux_cli {
// A signal handler may portably write little more than a volatile sig_atomic_t, so OnSignal only
// sets this flag and the work ends in ordinary code.
volatile std::sig_atomic_t interruptRequested = 0;
}  // namespace fragmux_cli

namespace {

using namespace fragmux_cli;

void OnSignal(int) { interruptRequested = 1; }

// The libraries pack their version into one integer, which the macros take apart: 60, 16 and 100
// become "60.16.100".
std::string Version(unsigned version) {
  return std::to_string(AV_VERSION_MAJOR(version)) + "." +
         std::to_string(AV_VERSION_MINOR(version)) + "." +
         std::to_string(AV_VERSION_MICRO(version));
}

// A whole rate prints as "25 fps"; others keep the exact fraction beside the rounded value, as in
// "29.970 fps (30000/1001)".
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

// The median and the 99th percentile of the upload latencies.
void PrintPublished(FILE* out, const Publisher& publisher) {
  // A local object, so sorting the latencies below does not reorder the publisher's own.
  PublishStats stats = publisher.stats();
  std::fprintf(out, "origin     %s: %" PRIu64 " sent, %" PRIu64 " not\n", publisher.url().c_str(),
               stats.sent, stats.lost);
  std::vector<int64_t>& ms = stats.latencyMs;
  // With no uploads, ms.size() - 1 would wrap around and the lookup below would read past the end.
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  const auto at = [&ms](double q) {
    // Picks an existing entry, without interpolation. For 200 uploads the median is index 100 and
    // p99 index 198; the bound to the last index covers q near 1.
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  std::fprintf(out, "uploads    %zu files, latency median %" PRId64 " ms, p99 %" PRId64 " ms\n",
               ms.size(), at(0.5), at(0.99));
}

// On standard output, unless the stream itself goes there: then on standard error.
void PrintSummary(FILE* out, const CliOptions& options, const StreamInfo& info,
                  const PackageSummary& summary, const SegmentsOutput& segments,
                  const LiveFolder& live, int64_t liveSegments,
                  const std::vector<std::string>& leftOut, const Publisher* publisher) {
  if (info.hasVideo) {
    std::fprintf(out, "frames     %" PRId64 " (%dx%d, %s)\n", summary.frames, summary.width,
                 summary.height, RateText(info.rate).c_str());
  } else {
    std::fprintf(out, "frames     %" PRId64 " (sound alone)\n", summary.frames);
  }
  std::fprintf(out, "fragments  %" PRId64 "\n", summary.fragments);
  std::fprintf(out, "bytes      %" PRIu64 "\n", summary.bytes);
  std::fprintf(out, "duration   %.3f s\n", summary.seconds);
  std::fprintf(out, "codec      %s\n", summary.codec.c_str());
  if (!summary.audioCodec.empty()) {
    // When there is no video, the sound is the main stream and its count is in summary.frames, not
    // in audioFrames.
    std::fprintf(out, "sound      %s, %d Hz, %d channel%s, %" PRId64 " frames\n",
                 summary.audioCodec.c_str(), summary.sampleRate, summary.channels,
                 summary.channels == 1 ? "" : "s",
                 info.hasVideo ? summary.audioFrames : summary.frames);
  }
  if (!leftOut.empty()) {
    std::string text;
    // The separator depends on text being empty so far, so none comes before the first name.
    for (const std::string& what : leftOut) text += (text.empty() ? "" : ", ") + what;
    std::fprintf(out, "left out   %s\n", text.c_str());
  }
  if (!options.outputFile.empty()) std::fprintf(out, "file       %s\n", options.outputFile.c_str());
  // A live run without a folder has no paths to name, so only the counts are given.
  if (options.live && options.segmentsDir.empty()) {
    std::fprintf(out, "segments   %" PRId64 " made, the last %d listed\n", liveSegments,
                 options.window);
  } else if (options.live) {
    std::fprintf(out, "playlist   %s (live, ended)\n", live.PathOf("index.m3u8").c_str());
    std::fprintf(out, "manifest   %s\n", live.PathOf("manifest.mpd").c_str());
    std::fprintf(out, "segments   %" PRId64 " written, the last %d listed\n", liveSegments,
                 options.window);
    for (const std::string& init : summary.newInits) {
      std::fprintf(out, "new init   %s\n", live.PathOf(init).c_str());
    }
    if (options.player) std::fprintf(out, "player     %s\n", live.PathOf("player.html").c_str());
  } else if (!options.segmentsDir.empty()) {
    std::fprintf(out, "playlist   %s\n", segments.PathOf("index.m3u8").c_str());
    std::fprintf(out, "manifest   %s\n", segments.PathOf("manifest.mpd").c_str());
    std::fprintf(out, "segments   %s, %s", segments.PathOf("init.mp4").c_str(),
                 segments.PathOf(summary.segmentNames.front()).c_str());
    // The last name is added only when it differs from the first: one segment prints just its own
    // name and "(1)".
    if (summary.segmentNames.size() > 1) {
      std::fprintf(out, " ... %s", segments.PathOf(summary.segmentNames.back()).c_str());
    }
    std::fprintf(out, " (%zu)\n", summary.segmentNames.size());
    const std::vector<std::string>& sound = summary.soundSegmentNames;
    // Stays silent unless the sound has segments of its own.
    if (!sound.empty()) {
      std::fprintf(out, "sound seg  %s, %s", segments.PathOf("audio-init.mp4").c_str(),
                   segments.PathOf(sound.front()).c_str());
      if (sound.size() > 1) std::fprintf(out, " ... %s", segments.PathOf(sound.back()).c_str());
      std::fprintf(out, " (%zu)\n", sound.size());
    }
    for (const std::string& init : summary.newInits) {
      std::fprintf(out, "new init   %s\n", segments.PathOf(init).c_str());
    }
    if (options.player) {
      std::fprintf(out, "player     %s\n", segments.PathOf("player.html").c_str());
    }
  }
  // Null unless a publish URL was given.
  if (publisher) PrintPublished(out, *publisher);
}

// The caller owns the result and must also keep console alive, as the publisher is given a plain
// pointer to it.
std::unique_ptr<Publisher> StartPublisher(const CliOptions& options, Console* console) {
  PublishOptions publish;
  publish.url = options.publishUrl;
  publish.connections = options.publishConnections;
  publish.queueBytes = options.publishQueueBytes;
  publish.caFile = options.publishCa;
  // getenv gives null when the variable is not set, and that null is passed on.
  publish.headers =
      ReadPublishHeaders(options.publishHeaderFile, std::getenv(kPublishHeadersVariable));
  publish.live = options.live;
  return std::make_unique<Publisher>(publish, console);
}

// An output refused before any work: a terminal, or one that would destroy the input.
std::string RefusedOutput(const CliOptions& options) {
  // As compressors do: a binary stream on a terminal is a mistake, not a wish.
  if (options.outputFile == "-" && isatty(STDOUT_FILENO)) {
    return "not writing the stream to a terminal: redirect standard output (-o - > out.mp4, or | a"
           " player) or give -o FILE.mp4";
  }
  // The answer is a message for the user; an empty one means that nothing clashes and the run may
  // go on, which is how BeforeWork reads it.
  return FindOutputClash(options.input, options.outputFile, options.segmentsDir);
}

std::string ServedUrl(const CliOptions& options, int port) {
  const bool v6 = options.serveAddress.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + options.serveAddress + "]" : options.serveAddress) + ":" +
         std::to_string(port) + "/";
}

ServeConfig ServeConfigOf(const CliOptions& options) {
  ServeConfig config;
  config.address = options.serveAddress;
  config.port = options.servePort;
  config.corsOrigin = options.corsOrigin;
  config.maxConnections = options.maxConnections;
  // A held request waits for about three segments at most.
  const int64_t segmentMs =
      options.fragment.kind == FragmentRule::kMillis ? options.fragment.value : 2000;
  // Three segments, kept between 3 and 60 seconds: 2000 ms gives 6000, 500 ms gives 3000 and 30000
  // ms gives 60000. A fragment rule that is not in milliseconds counts as 2000 ms. The product is
  // taken in 64 bits and only the bounded value is narrowed to int.
  config.holdMs =
      static_cast<int>(std::min<int64_t>(60000, std::max<int64_t>(3000, 3 * segmentMs)));
  return config;
}

// After the stream ended by itself, the server goes on until a signal.
void ServeUntilSignal(Console& console, bool quiet) {
  // The flag is then polled every 50 ms, so no wake-up from the handler is needed, even if another
  // thread receives the signal.
  if (!quiet) console.Note("serving until interrupted (Ctrl-C)");
  while (!Interrupted()) usleep(50 * 1000);
}

// Without SA_RESTART, so that a read from a pipe or a write to one that blocks returns and the
// run can end.
void HandleSignals() {
  // The empty braces zero sa_flags too, which is what leaves SA_RESTART out.
  struct sigaction action = {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// --help, --version and what is wrong before any work: the exit status, or -1 to go on.
int BeforeWork(int argc, char** argv, CliOptions* options) {
  // The checks run in a fixed order: a bad command line gives 2 even beside --help, while --help
  // and --version give 0 before the outputs or the URL are looked at.
  const std::string usageError = ParseOptions(argc, argv, options);
  if (!usageError.empty()) {
    std::fprintf(stderr, "fragmux: %s (see fragmux --help)\n", usageError.c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::printf("fragmux %d.%d.%d\n", FRAGMUX_VERSION_MAJOR, FRAGMUX_VERSION_MINOR,
                FRAGMUX_VERSION_PATCH);
    std::printf("libavformat %s, libavcodec %s, libavutil %s\n",
                Version(avformat_version()).c_str(), Version(avcodec_version()).c_str(),
                Version(avutil_version()).c_str());
    return 0;
  }
  const std::string clash = RefusedOutput(*options);
  if (!clash.empty()) {
    std::fprintf(stderr, "fragmux: %s\n", clash.c_str());
    return 2;
  }
  if (!options->publishUrl.empty()) {
    const std::string problem = CheckPublishUrl(options->publishUrl);
    if (!problem.empty()) {
      std::fprintf(stderr, "fragmux: bad --publish URL: %s (see fragmux --help)\n",
                   problem.c_str());
      return 2;
    }
  }
  return -1;
}

// Every place the stream goes; a file sink is in sinks once it is prepared.
struct Outputs {
  // Members are built in the order they are declared, whatever the order here, so sinks must stay
  // above live, and served above server. Both are given addresses inside this object, which must
  // therefore not be moved. The sinks are still empty at this point; PrepareOutputs fills them.
  Outputs(const CliOptions& options, Console* console)
      : live(&sinks, options.window, options.player, console),
        server(&served, ServeConfigOf(options)) {}

  FileOutput file;
  SegmentsOutput segments;
  LiveFolder folder;
  FileSinks sinks;  // every file of --segments, to each place it goes
  LiveSegments live;
  ServedFiles served;
  HttpServer server;
  // Null until PrepareOutputs makes it. The sinks get only a plain pointer, so ownership stays
  // here.
  std::unique_ptr<Publisher> publisher;
};

std::unique_ptr<FrameSource> OpenSource(const CliOptions& options, Console* console,
                                        bool liveStream) {
  // No input at all means the test pattern, and the reconnect and sound settings below then play
  // no part.
  if (options.input.empty()) {
    // Rounded to the nearest whole frame: 10 s at 30000/1001 fps is 299.7, which gives 300.
    const int64_t frames =
        std::llround(options.durationSeconds * options.fps.num / options.fps.den);
    return MakeTestPatternSource(options.width, options.height, options.fps, frames);
  }
  SourceOptions from;
  from.reconnectSeconds = options.reconnectSeconds;
  from.audio.mode = options.audio;
  from.audio.bitRate = options.audioBitRate;
  // Browsers take no MP3 in MP4 through MSE: only a file alone keeps it.
  from.audio.playerBound = !options.segmentsDir.empty() || !options.serveAddress.empty() ||
                           !options.publishUrl.empty() || options.live;
  from.audioStream = options.audioStream;
  // The rate is passed only if the user gave one; otherwise the pointer is null.
  return OpenStreamSource(options.input, options.fpsGiven ? &options.fps : nullptr, console,
                          liveStream, from);
}

// Work calls this after the source is opened, so an input that fails to open leaves no output
// behind.
void PrepareOutputs(const CliOptions& options, Console* console, Outputs* out) {
  if (!options.outputFile.empty()) out->file.Prepare(options.outputFile);
  // The same directory option feeds one of two writers: folder for a live run, segments otherwise.
  // A live run without a directory adds neither, and its files go only to the server or the
  // publisher, if there are any.
  if (options.live && !options.segmentsDir.empty()) {
    out->folder.Prepare(options.segmentsDir, console);
    if (options.partMs > 0) out->folder.KeepParts();
    out->sinks.Add(&out->folder);
  } else if (!options.live && !options.segmentsDir.empty()) {
    out->segments.Prepare(options.segmentsDir);
    out->sinks.Add(&out->segments);
  }
  // Added to the sinks here, although Work has already started the server that reads from it.
  if (!options.serveAddress.empty()) out->sinks.Add(&out->served);
  if (!options.publishUrl.empty()) {
    out->publisher = StartPublisher(options, console);
    out->sinks.Add(out->publisher.get());
  }
}

// Needs the StreamInfo of a loaded source, and runs after PrepareOutputs because it looks at
// whether any sink was added. The pointers it fills in refer to out and console, which must
// outlive the packaging.
PackagerConfig PackagerConfigOf(const CliOptions& options, const StreamInfo& info, bool liveStream,
                                Console* console, Outputs* out) {
  PackagerConfig config;
  config.rule = options.fragment;
  // Every sound frame is a key frame: sound alone is cut every two seconds unless told.
  if (!info.hasVideo && !options.fragmentGiven) {
    // Without this, a rule that cuts at key frames could make a fragment of every sound frame. A
    // rule given by the user is left as it is.
    config.rule = FragmentRule{FragmentRule::kMillis, 2000};
  }
  config.file = options.outputFile.empty() ? nullptr : &out->file;
  // At most one of segments and live is set. A live run still reaches the same sinks, through
  // out.live, which was built with their address.
  config.segments = out->sinks.empty() || options.live ? nullptr : &out->sinks;
  config.live = options.live ? &out->live : nullptr;
  config.liveStream = liveStream;
  config.partMs = options.live ? options.partMs : 0;
  // True only when the folder is the one place the live files go: parts, serving or publishing
  // each turn it off.
  config.liveSound = options.live && !options.segmentsDir.empty() && config.partMs == 0 &&
                     options.serveAddress.empty() && options.publishUrl.empty();
  config.player = options.player;
  config.console = console;
  return config;
}

// Opens the input and the outputs, packages the stream and reports it. Throws CliError.
void Work(const CliOptions& options, Console& console, Outputs& out) {
  // A live input streamed to standard output is a live stream too.
  const bool liveStream = options.live || (options.outputFile == "-" && !options.input.empty() &&
                                           IsLiveInput(options.input));
  // Serving from the start: a page opened while the input connects finds the server.
  if (!options.serveAddress.empty()) {
    out.server.Start();
    if (!options.quiet) {
      // Asked of the server after Start, so the printed address has the port that the server
      // reports. It goes to standard error, because standard output may carry the stream.
      std::fprintf(stderr, "serving    %s\n", ServedUrl(options, out.server.port()).c_str());
    }
  }
  // Comes before PrepareOutputs so that a bad input is found before files are touched.
  std::unique_ptr<FrameSource> source = OpenSource(options, &console, liveStream);
  if (options.windowRaised) {
    console.Note("--window is raised to " + std::to_string(kMinWindow) +
                 ": a live playlist must last at least three target durations");
  }
  PrepareOutputs(options, &console, &out);
  // Must come before Package: a file source fills in its info() here, and the packager's
  // configuration depends on it.
  source->Load();
  const PackageSummary summary =
      Package(*source, PackagerConfigOf(options, source->info(), liveStream, &console, &out));
  if (!options.quiet) {
    // With the stream on standard output, summary text there would end up inside the media data.
    PrintSummary(out.file.toStandardOutput() ? stderr : stdout, options, source->info(), summary,
                 out.segments, out.folder, out.live.segments(), console.leftOut(),
                 out.publisher.get());
    // Flushed now because serving may go on for a long time, and buffered text would not show in a
    // pipe or file until the end.
    std::fflush(stdout);
  }
  // A signal that already ended the packaging also ends the serving, without a second one being
  // needed.
  if (!options.serveAddress.empty() && !Interrupted()) ServeUntilSignal(console, options.quiet);
  // Reached without a serving address too, so Stop must accept a server that was never started.
  out.server.Stop();
}

// Returns the exit status: 0 for success, 1 for a failed run and 2 for wrong usage.
int Main(int argc, char** argv) {
  CliOptions options;
  const int status = BeforeWork(argc, argv, &options);
  // Only -1 means go on; 0 from --help or --version ends the program here as well.
  if (status >= 0) return status;

  // Only the tool's own one-line messages (and the library's) reach the user.
  av_log_set_level(AV_LOG_QUIET);
  // Installed before the outputs and the server are created, so an early Ctrl-C already sets the
  // flag and does not kill the process.
  HandleSignals();

  // Declared before out, which keeps a pointer to it, and so destroyed after it. The progress line
  // is only for a terminal, as its carriage returns would clutter a log file.
  Console console(options.quiet, isatty(STDERR_FILENO) != 0);
  Outputs out(options, &console);
  try {
    Work(options, console, out);
    return 0;
  } catch (const UsageError& error) {
    // Wrong usage can also come to light during the work; it gets the same status 2 as in
    // BeforeWork.
    std::fprintf(stderr, "fragmux: %s\n", error.what());
    return 2;
  } catch (const CliError& error) {
    // The leading newline ends a line that a library may have left open, so that the tool's
    // message starts on its own.
    std::fprintf(stderr, "%sfragmux: %s\n", error.afterLibraryMessage() ? "\n" : "", error.what());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fragmux: %s\n", error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
