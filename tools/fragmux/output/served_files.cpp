/*
 * Holds the output in shared ServedFile buffers keyed by name, filled by the sink calls and read
 * through Find(), FindPlaylist() and Read(). Bytes between Begin() and End() go to current_, which
 * is already in files_, and readers advance from mark to mark as EndPart() and End() add them.
 * Lists move progress_ forward, and progress_ decides whether a request for an absent name is held
 * or refused. The sink calls that can satisfy a held request run Changed() after their lock is
 * released, so a listener may call back into the lookups.
 */
#include "output/served_files.h"

#include <algorithm>
#include <cstring>

#include "package/live_window.h"

namespace fragmux_cli {

void ServedFiles::Begin(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = std::make_shared<ServedFile>();
    currentName_ = name;
    partStart_ = 0;
    int64_t sequence = 0;
    // Names that are not segments give -1, which drops out of the max() in Coming().
    growing_ = SegmentSequence(name, &sequence) ? sequence : -1;
    // Listed from the start: a low-latency DASH player reads the segment while it grows.
    files_[name] = current_;
  }
  Changed();
}

// No Changed() here: Read() hands out bytes only up to a mark, so new bytes stay out of its reach
// until EndPart() or End() adds one.
void ServedFiles::Write(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_->bytes.insert(current_->bytes.end(), data, data + size);
}

void ServedFiles::EndPart(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto part = std::make_shared<ServedFile>();
    // With 800 bytes so far and partStart_ at 500, the part gets bytes 500 to 799 as a file of its
    // own, and the segment gains the mark 800.
    const auto begin = current_->bytes.begin() + static_cast<std::ptrdiff_t>(partStart_);
    part->bytes.assign(begin, current_->bytes.end());
    part->marks.push_back(part->bytes.size());
    part->complete = true;
    files_[name] = part;
    partStart_ = current_->bytes.size();
    current_->marks.push_back(partStart_);
  }
  Changed();
}

void ServedFiles::End() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // When EndPart() has just marked the end, a second equal mark is not added. An empty file
    // still gets the mark 0.
    if (current_->marks.empty() || current_->marks.back() != current_->bytes.size()) {
      current_->marks.push_back(current_->bytes.size());
    }
    current_->complete = true;
    current_.reset();
    growing_ = -1;
  }
  Changed();
}

namespace {

std::shared_ptr<ServedFile> Whole(const std::string& text) {
  auto file = std::make_shared<ServedFile>();
  file->bytes.assign(text.begin(), text.end());
  file->marks.push_back(text.size());
  file->complete = true;
  return file;
}

}  // namespace

// Must come before the WriteList() of the same name, which publishes it. Readers see no change
// yet, so the listener is not called. Empty text means that list has no delta.
void ServedFiles::WriteDelta(const std::string& name, const std::string& text) {
  std::shared_ptr<ServedFile> delta = text.empty() ? nullptr : Whole(text);
  std::lock_guard<std::mutex> lock(mutex_);
  deltaName_ = name;
  delta_ = std::move(delta);
}

void ServedFiles::WriteList(const std::string& name, const std::string& text,
                            const std::vector<std::string>& names) {
  std::shared_ptr<ServedFile> file = Whole(text);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[name] = file;
    // The playlist and its delta change together: a reader never gets an older delta.
    std::shared_ptr<ServedFile> delta;
    if (deltaName_ == name) {
      delta = std::move(delta_);
      deltaName_.clear();
    }
    if (delta) {
      deltas_[name] = std::move(delta);
    } else {
      // Without a new delta the earlier one must go, as it would describe an older playlist.
      deltas_.erase(name);
    }
    if (name == "index.m3u8") {
      for (const std::string& listed : names) {
        int64_t sequence = 0;
        int64_t index = 0;
        if (SegmentSequence(listed, &sequence)) {
          // Both positions only move forward. Parts compare by segment first, then index: after
          // part 3 of segment 8, part 0 of segment 9 is newer.
          progress_.lastSegment = std::max(progress_.lastSegment, sequence);
        } else if (PartOfName(listed, &sequence, &index) &&
                   (sequence > progress_.partSegment ||
                    (sequence == progress_.partSegment && index > progress_.lastPart))) {
          progress_.partSegment = sequence;
          progress_.lastPart = index;
        }
      }
    }
  }
  Changed();
}

// Drops only the map's references: a reader that still holds the shared_ptr can finish the file.
void ServedFiles::Remove(const std::string& name, bool) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.erase(name);
  deltas_.erase(name);
}

void ServedFiles::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.ended = true;
  }
  Changed();
}

bool ServedFiles::Complete(const ServedFile& file) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file.complete;
}

// The next part of the segment being written (or the first of the next one), and the next
// segment: what a preload hint or a low-latency DASH player asks for before it exists.
bool ServedFiles::Coming(const std::string& name) const {
  // The caller must hold mutex_, which is not recursive. With lastSegment 7, growing_ 8 and part 2
  // of segment 8 the newest listed, this accepts segment 9, part 3 of segment 8 and part 0 of
  // segment 9.
  if (progress_.ended) return false;
  int64_t sequence = 0;
  int64_t index = 0;
  const int64_t newest = std::max(progress_.lastSegment, growing_);
  if (SegmentSequence(name, &sequence)) return sequence == newest + 1;
  if (!PartOfName(name, &sequence, &index)) return false;
  if (sequence <= progress_.lastSegment) return false;  // that segment is whole: no more parts
  if (sequence == progress_.partSegment) return index == progress_.lastPart + 1;
  return sequence == std::max(progress_.partSegment, progress_.lastSegment) + 1 && index == 0;
}

Lookup ServedFiles::Find(const std::string& name, std::shared_ptr<const ServedFile>* file) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = files_.find(name);
  if (found != files_.end()) {
    *file = found->second;
    return Lookup::kFound;
  }
  return Coming(name) ? Lookup::kWait : Lookup::kMissing;
}

Lookup ServedFiles::FindPlaylist(const std::string& name, int64_t msn, int64_t part, bool skip,
                                 std::shared_ptr<const ServedFile>* file) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = files_.find(name);
  if (found == files_.end()) {
    // Before the first playlist exists, a blocking request waits and a plain one (msn below 0) is
    // refused.
    return progress_.ended || msn < 0 ? Lookup::kMissing : Lookup::kWait;
  }
  const PlaylistProgress& p = progress_;
  // Once the stream has ended nothing newer will come, so a blocking request gets the playlist as
  // it stands.
  if (msn >= 0 && !p.ended) {
    // A request more than two segments past the last one listed cannot be meant for this
    // stream.
    if (msn > p.lastSegment + 2) return Lookup::kTooFar;
    // A part past a segment's last one is the next segment's first: any later part answers it.
    const bool ready = part < 0
                           ? msn <= p.lastSegment
                           : msn < p.partSegment || (msn == p.partSegment && part <= p.lastPart);
    if (!ready) return Lookup::kWait;
  }
  const auto delta = skip ? deltas_.find(name) : deltas_.end();
  *file = delta != deltas_.end() ? delta->second : found->second;
  return Lookup::kFound;
}

// With marks 500 and 800, a read at 200 returns at most 300 bytes and the next one, at 500, starts
// the following fragment. The copy is made under the lock because Write() may reallocate the
// vector.
size_t ServedFiles::Read(const ServedFile& file, size_t pos, uint8_t* buffer, size_t max,
                         bool* end) const {
  std::lock_guard<std::mutex> lock(mutex_);
  *end = false;
  size_t limit = pos;
  for (size_t mark : file.marks) {
    if (mark > pos) {
      limit = mark;
      break;
    }
  }
  if (limit == pos) {
    *end = file.complete && pos >= file.bytes.size();
    return 0;
  }
  const size_t n = std::min(max, limit - pos);
  std::memcpy(buffer, file.bytes.data() + pos, n);
  return n;
}

}  // namespace fragmux_cli
