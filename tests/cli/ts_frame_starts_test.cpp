// Frame starts seen in MPEG-TS bytes on their way to the reader: what each video PES start is
// known as, and which bytes wait for it, however the bytes are cut into reads.
#include "input/ts_frame_starts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace fragmux_cli {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kVideo = 0x100;
constexpr int kAudio = 0x101;

// One 188-byte TS packet; a short payload is padded with adaptation field stuffing.
Bytes Packet(int pid, bool unitStart, const Bytes& payload) {
  Bytes packet{0x47, static_cast<uint8_t>((unitStart ? 0x40 : 0) | (pid >> 8)),
               static_cast<uint8_t>(pid & 0xff)};
  const size_t room = 184;
  EXPECT_LE(payload.size(), room);
  if (payload.size() == room) {
    packet.push_back(0x10);
  } else {
    packet.push_back(0x30);
    const size_t stuffing = room - payload.size() - 1;
    packet.push_back(static_cast<uint8_t>(stuffing));
    if (stuffing > 0) {
      packet.push_back(0x00);
      packet.insert(packet.end(), stuffing - 1, 0xff);
    }
  }
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

void PutTimestamp(Bytes* out, int prefix, int64_t value) {
  out->push_back(static_cast<uint8_t>((prefix << 4) | (((value >> 30) & 7) << 1) | 1));
  out->push_back(static_cast<uint8_t>(value >> 22));
  out->push_back(static_cast<uint8_t>(((value >> 15) & 0x7f) << 1 | 1));
  out->push_back(static_cast<uint8_t>(value >> 7));
  out->push_back(static_cast<uint8_t>((value & 0x7f) << 1 | 1));
}

// A video PES header with a pts, and a dts when dts >= 0.
Bytes PesHeader(int64_t pts, int64_t dts) {
  Bytes header{0,
               0,
               1,
               0xe0,
               0,
               0,
               0x80,
               static_cast<uint8_t>(dts >= 0 ? 0xc0 : 0x80),
               static_cast<uint8_t>(dts >= 0 ? 10 : 5)};
  PutTimestamp(&header, dts >= 0 ? 3 : 2, pts);
  if (dts >= 0) PutTimestamp(&header, 1, dts);
  return header;
}

Bytes Nal(int type, size_t size) {
  Bytes nal{0, 0, 0, 1, static_cast<uint8_t>(0x60 | type)};
  nal.resize(4 + size, 0x88);
  return nal;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A frame's PES in TS packets on kVideo: its first slice (of type slice) after an AUD and an
// SEI of seiSize bytes, so that a large SEI puts the slice in a later packet.
Bytes Frame(int slice, int64_t pts, int64_t dts, size_t seiSize) {
  const Bytes pes = Join({PesHeader(pts, dts), Nal(9, 1), Nal(6, seiSize), Nal(slice, 300)});
  Bytes ts;
  for (size_t at = 0; at < pes.size(); at += 184) {
    const size_t end = std::min(pes.size(), at + 184);
    const Bytes part(pes.begin() + static_cast<std::ptrdiff_t>(at),
                     pes.begin() + static_cast<std::ptrdiff_t>(end));
    const Bytes packet = Packet(kVideo, at == 0, part);
    ts.insert(ts.end(), packet.begin(), packet.end());
  }
  return ts;
}

TEST(TsFrameStarts, EachStartIsKnownByItsFirstSliceAndDts) {
  const int64_t big = (int64_t{1} << 33) - 1;
  const struct {
    int slice;
    int64_t pts;
    int64_t dts;
    size_t sei;
    bool idr;
    int64_t seen;  // the dts reported
  } kCases[] = {
      {5, 9000, 6000, 10, true, 6000},   // IDR, dts sent
      {1, 9000, 6000, 10, false, 6000},  // not IDR
      {5, 3000, -1, 10, true, 3000},     // no dts sent: the pts
      {5, big, big - 3000, 10, true, big - 3000},
      {5, 9000, 6000, 700, true, 6000},  // the slice comes packets after the PES start
  };
  for (const auto& c : kCases) {
    const Bytes before = Frame(1, 0, -1, 10);
    const Bytes stream =
        Join({before, Packet(kAudio, true, Bytes(50, 0xaa)), Frame(c.slice, c.pts, c.dts, c.sei)});
    TsFrameStarts starts;
    starts.Feed(stream.data(), stream.size());
    EXPECT_EQ(starts.ready(), static_cast<int64_t>(stream.size()));
    const TsFrameStarts::Start* next = starts.After(kVideo, 0);
    ASSERT_NE(next, nullptr) << c.slice << " " << c.sei;
    EXPECT_EQ(next->offset, static_cast<int64_t>(before.size() + 188));
    EXPECT_EQ(next->idr, c.idr);
    EXPECT_EQ(next->dts, c.seen);
    EXPECT_EQ(starts.After(kVideo, next->offset), nullptr);
  }
}

TEST(TsFrameStarts, AStartWaitsForItsFirstSliceHoweverTheReadsAreCut) {
  const Bytes first = Frame(5, 3000, 0, 10);
  // The second frame's slice header is byte 19 + 5 + 704 + 4 of its PES: in its fourth packet.
  const Bytes second = Frame(5, 6000, 3000, 700);
  const Bytes stream = Join({first, second});
  const int64_t secondAt = static_cast<int64_t>(first.size());
  const int64_t sliceEnds = secondAt + 4 * 188;
  for (size_t cut : {size_t{1}, size_t{7}, size_t{188}, size_t{1000}, stream.size()}) {
    TsFrameStarts starts;
    for (size_t at = 0; at < stream.size(); at += cut) {
      const size_t n = std::min(cut, stream.size() - at);
      starts.Feed(stream.data() + at, n);
      const int64_t fed = static_cast<int64_t>(at + n);
      // Whole packets go on, except from a start still waiting for its slice.
      int64_t expected = fed - fed % 188;
      if (fed > secondAt && fed < sliceEnds) expected = secondAt;
      ASSERT_EQ(starts.ready(), expected) << "cut " << cut << " fed " << fed;
    }
    const TsFrameStarts::Start* next = starts.After(kVideo, 0);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->offset, secondAt);
  }
}

TEST(TsFrameStarts, WhatIsNotWaitedFor) {
  // A PES that ends without a slice is not known; the next one is.
  {
    const Bytes first = Frame(5, 0, -1, 10);
    const Bytes noSlice = Packet(kVideo, true, Join({PesHeader(3000, -1), Nal(9, 1)}));
    const Bytes stream = Join({first, noSlice, Frame(5, 6000, -1, 10)});
    TsFrameStarts starts;
    starts.Feed(stream.data(), stream.size());
    EXPECT_EQ(starts.ready(), static_cast<int64_t>(stream.size()));
    EXPECT_EQ(starts.After(kVideo, 0), nullptr);
    const TsFrameStarts::Start* next = starts.After(kVideo, static_cast<int64_t>(first.size()));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->offset, static_cast<int64_t>(first.size() + noSlice.size()));
    EXPECT_EQ(next->dts, 6000);
  }
  // The end of the input lets everything go, a start still waiting included.
  {
    const Bytes frame = Frame(5, 0, -1, 700);
    TsFrameStarts starts;
    starts.Feed(frame.data(), 188 * 2);
    EXPECT_EQ(starts.ready(), 0);
    starts.End();
    EXPECT_EQ(starts.ready(), 188 * 2);
    EXPECT_EQ(starts.After(kVideo, -1), nullptr);
  }
  // Bytes that are not MPEG-TS in 188-byte packets all go on at once.
  {
    Bytes stream = Frame(5, 0, -1, 700);
    stream[188] = 0x00;
    TsFrameStarts starts;
    starts.Feed(stream.data(), stream.size() - 3);
    EXPECT_EQ(starts.ready(), static_cast<int64_t>(stream.size()) - 3);
    const Bytes raw = Join({Nal(7, 10), Nal(5, 500)});
    TsFrameStarts other;
    other.Feed(raw.data(), raw.size());
    EXPECT_EQ(other.ready(), static_cast<int64_t>(raw.size()));
  }
}

// A section in one packet after its pointer_field (the CRC is not checked, and left zero).
Bytes Section(int pid, uint8_t table, const Bytes& fields) {
  const size_t length = 5 + fields.size() + 4;
  Bytes section{0,
                table,
                static_cast<uint8_t>(0xb0 | (length >> 8)),
                static_cast<uint8_t>(length & 0xff),
                0,
                1,
                0xc1,
                0,
                0};
  section.insert(section.end(), fields.begin(), fields.end());
  section.insert(section.end(), 4, 0);
  return Packet(pid, true, section);
}

// The PAT naming the PMT on 0x1000, and that PMT with kVideo of the given stream type.
Bytes Tables(uint8_t videoType) {
  constexpr int kMap = 0x1000;
  const Bytes pat = Section(0, 0x00, {0, 1, 0xe0 | (kMap >> 8), kMap & 0xff});
  const Bytes pmt = Section(kMap, 0x02,
                            {0xe1, 0x00, 0xf0, 0x00,  // PCR PID, no program info
                             videoType, 0xe0 | (kVideo >> 8), kVideo & 0xff, 0xf0, 0x00, 0x0f,
                             0xe0 | (kAudio >> 8), kAudio & 0xff, 0xf0, 0x00});
  return Join({pat, pmt});
}

// An HEVC frame's PES: AUD (35), VPS, SPS, PPS (32 to 34), then its first slice.
Bytes HevcFrame(int slice, int64_t pts) {
  Bytes pes = PesHeader(pts, -1);
  for (int type : {35, 32, 33, 34, slice}) {
    pes.insert(pes.end(), {0, 0, 0, 1, static_cast<uint8_t>(type << 1), 0x01, 0xaf, 0x88});
  }
  return Packet(kVideo, true, pes);
}

TEST(TsFrameStarts, HevcByTheProgramMapTable) {
  const struct {
    const char* name;
    uint8_t videoType;
    int slice;
    bool hevc;
    bool idr;
  } kCases[] = {
      {"IDR_W_RADL", 0x24, 19, true, true},
      {"BLA_N_LP", 0x24, 18, true, true},
      {"CRA", 0x24, 21, true, false},
      {"TRAIL_R", 0x24, 1, true, false},
      // Declared H.264: the same bytes read as H.264 (the SPS's 0x42 as a slice of type 2).
      {"as H.264", 0x1b, 19, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = Join({Tables(c.videoType), HevcFrame(1, 0), HevcFrame(c.slice, 3000)});
    TsFrameStarts starts;
    starts.Feed(stream.data(), stream.size());
    const TsFrameStarts::Start* next = starts.After(kVideo, 2 * 188);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->offset, 3 * 188);
    EXPECT_EQ(next->hevc, c.hevc);
    EXPECT_EQ(next->idr, c.idr);
    EXPECT_EQ(next->dts, 3000);
  }
}

}  // namespace
}  // namespace fragmux_cli
