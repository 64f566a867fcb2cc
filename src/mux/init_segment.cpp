#include "mux/init_segment.h"

#include <cstring>

namespace fragmux {
namespace {

uint32_t ReadBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The boxes directly inside [begin, end), which they must tile exactly (32-bit sizes only: an
// init segment holds no large box).
class Boxes {
 public:
  Boxes(const uint8_t* begin, const uint8_t* end) : at_(begin), end_(end) {}
  // Moves to the next box; false at the end or at a box that does not fit.
  bool Next() {
    if (box_) at_ = box_ + size_;
    box_ = nullptr;
    if (end_ - at_ < 8) {
      whole_ = at_ == end_;
      return false;
    }
    size_ = ReadBe32(at_);
    if (size_ < 8 || size_ > static_cast<uint64_t>(end_ - at_)) return false;
    box_ = at_;
    return true;
  }
  bool Is(const char* type) const { return std::memcmp(box_ + 4, type, 4) == 0; }
  const uint8_t* body() const { return box_ + 8; }
  const uint8_t* end() const { return box_ + size_; }
  // After Next() returned false: whether the boxes ended exactly at the end.
  bool whole() const { return whole_; }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
  const uint8_t* box_ = nullptr;
  uint64_t size_ = 0;
  bool whole_ = false;
};

// The first box of `type` directly inside [begin, end), or false.
bool Find(const uint8_t* begin, const uint8_t* end, const char* type, Boxes* found) {
  Boxes boxes(begin, end);
  while (boxes.Next()) {
    if (boxes.Is(type)) {
      *found = boxes;
      return true;
    }
  }
  return false;
}

// The mdhd's timescale: after version and flags, two times of 4 bytes (version 0) or 8 (1).
int64_t MediaTimescale(const Boxes& mdhd) {
  const uint8_t* body = mdhd.body();
  const int64_t at = body[0] == 1 ? 20 : 12;
  if (mdhd.end() - body < at + 4) return -1;
  return ReadBe32(body + at);
}

}  // namespace

bool IsFragmentedInitSegment(const uint8_t* bytes, int64_t size, int64_t timescale) {
  if (!bytes) return false;
  Boxes top(bytes, bytes + size);
  if (!top.Next() || !top.Is("ftyp")) return false;
  bool moov = false, fragmented = false;
  int64_t trackTimescale = -1;
  while (top.Next()) {
    if (top.Is("free")) continue;
    if (!top.Is("moov") || moov) return false;
    moov = true;
    Boxes box(nullptr, nullptr), mdia(nullptr, nullptr), mdhd(nullptr, nullptr);
    fragmented = Find(top.body(), top.end(), "mvex", &box);
    if (Find(top.body(), top.end(), "trak", &box) && Find(box.body(), box.end(), "mdia", &mdia) &&
        Find(mdia.body(), mdia.end(), "mdhd", &mdhd)) {
      trackTimescale = MediaTimescale(mdhd);
    }
  }
  return top.whole() && moov && fragmented && trackTimescale == timescale;
}

}  // namespace fragmux
