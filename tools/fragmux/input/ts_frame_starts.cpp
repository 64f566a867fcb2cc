/*
 * Cuts a byte stream into 188-byte TS packets and records where video PES packets begin and what
 * their first slice is. Feed assembles packets across calls and gives whole ones to Packet, which
 * sends table sections to Table and opens an entry in starts_ for a video PES. Scan closes that
 * entry once a slice header turns up. ready and After both work from starts_: the oldest open
 * entry caps the bytes released, and After drops entries the caller has passed.
 */
#include "input/ts_frame_starts.h"

#include <algorithm>
#include <cstring>

namespace fragmux_cli {
namespace {

constexpr size_t kPacketSize = 188;
constexpr uint8_t kSync = 0x47;
// A PES whose first slice has not come within this much payload is not waited for any longer:
// the bytes held for it stay bounded.
constexpr size_t kMaxScan = 1 << 20;
// Starts the reader never asks about (other PIDs) are forgotten after this many.
constexpr size_t kMaxStarts = 4096;

// The 33 bits lie in five bytes as 3, 8, 7, 8 and 7, with marker bits between: 21 00 05 BF 21
// gives 65536 + 24448 + 16 = 90000, one second.
int64_t Timestamp(const uint8_t* p) {
  return (static_cast<int64_t>((p[0] >> 1) & 7) << 30) | (static_cast<int64_t>(p[1]) << 22) |
         (static_cast<int64_t>(p[2] >> 1) << 15) | (static_cast<int64_t>(p[3]) << 7) | (p[4] >> 1);
}

}  // namespace

void TsFrameStarts::Feed(const uint8_t* data, size_t size) {
  while (size > 0 && !off_ && !ended_) {
    if (!synced_) {
      const void* sync = std::memchr(data, kSync, size);
      if (!sync) break;
      const size_t skip = static_cast<size_t>(static_cast<const uint8_t*>(sync) - data);
      // Skipped bytes still count, so that offsets remain positions in the whole stream.
      fed_ += static_cast<int64_t>(skip);
      data += skip;
      size -= skip;
      synced_ = true;
    }
    const size_t take = std::min(kPacketSize - filled_, size);
    std::memcpy(packet_ + filled_, data, take);
    filled_ += take;
    fed_ += static_cast<int64_t>(take);
    data += take;
    size -= take;
    if (filled_ < kPacketSize) break;
    filled_ = 0;
    if (packet_[0] != kSync) {
      // Lost sync, or packets of another size: this stream is not watched.
      off_ = true;
      for (Entry& entry : starts_) entry.open = false;
      break;
    }
    Packet(packet_, fed_ - static_cast<int64_t>(kPacketSize));
  }
  // Counts what the loop left untouched: bytes without a sync byte, or those after off_ or ended_
  // was set.
  fed_ += static_cast<int64_t>(size);
}

void TsFrameStarts::End() {
  ended_ = true;
  for (Entry& entry : starts_) entry.open = false;
}

int64_t TsFrameStarts::ready() const {
  if (off_ || ended_) return fed_;
  for (const Entry& entry : starts_) {
    if (entry.open) return entry.start.offset;
  }
  // With 1000 bytes fed from a sync byte on, 60 are a partial sixth packet and 940 are ready.
  return fed_ - static_cast<int64_t>(filled_);
}

const TsFrameStarts::Start* TsFrameStarts::After(int pid, int64_t offset) {
  while (!starts_.empty() && starts_.front().start.offset <= offset) starts_.pop_front();
  for (const Entry& entry : starts_) {
    // The first start on the PID decides even when unknown; returning a later one would skip a
    // frame.
    if (entry.start.pid == pid) return entry.start.known && !entry.open ? &entry.start : nullptr;
  }
  return nullptr;
}

void TsFrameStarts::Packet(const uint8_t* packet, int64_t offset) {
  const int pid = ((packet[1] & 0x1f) << 8) | packet[2];
  const bool unitStart = (packet[1] & 0x40) != 0;
  const int adaptation = (packet[3] >> 4) & 3;
  size_t at = 4;
  // The length byte does not count itself: a length of 7 puts the payload at 12. Lengths up to 255
  // can point past the packet, hence the check below.
  if (adaptation & 2) at += 1 + packet[4];
  if (!(adaptation & 1) || at >= kPacketSize) return;
  const uint8_t* payload = packet + at;
  size_t size = kPacketSize - at;

  if (unitStart && (pid == 0 || std::count(mapPids_.begin(), mapPids_.end(), pid) > 0)) {
    Table(pid, payload, size);
    return;
  }
  Entry* open = OpenOn(pid);
  if (unitStart) {
    // A PES that ended before any slice stays unknown.
    if (open) open->open = false;
    open = nullptr;
    // A video PES: 00 00 01, stream id 0xE0 to 0xEF, the optional header.
    if (size < 9 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1 ||
        (payload[3] & 0xf0) != 0xe0) {
      return;
    }
    Entry entry;
    entry.start.offset = offset;
    entry.start.pid = pid;
    entry.start.hevc = std::count(hevcPids_.begin(), hevcPids_.end(), pid) > 0;
    const uint8_t flags = payload[7];
    const size_t headerSize = payload[8];
    if ((flags & 0x80) && headerSize >= 5 && size >= 14) entry.start.dts = Timestamp(payload + 9);
    if ((flags & 0xc0) == 0xc0 && headerSize >= 10 && size >= 19) {
      entry.start.dts = Timestamp(payload + 14);
    }
    entry.open = true;
    starts_.push_back(entry);
    // Dropping an open entry also lifts its hold on ready(). The entry just added is at the back
    // and survives.
    if (starts_.size() > kMaxStarts) starts_.pop_front();
    open = &starts_.back();
    if (9 + headerSize >= size) return;
    payload += 9 + headerSize;
    size -= 9 + headerSize;
  }
  if (open) Scan(open, payload, size);
}

void TsFrameStarts::Table(int pid, const uint8_t* payload, size_t size) {
  // pointer_field, then the section: table_id, section_length, and the table's own fields.
  if (size < 1 || payload[0] + 1u + 12 > size) return;
  const uint8_t* section = payload + 1 + payload[0];
  const size_t room = size - 1 - payload[0];
  const size_t length = std::min<size_t>(((section[1] & 0x0f) << 8) | section[2], room - 3);
  // Five header bytes, one 4-byte program entry and the CRC make 13; a program map's nine fixed
  // bytes and CRC need as many.
  if (length < 9 + 4) return;
  const uint8_t* end = section + 3 + length - 4;  // before the CRC
  if (pid == 0 && section[0] == 0x00) {
    mapPids_.clear();
    for (const uint8_t* p = section + 8; p + 4 <= end; p += 4) {
      if (((p[0] << 8) | p[1]) != 0) mapPids_.push_back(((p[2] & 0x1f) << 8) | p[3]);
    }
  } else if (section[0] == 0x02 && length >= 13) {
    const size_t info = ((section[10] & 0x0f) << 8) | section[11];
    for (const uint8_t* p = section + 12 + info; p + 5 <= end;) {
      const int stream = ((p[1] & 0x1f) << 8) | p[2];
      // Removing first keeps a repeated table from adding duplicates and drops a PID whose type
      // changed.
      hevcPids_.erase(std::remove(hevcPids_.begin(), hevcPids_.end(), stream), hevcPids_.end());
      if (p[0] == 0x24) hevcPids_.push_back(stream);
      p += 5 + (((p[3] & 0x0f) << 8) | p[4]);
    }
  }
}

// The state lives in the entry, so a start code may straddle packets: 00 00 ends one, 01 65 begins
// the next, and 65 & 1f = 5 is an IDR slice.
void TsFrameStarts::Scan(Entry* entry, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const uint8_t byte = data[i];
    if (entry->header) {
      entry->header = false;
      // The NAL unit type: H.264's low five bits, HEVC's six after the forbidden bit. HEVC's
      // slices are types 0 to 31; IDR and BLA pictures 16 to 20.
      const int type = entry->start.hevc ? (byte >> 1) & 0x3f : byte & 0x1f;
      const bool slice = entry->start.hevc ? type <= 31 : type >= 1 && type <= 5;
      if (slice) {
        entry->start.known = true;
        entry->start.idr = entry->start.hevc ? type >= 16 && type <= 20 : type == 5;
        entry->open = false;
        return;
      }
    }
    if (byte == 0) {
      ++entry->zeros;
    } else {
      entry->header = byte == 1 && entry->zeros >= 2;
      entry->zeros = 0;
    }
  }
  entry->scanned += size;
  if (entry->scanned > kMaxScan) entry->open = false;
}

// Only the newest entry on a PID can be open, since Packet closes it before adding another.
TsFrameStarts::Entry* TsFrameStarts::OpenOn(int pid) {
  for (auto it = starts_.rbegin(); it != starts_.rend(); ++it) {
    if (it->start.pid == pid) return it->open ? &*it : nullptr;
  }
  return nullptr;
}

}  // namespace fragmux_cli
