/*
 * Turns the bytes of a fragmented MP4 into an Mp4Info in two passes: ParseBoxes builds a tree of
 * offsets and sizes, then the other parsers read fields at those offsets through a bounds-checked
 * Reader. ParseMp4 walks the top-level boxes in stream order. ParseMoov fills the per-track
 * defaults that ParseTraf falls back on, so a moov has to precede its moofs. Malformed input is
 * thrown as ParseError and ends the walk; ParseMp4 puts the message in info.error and keeps what
 * was filled in before it.
 */
#include "support/bmff.h"

#include <map>
#include <set>
#include <stdexcept>

namespace fragmux_test {
namespace {

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Big-endian cursor over [pos, end) with absolute positions. It holds a reference, so the vector
// must outlive it, and end must not go beyond the vector, because reads are checked against end
// alone.
class Reader {
 public:
  Reader(const std::vector<uint8_t>& bytes, uint64_t pos, uint64_t end)
      : bytes_(bytes), pos_(pos), end_(end) {}
  uint64_t U(int n) {
    // The check comes before the first byte is taken, so a failed read leaves pos_ where it was. n
    // may be at most 8, or the top bytes are shifted out; 00 00 02 00 read with n = 4 gives 512.
    if (pos_ + n > end_) throw ParseError("read past the end of a box");
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | bytes_[pos_++];
    return v;
  }
  void Skip(uint64_t n) {
    if (pos_ + n > end_) throw ParseError("skip past the end of a box");
    pos_ += n;
  }
  uint64_t pos() const { return pos_; }
  uint64_t left() const { return end_ - pos_; }

 private:
  const std::vector<uint8_t>& bytes_;
  uint64_t pos_;
  uint64_t end_;
};

// Boxes whose payload is nothing but child boxes, so ParseBoxes can descend into them. stsd is
// left out: its entries follow a version and a count, which ParseTrak and ParseMoov step over
// themselves.
const std::set<std::string> kContainers = {"moov", "trak", "mdia", "minf", "stbl", "mvex",
                                           "moof", "traf", "mfra", "dinf", "edts"};

std::vector<Box> ParseBoxes(const std::vector<uint8_t>& bytes, uint64_t begin, uint64_t end) {
  std::vector<Box> boxes;
  uint64_t pos = begin;
  while (pos < end) {
    if (end - pos < 8) throw ParseError("truncated box header");
    Reader r(bytes, pos, end);
    Box box;
    box.offset = pos;
    box.size = r.U(4);
    for (int i = 0; i < 4; ++i) box.type += static_cast<char>(r.U(1));
    box.headerSize = 8;
    // A 32-bit size of 1 announces a 64-bit size after the type, making the header 16 bytes.
    if (box.size == 1) {
      box.size = r.U(8);
      box.headerSize = 16;
    }
    // Keeps each box inside its parent and guarantees progress: a size below the header's, 0
    // included, is rejected, so pos cannot stand still. With 100 bytes left, a size of 101 throws.
    if (box.size < box.headerSize || box.size > end - pos) {
      throw ParseError("box '" + box.type + "' at " + std::to_string(pos) + " has size " +
                       std::to_string(box.size));
    }
    if (kContainers.count(box.type)) {
      box.children = ParseBoxes(bytes, pos + box.headerSize, pos + box.size);
    }
    boxes.push_back(box);
    pos += box.size;
  }
  return boxes;
}

// Gives the first match. The pointer goes into boxes itself, so it holds only while that vector is
// left unchanged.
const Box* Find(const std::vector<Box>& boxes, const std::string& type) {
  for (const Box& b : boxes)
    if (b.type == type) return &b;
  return nullptr;
}

const Box* Path(const std::vector<Box>& boxes, std::initializer_list<const char*> path) {
  const std::vector<Box>* level = &boxes;
  const Box* found = nullptr;
  for (const char* type : path) {
    found = Find(*level, type);
    if (!found) return nullptr;
    level = &found->children;
  }
  return found;
}

Reader Payload(const std::vector<uint8_t>& bytes, const Box& box) {
  return Reader(bytes, box.offset + box.headerSize, box.offset + box.size);
}

struct Defaults {
  uint32_t duration = 0, size = 0, flags = 0;
};

using TrackDefaults = std::map<uint32_t, Defaults>;

// Bit 0x10000 marks a non-sync sample: 0x02000000 is a key frame, 0x01010000 is not. Flags of 0,
// as when no defaults were found, count as key.
bool IsKey(uint32_t flags) { return (flags & 0x10000) == 0; }

std::string FourCc(Reader& r) {
  std::string type;
  for (int i = 0; i < 4; ++i) type += static_cast<char>(r.U(1));
  return type;
}

// Any track: its id, timescale, handler and sample entry (for sound, its fields and boxes).
TrackInfo ParseTrak(const std::vector<uint8_t>& bytes, const Box& trak) {
  TrackInfo track;
  const Box* tkhd = Find(trak.children, "tkhd");
  const Box* mdhd = Path(trak.children, {"mdia", "mdhd"});
  const Box* hdlr = Path(trak.children, {"mdia", "hdlr"});
  const Box* stsd = Path(trak.children, {"mdia", "minf", "stbl", "stsd"});
  if (!tkhd || !mdhd || !hdlr || !stsd) throw ParseError("trak without tkhd, mdhd, hdlr or stsd");
  Reader t = Payload(bytes, *tkhd);
  // The version byte is read inside the argument, hence the - 1. Version 1 has two 64-bit times,
  // version 0 two 32-bit ones, which puts the id at payload byte 20 or 12; mdhd's timescale sits
  // at the same place.
  t.Skip(4 + (t.U(1) == 1 ? 16 : 8) - 1);
  track.id = static_cast<uint32_t>(t.U(4));
  Reader m = Payload(bytes, *mdhd);
  m.Skip(4 + (m.U(1) == 1 ? 16 : 8) - 1);
  track.timescale = static_cast<uint32_t>(m.U(4));
  Reader h = Payload(bytes, *hdlr);
  h.Skip(8);
  track.handler = FourCc(h);
  Reader s = Payload(bytes, *stsd);
  s.Skip(8);
  const uint64_t entryStart = s.pos();
  const uint64_t entryEnd = entryStart + s.U(4);
  if (entryEnd > stsd->offset + stsd->size) throw ParseError("stsd entry overruns stsd");
  track.codec = FourCc(s);
  if (track.handler != "soun") return track;
  s.Skip(6 + 2 + 8);
  track.channels = static_cast<int>(s.U(2));
  track.sampleSize = static_cast<int>(s.U(2));
  s.Skip(4);
  // The rate is 16.16 fixed point, so the upper half is the whole Hz: 0xBB800000 gives 48000.
  track.sampleRate = static_cast<uint32_t>(s.U(4) >> 16);
  for (const Box& child : ParseBoxes(bytes, s.pos(), entryEnd)) {
    track.entryBoxes.push_back(child.type);
    if (child.type == "esds" || child.type == "dOps" || child.type == "dfLa") {
      track.configuration.assign(bytes.begin() + child.offset + child.headerSize,
                                 bytes.begin() + child.offset + child.size);
    }
    if (child.type == "btrt") {
      Reader b = Payload(bytes, child);
      b.Skip(8);
      track.btrtAverage = static_cast<uint32_t>(b.U(4));
    }
  }
  return track;
}

// The first track's details go into info's own fields.
void ParseMoov(const std::vector<uint8_t>& bytes, const Box& moov, Mp4Info& info,
               TrackDefaults& trex) {
  const Box* trak = Find(moov.children, "trak");
  if (!trak) throw ParseError("moov without trak");
  for (const Box& b : moov.children) {
    if (b.type == "trak") info.tracks.push_back(ParseTrak(bytes, b));
  }
  if (const Box* tkhd = Find(trak->children, "tkhd")) {
    Reader r = Payload(bytes, *tkhd);
    const int version = static_cast<int>(r.U(1));
    r.Skip(3 + (version == 1 ? 16 : 8));
    info.trackId = static_cast<uint32_t>(r.U(4));
    r.Skip(4 + (version == 1 ? 8 : 4) + 8 + 8);  // reserved, duration, reserved, layer etc.
    for (int32_t& m : info.matrix) m = static_cast<int32_t>(static_cast<uint32_t>(r.U(4)));
    info.trackWidth = static_cast<double>(r.U(4)) / 65536.0;
    info.trackHeight = static_cast<double>(r.U(4)) / 65536.0;
  }
  const Box* mdhd = Path(trak->children, {"mdia", "mdhd"});
  if (!mdhd) throw ParseError("no mdhd");
  Reader r = Payload(bytes, *mdhd);
  const int version = static_cast<int>(r.U(1));
  r.Skip(3 + (version == 1 ? 16 : 8));
  info.timescale = static_cast<uint32_t>(r.U(4));

  const Box* stbl = Path(trak->children, {"mdia", "minf", "stbl"});
  if (!stbl) throw ParseError("no stbl");
  const Box* stsd = Find(stbl->children, "stsd");
  if (stsd && info.tracks.front().handler != "vide") info.codec = info.tracks.front().codec;
  if (stsd && info.tracks.front().handler == "vide") {
    Reader s = Payload(bytes, *stsd);
    s.Skip(4);
    if (s.U(4) < 1) throw ParseError("empty stsd");
    const uint64_t entryStart = s.pos();
    const uint64_t entrySize = s.U(4);
    for (int i = 0; i < 4; ++i) info.codec += static_cast<char>(s.U(1));
    s.Skip(6 + 2 + 16);
    info.width = static_cast<int>(s.U(2));
    info.height = static_cast<int>(s.U(2));
    // Resolution, reserved bytes, frame count, compressor name, depth and a predefined field. With
    // the 8 header bytes, the 24 skipped and the 4 of width and height, these 50 make up the 86.
    s.Skip(50);
    // Sample entry children (avcC and others) follow the 86-byte visual sample entry.
    const uint64_t childEnd = entryStart + entrySize;
    if (childEnd > stsd->offset + stsd->size) throw ParseError("stsd entry overruns stsd");
    for (const Box& child : ParseBoxes(bytes, s.pos(), childEnd)) {
      if (child.type == "avcC") {
        info.avcC.assign(bytes.begin() + child.offset + child.headerSize,
                         bytes.begin() + child.offset + child.size);
      }
      if (child.type == "avcC" || child.type == "hvcC" || child.type == "av1C") {
        info.configBox = child.type;
        info.config.assign(bytes.begin() + child.offset + child.headerSize,
                           bytes.begin() + child.offset + child.size);
      }
      if (child.type == "btrt") {
        Reader b = Payload(bytes, child);
        // Elements of a braced list are evaluated left to right, so the three reads follow the
        // order in the box.
        info.btrt = {static_cast<uint32_t>(b.U(4)), static_cast<uint32_t>(b.U(4)),
                     static_cast<uint32_t>(b.U(4))};
      }
      if (child.type == "pasp") {
        Reader p = Payload(bytes, child);
        info.paspH = static_cast<uint32_t>(p.U(4));
        info.paspV = static_cast<uint32_t>(p.U(4));
      }
    }
  }
  if (const Box* stsz = Find(stbl->children, "stsz")) {
    Reader s = Payload(bytes, *stsz);
    s.Skip(8);
    info.moovSampleCount = static_cast<uint32_t>(s.U(4));
  }
  const Box* mvex = Find(moov.children, "mvex");
  for (const Box& trexBox : mvex ? mvex->children : std::vector<Box>{}) {
    if (trexBox.type != "trex") continue;
    Reader t = Payload(bytes, trexBox);
    t.Skip(4);
    Defaults& d = trex[static_cast<uint32_t>(t.U(4))];
    t.Skip(4);
    d.duration = static_cast<uint32_t>(t.U(4));
    d.size = static_cast<uint32_t>(t.U(4));
    d.flags = static_cast<uint32_t>(t.U(4));
  }
}

// The tfhd flags tell which optional fields are present and which defaults they replace; each trun
// then expands into samples with absolute times and positions. info is changed only in
// trunVersion.
Fragment ParseTraf(const std::vector<uint8_t>& bytes, const Box& moof, const Box& trafBox,
                   const TrackDefaults& trex, Mp4Info& info) {
  Fragment fragment;
  fragment.moofOffset = moof.offset;
  if (const Box* mfhd = Find(moof.children, "mfhd")) {
    Reader r = Payload(bytes, *mfhd);
    r.Skip(4);
    fragment.sequence = static_cast<uint32_t>(r.U(4));
  }
  const Box* traf = &trafBox;
  const Box* tfhd = Find(traf->children, "tfhd");
  if (!tfhd) throw ParseError("traf without tfhd");
  Reader h = Payload(bytes, *tfhd);
  h.Skip(1);
  const uint32_t tfFlags = static_cast<uint32_t>(h.U(3));
  fragment.trackId = static_cast<uint32_t>(h.U(4));
  uint64_t base = moof.offset;
  // The optional fields follow one another in a fixed order, so these tests must keep their
  // sequence. Even the unused sample description index has to be skipped, or the later fields are
  // read from the wrong place.
  if (tfFlags & 0x1) base = h.U(8);
  if (tfFlags & 0x2) h.Skip(4);
  const auto defaults = trex.find(fragment.trackId);
  // A copy, so that this tfhd's overrides do not reach the track's other fragments.
  Defaults d = defaults != trex.end() ? defaults->second : Defaults{};
  if (tfFlags & 0x8) d.duration = static_cast<uint32_t>(h.U(4));
  if (tfFlags & 0x10) d.size = static_cast<uint32_t>(h.U(4));
  if (tfFlags & 0x20) d.flags = static_cast<uint32_t>(h.U(4));
  // With neither flag the base would depend on the preceding traf, which is not tracked here, so
  // such a stream is rejected.
  if (!(tfFlags & 0x1) && !(tfFlags & 0x20000))
    throw ParseError("tfhd without default-base-is-moof");

  const Box* tfdt = Find(traf->children, "tfdt");
  if (!tfdt) throw ParseError("traf without tfdt");
  Reader t = Payload(bytes, *tfdt);
  const int tfdtVersion = static_cast<int>(t.U(1));
  t.Skip(3);
  fragment.baseDecodeTime = t.U(tfdtVersion == 1 ? 8 : 4);

  // Declared outside the trun loop, so decode times run on from one trun to the next: base 1000
  // with durations of 512 gives 1000, 1512, 2024.
  uint64_t time = fragment.baseDecodeTime;
  for (const Box& trun : traf->children) {
    if (trun.type != "trun") continue;
    Reader r = Payload(bytes, trun);
    const int version = static_cast<int>(r.U(1));
    if (info.trunVersion < 0) info.trunVersion = version;
    const uint32_t flags = static_cast<uint32_t>(r.U(3));
    const uint32_t count = static_cast<uint32_t>(r.U(4));
    int64_t dataOffset = 0;
    if (flags & 0x1) dataOffset = static_cast<int32_t>(r.U(4));
    uint32_t firstFlags = 0;
    const bool hasFirst = flags & 0x4;
    if (hasFirst) firstFlags = static_cast<uint32_t>(r.U(4));
    uint64_t dataPos = base + dataOffset;
    for (uint32_t i = 0; i < count; ++i) {
      Sample s;
      // A sample's fields come in the order duration, size, flags, composition offset. One that is
      // not flagged as present takes up no bytes; the first three then come from d, and the
      // composition offset stays 0.
      s.duration = (flags & 0x100) ? static_cast<uint32_t>(r.U(4)) : d.duration;
      s.size = (flags & 0x200) ? static_cast<uint32_t>(r.U(4)) : d.size;
      uint32_t sampleFlags = (flags & 0x400) ? static_cast<uint32_t>(r.U(4)) : d.flags;
      // Applied after the per-sample flags have been read, so the cursor stays aligned. A run can
      // thus have non-key defaults and still start on a key frame.
      if (i == 0 && hasFirst) sampleFlags = firstFlags;
      if (flags & 0x800) {
        const uint32_t raw = static_cast<uint32_t>(r.U(4));
        // Version 1 offsets are signed: raw 0xFFFFFE00 is -512 there but 4294966784 in version 0.
        s.compositionOffset = version == 0 ? static_cast<int64_t>(raw)
                                           : static_cast<int64_t>(static_cast<int32_t>(raw));
      }
      s.key = IsKey(sampleFlags);
      s.decodeTime = time;
      s.dataOffset = dataPos;
      time += s.duration;
      dataPos += s.size;
      fragment.samples.push_back(s);
    }
    // Flags and count must account for the whole payload: 8 bytes up to the count, 4 of data
    // offset and two fields for each of 10 samples make 92, and a longer box is an error.
    if (r.left() != 0) throw ParseError("trun has trailing bytes");
  }
  return fragment;
}

std::vector<Fragment> ParseMoof(const std::vector<uint8_t>& bytes, const Box& moof,
                                const TrackDefaults& trex, Mp4Info& info) {
  std::vector<Fragment> fragments;
  for (const Box& traf : moof.children) {
    if (traf.type == "traf") fragments.push_back(ParseTraf(bytes, moof, traf, trex, info));
  }
  if (fragments.empty()) throw ParseError("moof without traf");
  return fragments;
}

void ParseMfra(const std::vector<uint8_t>& bytes, const Box& mfra, Mp4Info& info) {
  for (const Box& child : mfra.children) {
    if (child.type == "mfro") info.hasMfro = true;
    if (child.type != "tfra") continue;
    Reader r = Payload(bytes, child);
    const int version = static_cast<int>(r.U(1));
    r.Skip(3 + 4);
    // The low six bits hold three two-bit lengths, each stored minus one: 0 means one byte apiece,
    // 0x3F four.
    const uint32_t sizes = static_cast<uint32_t>(r.U(4));
    const int trafBytes = static_cast<int>(((sizes >> 4) & 3) + 1);
    const int trunBytes = static_cast<int>(((sizes >> 2) & 3) + 1);
    const int sampleBytes = static_cast<int>((sizes & 3) + 1);
    const uint32_t entries = static_cast<uint32_t>(r.U(4));
    for (uint32_t i = 0; i < entries; ++i) {
      RandomAccessEntry e;
      e.time = r.U(version == 1 ? 8 : 4);
      e.moofOffset = r.U(version == 1 ? 8 : 4);
      r.Skip(trafBytes + trunBytes + sampleBytes);
      info.randomAccess.push_back(e);
    }
  }
  // The last field of an mfro repeats the mfra's size, so that a player can find the mfra from the
  // end of the file. That works only with the mfro as the last child, where it is checked.
  if (!mfra.children.empty() && mfra.children.back().type == "mfro") {
    Reader r = Payload(bytes, mfra.children.back());
    r.Skip(4);
    if (r.U(4) != mfra.size) throw ParseError("mfro does not give the mfra's size");
  }
}

}  // namespace

// Keeps fragment order, so with several tracks the samples come grouped by fragment and not sorted
// by time.
std::vector<Sample> Mp4Info::AllSamples() const {
  std::vector<Sample> all;
  for (const Fragment& f : fragments) all.insert(all.end(), f.samples.begin(), f.samples.end());
  return all;
}

std::vector<Fragment> Mp4Info::TrackFragments(uint32_t id) const {
  std::vector<Fragment> own;
  for (const Fragment& f : fragments) {
    if (f.trackId == id) own.push_back(f);
  }
  return own;
}

std::vector<Sample> Mp4Info::TrackSamples(uint32_t id) const {
  std::vector<Sample> all;
  for (const Fragment& f : TrackFragments(id)) {
    all.insert(all.end(), f.samples.begin(), f.samples.end());
  }
  return all;
}

Mp4Info ParseMp4(const std::vector<uint8_t>& bytes) {
  Mp4Info info;
  try {
    info.boxes = ParseBoxes(bytes, 0, bytes.size());
    TrackDefaults trex;
    const Box* lastMdat = nullptr;
    for (size_t i = 0; i < info.boxes.size(); ++i) {
      const Box& box = info.boxes[i];
      info.topLevel.push_back(box.type);
      if (box.type == "moov") ParseMoov(bytes, box, info, trex);
      if (box.type == "moof") {
        // Sample positions are checked against the very next box, so nothing may stand between a
        // moof and its mdat.
        if (i + 1 >= info.boxes.size() || info.boxes[i + 1].type != "mdat") {
          throw ParseError("moof not followed by mdat");
        }
        lastMdat = &info.boxes[i + 1];
        for (const Fragment& fragment : ParseMoof(bytes, box, trex, info)) {
          for (const Sample& s : fragment.samples) {
            // Both ends are tested: for an mdat at 1000 with an 8-byte header and size 108,
            // samples must lie from 1008 to 1108.
            if (s.dataOffset < lastMdat->offset + lastMdat->headerSize ||
                s.dataOffset + s.size > lastMdat->offset + lastMdat->size) {
              throw ParseError("sample bytes outside their mdat");
            }
          }
          info.fragments.push_back(fragment);
        }
      }
      if (box.type == "mfra") ParseMfra(bytes, box, info);
    }
  } catch (const ParseError& e) {
    info.error = e.what();
  }
  return info;
}

// ParseBoxes also descends into containers, so a fault deep inside a moov empties the list just as
// a top-level one does. Empty input gives an empty list as well.
std::vector<std::string> TopLevelTypes(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> types;
  try {
    for (const Box& b : ParseBoxes(bytes, 0, bytes.size())) types.push_back(b.type);
  } catch (const ParseError&) {
    types.clear();
  }
  return types;
}

}  // namespace fragmux_test
