#include "package/live_segments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "input/frame_source.h"
#include "output/output_files.h"

extern const unsigned char kPlayerHtml[];
extern const std::size_t kPlayerHtmlSize;

namespace fragmux_cli {
namespace fs = std::filesystem;
namespace {

// A file that could not be written for want of space.
class SpaceError : public CliError {
 public:
  using CliError::CliError;
};

bool WantsSpace(int code) { return code == ENOSPC || code == EDQUOT; }

bool IsSegment(const std::string& name) {
  int64_t sequence = 0;
  return SegmentSequence(name, &sequence);
}

}  // namespace

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LiveFolder::Prepare(const std::string& dir, Console* console) {
  dir_ = dir;
  console_ = console;
  std::error_code error;
  const fs::file_status status = fs::status(dir, error);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) {
      throw CliError("cannot write segments to '" + dir + "': Not a directory");
    }
  } else if (!fs::create_directories(dir, error) && error) {
    throw CliError("cannot write segments to '" + dir + "': " + error.message());
  }
  // An earlier run's files: its playlist and manifest first, so that nothing lists the
  // segments as they go. Its segments would otherwise stay beyond the window's rule.
  for (const char* name : {"index.m3u8", "manifest.mpd", "video.m3u8", "audio.m3u8", kSoundInit}) {
    Remove(name, true);
  }
  RemoveOtherSegments(dir, {});
}

std::string LiveFolder::PathOf(const std::string& name) const {
  return (fs::path(dir_) / name).string();
}

LiveFolder::~LiveFolder() {
  if (file_) {
    std::fclose(file_);
    unlink(TempOf(current_).c_str());
  }
}

void LiveFolder::Fail(const std::string& name, int code) {
  const std::string message =
      "cannot write '" + PathOf(name) + "': " + std::strerror(code != 0 ? code : EIO);
  if (WantsSpace(code)) throw SpaceError(message);
  throw CliError(message);
}

void LiveFolder::Failed(int code) {
  if (!WantsSpace(code) || !IsSegment(current_)) Fail(current_, code);
  if (failed_ == 0) failed_ = code;
}

void LiveFolder::Begin(const std::string& name) {
  current_ = name;
  failed_ = 0;
  file_ = std::fopen(TempOf(name).c_str(), "wbe");
  if (!file_) Failed(errno);
}

void LiveFolder::Write(const uint8_t* data, size_t size) {
  if (failed_ == 0 && std::fwrite(data, 1, size, file_) != size) Failed(errno);
  if (keepParts_) part_.insert(part_.end(), data, data + size);
}

void LiveFolder::EndPart(const std::string& name) {
  if (!keepParts_) return;
  WriteWhole(name, part_.data(), part_.size());
  part_.clear();
}

void LiveFolder::WriteWhole(const std::string& name, const uint8_t* data, size_t size) {
  const std::string temp = TempOf(name);
  FILE* file = std::fopen(temp.c_str(), "wbe");
  if (!file) Fail(name, errno);
  const bool written = std::fwrite(data, 1, size, file) == size && std::fflush(file) == 0;
  int code = errno;
  if (std::fclose(file) != 0 && written) code = errno;
  if (!written || std::rename(temp.c_str(), PathOf(name).c_str()) != 0) {
    if (written) code = errno;
    unlink(temp.c_str());
    Fail(name, code);
  }
}

void LiveFolder::End() {
  const std::string temp = TempOf(current_);
  FILE* file = file_;
  file_ = nullptr;
  int code = failed_;
  if (file) {
    if (std::fflush(file) != 0 && code == 0) code = errno;
    if (std::fclose(file) != 0 && code == 0) code = errno;
  }
  if (code == 0 && std::rename(temp.c_str(), PathOf(current_).c_str()) != 0) code = errno;
  if (code != 0) {
    unlink(temp.c_str());
    Failed(code);
    GiveUp();
    return;
  }
  if (full_ && IsSegment(current_) && console_) {
    console_->Note("there is room again: segments are written from " + current_ + " on");
  }
  if (IsSegment(current_)) full_ = false;
}

void LiveFolder::GiveUp() {
  if (!full_ && console_) {
    console_->Note("cannot write '" + PathOf(current_) + "': " + std::strerror(failed_) +
                   ": segments are left out until there is room again");
  }
  full_ = true;
  lost_.push_back(current_);
}

std::vector<std::string> LiveFolder::TakeLost() {
  std::vector<std::string> lost;
  lost.swap(lost_);
  return lost;
}

void LiveFolder::WriteList(const std::string& name, const std::string& text,
                           const std::vector<std::string>&) {
  try {
    WriteWhole(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  } catch (const SpaceError& error) {
    // Readers keep the last whole list.
    if (!full_ && console_) {
      console_->Note(std::string(error.what()) + ": it stays as it was until there is room");
    }
    full_ = true;
  }
}

void LiveFolder::Remove(const std::string& name, bool required) {
  const std::string path = PathOf(name);
  if (unlink(path.c_str()) != 0 && errno != ENOENT && required) {
    throw CliError("cannot replace '" + path + "': " + std::strerror(errno));
  }
}

void LiveSegments::WriteInit(const uint8_t* data, size_t size, const DashStream& stream,
                             uint64_t partTargetTicks, uint64_t minTargetSeconds) {
  inits_ = {Init{stream, 0, true}};
  minTargetSeconds_ = minTargetSeconds;
  window_ = std::make_unique<LiveWindow>(stream.timescale, windowSize_, minTargetSeconds);
  window_->SetPartTarget(partTargetTicks);
  // A playlist left by an earlier run lists segments this run is about to replace.
  for (const char* name : {"index.m3u8", "manifest.mpd"}) sink_->Remove(name, true);
  sink_->WriteFile("init.mp4", data, size);
  if (player_) sink_->WriteFile("player.html", kPlayerHtml, kPlayerHtmlSize);
}

void LiveSegments::NewInit(const uint8_t* data, size_t size, const DashStream& stream) {
  inits_.push_back(Init{stream, end_, false});
  const int init = static_cast<int>(inits_.size()) - 1;
  sink_->WriteFile(InitName(init), data, size);
  window_->SetWritingInit(init);
}

void LiveSegments::BeginSegment() {
  sink_->Begin(SegmentName(next_));
  segmentBytes_ = 0;
  parts_ = 0;
}

void LiveSegments::EndPart(uint64_t ticks, bool independent, bool last) {
  sink_->EndPart(PartName(next_, parts_++));
  window_->AddPart(PartEntry{ticks, independent});
  // The lists after the last part come with its segment, and hint at the next one's first.
  if (!last) WriteLists(false, false);
}

void LiveSegments::Write(const uint8_t* data, size_t size) {
  sink_->Write(data, size);
  segmentBytes_ += size;
}

int64_t LiveSegments::DateOf(uint64_t time, int64_t arrivalMs, bool discontinuity) {
  if (next_ == 0 || discontinuity) {
    anchorMs_ = arrivalMs;
    anchorTicks_ = time;
  }
  const int64_t since = static_cast<int64_t>(time) - static_cast<int64_t>(anchorTicks_);
  return anchorMs_ + since * 1000 / std::max<uint32_t>(1, inits_.front().stream.timescale);
}

void LiveSegments::EndSegment(uint64_t start, uint64_t ticks, int64_t arrivalMs,
                              bool discontinuity) {
  sink_->End();
  mostParts_ = std::max(mostParts_, parts_);
  SegmentEntry segment;
  segment.sequence = next_;
  segment.start = start;
  segment.ticks = ticks;
  segment.bytes = segmentBytes_;
  segment.arrivalMs = arrivalMs;
  segment.init = static_cast<int>(inits_.size()) - 1;
  // A new init segment's times start again: its first segment follows on from the last.
  Init& init = inits_.back();
  if (!init.placed) {
    init.offset = end_ - start;
    init.placed = true;
  }
  segment.dateMs = DateOf(init.offset + start, arrivalMs, discontinuity);
  segment.discontinuity = next_ > 0 && (discontinuity || afterLost_);
  afterLost_ = false;
  end_ = init.offset + start + ticks;
  if (window_->Exceeds(ticks) && console_) {
    char note[160];
    std::snprintf(note, sizeof note,
                  "%s lasts %.3f s, longer than the target duration of %llu s: the source's key"
                  " frames are further apart than its first segment showed",
                  SegmentName(next_).c_str(),
                  static_cast<double>(ticks) / inits_.front().stream.timescale,
                  static_cast<unsigned long long>(window_->targetSeconds()));
    console_->Note(note);
  }
  if (next_ == 0) {
    availabilityStartMs_ =
        arrivalMs -
        static_cast<int64_t>(start * 1000 / std::max<uint32_t>(1, inits_.front().stream.timescale));
  }
  ++next_;
  if (soundWindow_) {
    waiting_.push_back(segment);
    ListReady();
    return;
  }
  ListSegment(segment);
}

void LiveSegments::ListSegment(const SegmentEntry& segment) {
  const std::vector<int64_t> gone = window_->Add(segment);
  ForgetLost();
  // A client starts three target durations from a playlist's end, which one segment cannot
  // give (some join such a list badly): the first lists wait for a second segment. Parts
  // listed as they come make up for the wait.
  if (window_->Listed().size() >= 2 || window_->partTarget() > 0) WriteLists(false, false);
  for (int64_t sequence : gone) {
    sink_->Remove(SegmentName(sequence), false);
    for (int64_t part = 0; part < mostParts_; ++part) {
      sink_->Remove(PartName(sequence, part), false);
    }
  }
}

void LiveSegments::AddSound(const DashSound& sound, const VariantInfo& variant) {
  sound_ = sound;
  variant_ = variant;
  soundWindow_ = std::make_unique<LiveWindow>(sound.timescale, windowSize_, minTargetSeconds_);
  soundWindow_->NameSound();
}

// A video segment waits for its sound. One whose sound is more than two segments late is
// listed without it (the sound stopped, or never started): the picture is not held back.
void LiveSegments::ListReady() {
  while (!waiting_.empty() && (waiting_.front().sequence < soundKnown_ || waiting_.size() > 2)) {
    const SegmentEntry segment = waiting_.front();
    waiting_.pop_front();
    ListSegment(segment);
  }
}

void LiveSegments::EndSoundSegment(int64_t sequence, const SegmentEntry* entry) {
  soundKnown_ = std::max(soundKnown_, sequence + 1);
  if (entry) {
    SegmentEntry segment = *entry;
    segment.sequence = sequence;
    segment.init = 0;
    // It marks where its video segment does: players align the renditions by those marks.
    for (const SegmentEntry& video : waiting_) {
      if (video.sequence == sequence) segment.discontinuity = video.discontinuity;
    }
    // Both tracks count from one zero: its date follows the video's clock anchor.
    const int64_t soundMs =
        static_cast<int64_t>(segment.start * 1000 / std::max<uint32_t>(1, sound_.timescale));
    const int64_t anchorMs = static_cast<int64_t>(
        anchorTicks_ * 1000 / std::max<uint32_t>(1, inits_.front().stream.timescale));
    segment.dateMs = anchorMs_ + soundMs - anchorMs;
    for (int64_t gone : soundWindow_->Add(segment)) sink_->Remove(SoundSegmentName(gone), false);
  }
  ListReady();
}

void LiveSegments::End() {
  while (!waiting_.empty()) {
    const SegmentEntry segment = waiting_.front();
    waiting_.pop_front();
    ListSegment(segment);
  }
  if (window_ && next_ > 0) {
    ForgetLost();
    WriteLists(true, false);
    // A segment given up after the last lists were made: once more without it. Everything the
    // second lists name is in place by then, so twice is enough.
    for (int round = 0; round < 2; ++round) {
      sink_->Settle();
      if (!ForgetLost()) break;
      WriteLists(true, false);
    }
    // One update period of the dynamic manifest that lists the last segment, then the static
    // one: a DASH player that sees both at once never plays the last segment.
    const int64_t until = WallClockMs() + 1000 * static_cast<int64_t>(window_->targetSeconds());
    while (WallClockMs() < until) usleep(20000);
    WriteLists(true, true);
  }
  sink_->Settle();
  sink_->Finish();
}

void LiveSegments::Abandon() {
  try {
    if (window_ && next_ > 0) {
      ForgetLost();
      WriteLists(true, true);
      sink_->Settle();
    }
  } catch (const CliError&) {
    // The lists stay as they were: the run already ends with its own error.
  }
}

bool LiveSegments::ForgetLost() {
  bool any = false;
  for (const std::string& name : sink_->TakeLost()) {
    int64_t sequence = 0;
    if (!SegmentSequence(name, &sequence)) continue;
    window_->ListFrom(sequence + 1);
    any = true;
  }
  if (any) afterLost_ = true;
  return any;
}

// With parts, the manifest lists the segment being written (or about to be) with the length of
// the one before: a low-latency DASH player asks for it early and reads it as it grows.
std::vector<SegmentEntry> LiveSegments::WithGrowing(std::vector<SegmentEntry> listed,
                                                    bool ended) const {
  if (ended || window_->partTarget() == 0 || listed.empty()) return listed;
  SegmentEntry growing;
  growing.sequence = next_;
  growing.start = listed.back().start + listed.back().ticks;
  growing.ticks = listed.back().ticks;
  growing.init = window_->writingInit();
  // Under a new init segment its times start again (its offset is the stream's end so far).
  if (growing.init != listed.back().init) growing.start = 0;
  listed.push_back(growing);
  return listed;
}

// The sound's AdaptationSet in the Period of init segment `init`: the sound segments listed
// that were cut with that Period's video segments.
const DashSound* LiveSegments::SoundOf(int init, std::deque<DashSound>* sounds) const {
  DashSound sound = sound_;
  const Init& period = inits_[static_cast<size_t>(init)];
  const std::vector<SegmentEntry> video = window_->Listed();
  for (const SegmentEntry& segment : soundWindow_->Listed()) {
    const int64_t sequence = segment.sequence;
    const auto same = std::find_if(video.begin(), video.end(), [sequence](const SegmentEntry& v) {
      return v.sequence == sequence;
    });
    if (same != video.end() && same->init == init) sound.segments.push_back(segment);
  }
  sound.presentationOffset = period.offset * sound.timescale / period.stream.timescale;
  sound.bandwidth =
      Bandwidth(soundWindow_->totalBytes(), soundWindow_->totalTicks(), sound.timescale);
  sounds->push_back(std::move(sound));
  return &sounds->back();
}

void LiveSegments::WriteLists(bool playlistEnded, bool manifestEnded) {
  const bool ended = manifestEnded;
  const std::string playlist = window_->HlsPlaylist(playlistEnded);
  const uint32_t timescale = inits_.front().stream.timescale;
  DashLive live;
  live.availabilityStartMs = availabilityStartMs_;
  live.publishMs = WallClockMs();
  live.updateSeconds = window_->targetSeconds();
  live.ended = ended;
  live.partTicks = window_->partTarget();
  const std::vector<SegmentEntry> listed = window_->Listed();
  // One Period per init segment of the listed segments (and the one being written).
  std::vector<DashPeriod> periods;
  std::vector<std::string> names;
  std::deque<DashSound> sounds;  // the periods point at them
  const std::vector<SegmentEntry> shown = WithGrowing(listed, ended);
  for (size_t i = 0; i < shown.size(); ++i) {
    const SegmentEntry& segment = shown[i];
    if (i == 0 || segment.init != shown[i - 1].init) {
      const Init& init = inits_[static_cast<size_t>(segment.init)];
      DashPeriod period{init.stream, InitName(segment.init), {}, init.offset};
      period.stream.bandwidth = Bandwidth(window_->totalBytes(), window_->totalTicks(), timescale);
      period.stream.startsWithSap = sap_;
      if (soundWindow_) period.sound = SoundOf(segment.init, &sounds);
      periods.push_back(period);
      names.push_back(period.init);
    }
    periods.back().segments.push_back(segment);
  }
  if (names.empty()) names.push_back("init.mp4");
  const std::string manifest = DashManifest(periods, &live);
  for (const SegmentEntry& segment : listed) {
    for (size_t part = 0; part < segment.parts.size(); ++part) {
      names.push_back(PartName(segment.sequence, static_cast<int64_t>(part)));
    }
    names.push_back(SegmentName(segment.sequence));
  }
  for (size_t part = 0; part < window_->writing().size(); ++part) {
    names.push_back(PartName(next_, static_cast<int64_t>(part)));
  }
  if (soundWindow_) {
    WriteSoundLists(playlistEnded, manifest, names);
    return;
  }
  sink_->WriteDelta("index.m3u8", window_->HlsDelta(playlistEnded));
  sink_->WriteList("index.m3u8", playlist, names);
  sink_->WriteList("manifest.mpd", manifest, names);
}

// Each media playlist once the files it names are written; index.m3u8 once, after both.
void LiveSegments::WriteSoundLists(bool playlistEnded, const std::string& manifest,
                                   std::vector<std::string> names) {
  std::vector<std::string> soundNames = {kSoundInit};
  for (const SegmentEntry& segment : soundWindow_->Listed()) {
    soundNames.push_back(SoundSegmentName(segment.sequence));
  }
  sink_->WriteDelta("video.m3u8", window_->HlsDelta(playlistEnded));
  sink_->WriteList("video.m3u8", window_->HlsPlaylist(playlistEnded), names);
  sink_->WriteDelta("audio.m3u8", soundWindow_->HlsDelta(playlistEnded));
  sink_->WriteList("audio.m3u8", soundWindow_->HlsPlaylist(playlistEnded), soundNames);
  names.insert(names.end(), soundNames.begin(), soundNames.end());
  sink_->WriteList("manifest.mpd", manifest, names);
  if (variantWritten_) return;
  variantWritten_ = true;
  sink_->WriteList("index.m3u8", MultivariantPlaylist(Variant()), {"video.m3u8", "audio.m3u8"});
}

// The multivariant playlist's rates, from the segments listed when it is written: a live
// stream's later segments are not known then.
VariantInfo LiveSegments::Variant() const {
  VariantInfo variant = variant_;
  uint64_t bytes = 0;
  uint64_t seconds = 0;
  uint64_t peak = 0;
  for (const LiveWindow* window : {window_.get(), soundWindow_.get()}) {
    peak += PeakBandwidth(window->Listed(), window->timescale());
    bytes += window->totalBytes();
    seconds = std::max(seconds, window->totalTicks() * 1000 / window->timescale());
  }
  variant.peakBitRate = peak;
  variant.averageBitRate = bytes * 8 * 1000 / std::max<uint64_t>(1, seconds) + 1;
  return variant;
}

}  // namespace fragmux_cli
