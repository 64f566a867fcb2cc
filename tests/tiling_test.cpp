// Fragments closed at a given next dts (Mp4MuxerCloseFragmentAt()): they tile the timeline, every
// frame keeps its own decode time, and a host that never uses the call gets the bytes it got.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/bmff.h"
#include "support/clip.h"
#include "support/host.h"

extern "C" {
#include <libavutil/error.h>
}

namespace fragmux_test {
namespace {

// A frame of a timeline: dts = pts in host units, and whether a fragment starts at it.
struct Frame {
  int64_t dts;
  bool key;
};

// `count` frames `step` apart from `start`, a key frame every `gop`.
std::vector<Frame> Run(int64_t start, int64_t step, int count, int gop) {
  std::vector<Frame> frames;
  for (int i = 0; i < count; ++i) frames.push_back({start + i * step, i % gop == 0});
  return frames;
}

std::vector<Frame> Join(std::vector<Frame> a, const std::vector<Frame>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Frame> Without(std::vector<Frame> frames, size_t index) {
  frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(index));
  return frames;
}

enum class Close { kPlain, kAt, kAtFromTheStart };

struct TimelineCase {
  const char* name;
  int64_t timescale;  // FRAGMUX_PARAM_TIMESCALE; 0: frames at 25 fps, 512 ticks each
  std::vector<Frame> frames;
};

void PrintTo(const TimelineCase& c, std::ostream* os) { *os << c.name; }

const TimelineCase kTimelines[] = {
    // 25 fps with the frame at 3.96 s dropped, just before a key frame.
    {"25 fps, one frame dropped before a key frame", 0, Without(Run(0, 1, 150, 25), 99)},
    // ... and before the first key frame after the start.
    {"25 fps, the frame before the first boundary dropped", 0, Without(Run(0, 1, 75, 25), 24)},
    // 25, then 30, then 15 fps in 1/90000 s, a key frame every second.
    {"25, 30 and 15 fps", 90000,
     Join(Join(Run(0, 3600, 50, 25), Run(180000, 3000, 60, 30)), Run(360000, 6000, 30, 15))},
    {"constant 25 fps", 0, Run(0, 1, 75, 25)},
};

// Muxes the frames, closing before each key frame after the first in the way given; returns
// the parsed stream.
Mp4Info MuxTimeline(const TimelineCase& c, Close how, MuxRun* out = nullptr) {
  const Clip& clip = GetClip("c25");
  MuxRun local(clip);
  MuxRun& run = out ? *out : local;
  if (c.timescale) {
    EXPECT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_TIMESCALE, c.timescale), 0);
  }
  run.Header();
  if (how == Close::kAtFromTheStart) {
    EXPECT_EQ(Mp4MuxerCloseFragmentAt(run.muxer(), 0), 1);
  }
  for (size_t i = 0; i < c.frames.size(); ++i) {
    const Frame& f = c.frames[i];
    if (i > 0 && f.key) {
      const int status = how == Close::kPlain ? Mp4MuxerCloseFragment(run.muxer())
                                              : Mp4MuxerCloseFragmentAt(run.muxer(), f.dts);
      EXPECT_EQ(status, 1) << i;
    }
    // Key frames get the clip's key frame, others one of its predicted frames.
    const ClipPacket& p = clip.packets[f.key ? 0 : 1 + i % 24];
    const Mp4MuxerPacket packet = {p.data.data(), static_cast<int32_t>(p.data.size()), f.dts, f.dts,
                                   f.key ? 1 : 0};
    Mp4MuxerWriteDataPacket(run.muxer(), &packet);
    EXPECT_EQ(Mp4MuxerLastError(run.muxer()), 0) << i;
  }
  run.End();
  return ParseMp4(run.bytes());
}

int64_t Ticks(const TimelineCase& c, int64_t dts) { return c.timescale ? dts : dts * 512; }

// Where each fragment ends (its last sample's decode time plus duration) against where the next
// one starts: 0 everywhere when the fragments tile the timeline.
std::vector<int64_t> Seams(const Mp4Info& info) {
  std::vector<int64_t> seams;
  for (size_t f = 0; f + 1 < info.fragments.size(); ++f) {
    const Sample& last = info.fragments[f].samples.back();
    seams.push_back(static_cast<int64_t>(info.fragments[f + 1].baseDecodeTime) -
                    static_cast<int64_t>(last.decodeTime + last.duration));
  }
  return seams;
}

class TilingTest : public ::testing::TestWithParam<TimelineCase> {};

// Closed at the next frame's dts from the start, the fragments tile the timeline and each frame
// keeps its decode time; the frame before a gap lasts through it.
TEST_P(TilingTest, FragmentsClosedAtTheNextDtsTileTheTimeline) {
  const TimelineCase& c = GetParam();
  const Mp4Info info = MuxTimeline(c, Close::kAtFromTheStart);
  ASSERT_EQ(info.error, "");
  EXPECT_EQ(Seams(info), std::vector<int64_t>(info.fragments.size() - 1, 0));
  const std::vector<Sample> samples = info.AllSamples();
  ASSERT_EQ(samples.size(), c.frames.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].decodeTime, static_cast<uint64_t>(Ticks(c, c.frames[i].dts))) << i;
    if (i + 1 < samples.size()) {
      EXPECT_EQ(samples[i].duration, Ticks(c, c.frames[i + 1].dts - c.frames[i].dts)) << i;
    }
  }
}

// Without a call before the first frame, only the first fragment ends as a plain close ends it;
// every later seam is exact.
TEST_P(TilingTest, TheFirstCallEndsItsFragmentAsAPlainClose) {
  const TimelineCase& c = GetParam();
  const Mp4Info plain = MuxTimeline(c, Close::kPlain);
  const Mp4Info at = MuxTimeline(c, Close::kAt);
  ASSERT_EQ(at.error, "");
  const std::vector<int64_t> plainSeams = Seams(plain);
  std::vector<int64_t> want(plainSeams.size(), 0);
  if (!want.empty()) want[0] = plainSeams[0];
  EXPECT_EQ(Seams(at), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, TilingTest, ::testing::ValuesIn(kTimelines));

// Where the next dts is where a frame period ends, the stream is byte for byte that of plain
// closes: with B-frames, and whether the call came before the first frame or not.
TEST(CloseAtTest, AtTheNominalEndTheBytesOfPlainCloses) {
  const Clip& clip = GetClip("c25b");
  MuxRun plain(clip);
  plain.MuxClip(clip, 0);
  for (const bool fromTheStart : {false, true}) {
    SCOPED_TRACE(fromTheStart ? "called before the first frame" : "called at the first close");
    MuxRun run(clip);
    run.Header();
    if (fromTheStart) {
      EXPECT_EQ(Mp4MuxerCloseFragmentAt(run.muxer(), 0), 1);
    }
    for (size_t i = 0; i < clip.packets.size(); ++i) {
      const ClipPacket& p = clip.packets[i];
      if (i > 0 && p.key) {
        EXPECT_EQ(Mp4MuxerCloseFragmentAt(run.muxer(), p.dts), 1);
      }
      run.Packet(p);
    }
    run.End();
    EXPECT_EQ(run.bytes(), plain.bytes());
  }
}

// A next dts not above the last pending frame's, or 2^31 - 1 ticks or more after it, is refused
// and changes nothing: a close right after gives the stream the refused call would not have
// touched. So are calls out of order.
TEST(CloseAtTest, RefusedNextDtsChangesNothing) {
  const Clip& clip = GetClip("c25");
  constexpr int64_t kScale = 1000000;  // the timestamps in microseconds: 40000 per frame
  struct Case {
    const char* name;
    int64_t next;  // after frames at 0 .. 40000 * 24
    bool accepted;
  };
  const int64_t last = 40000 * 24;
  const Case cases[] = {
      {"the last dts itself", last, false},
      {"before the last dts", last - 1, false},
      {"one tick after it", last + 1, true},
      {"2^31 - 2 ticks after it", last + INT_MAX - 1, true},
      {"2^31 - 1 ticks after it", last + INT_MAX, false},
      {"INT64_MAX", INT64_MAX, false},
      {"INT64_MIN", INT64_MIN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool kept : {false, true}) {  // the first call, or a frame kept back
      MuxRun run(clip);
      ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_TIMESCALE, kScale), 0);
      run.Header();
      if (kept) {
        ASSERT_EQ(Mp4MuxerCloseFragmentAt(run.muxer(), 0), 1);
      }
      for (int i = 0; i < 25; ++i) {
        const ClipPacket& p = clip.packets[i];
        const Mp4MuxerPacket packet = {p.data.data(), static_cast<int32_t>(p.data.size()),
                                       i * 40000, i * 40000, p.key ? 1 : 0};
        Mp4MuxerWriteDataPacket(run.muxer(), &packet);
      }
      const size_t before = run.bytes().size();
      EXPECT_EQ(Mp4MuxerCloseFragmentAt(run.muxer(), c.next), c.accepted ? 1 : AVERROR(EINVAL));
      EXPECT_EQ(Mp4MuxerLastError(run.muxer()), c.accepted ? 0 : AVERROR(EINVAL));
      if (c.accepted) continue;
      EXPECT_EQ(run.bytes().size(), before);
      EXPECT_EQ(Mp4MuxerCloseFragmentAt(run.muxer(), last + 40000), 1);
      const Mp4Info info = ParseMp4(run.bytes());
      ASSERT_EQ(info.error, "");
      ASSERT_EQ(info.fragments.size(), 1u);
      EXPECT_EQ(info.fragments[0].samples.size(), 25u);
      if (kept) {
        EXPECT_EQ(info.fragments[0].samples.back().duration, 40000u);
      }
    }
  }
  EXPECT_EQ(Mp4MuxerCloseFragmentAt(nullptr, 0), AVERROR(EINVAL));
  MuxRun run(clip);
  EXPECT_EQ(Mp4MuxerCloseFragmentAt(run.muxer(), 0), AVERROR(EINVAL));  // before the header
  EXPECT_EQ(Mp4MuxerLastError(run.muxer()), AVERROR(EINVAL));
  run.Header();
  run.End();
  EXPECT_EQ(Mp4MuxerCloseFragmentAt(run.muxer(), 0), AVERROR(EINVAL));  // after the end
}

// A frame kept back is written by the trailer as by a close; one that is the only frame of the
// stream too.
TEST(CloseAtTest, TheTrailerWritesTheFrameKeptBack) {
  const Clip& clip = GetClip("c25");
  MuxRun plain(clip);
  plain.MuxClip(clip, 25);
  MuxRun run(clip);
  run.Header();
  EXPECT_EQ(Mp4MuxerCloseFragmentAt(run.muxer(), 0), 1);
  for (size_t i = 0; i < clip.packets.size(); ++i) {
    if (i > 0 && i % 25 == 0) {
      EXPECT_EQ(Mp4MuxerCloseFragmentAt(run.muxer(), i), 1);
    }
    run.Packet(clip.packets[i]);
  }
  run.End();
  EXPECT_EQ(run.bytes(), plain.bytes());
}

// Beside an audio track the video's fragments tile its timeline too (the first frames held for
// the two tracks' common zero included), and the sound is untouched: each audio frame at its
// own dts, as with plain closes.
TEST(CloseAtTest, VideoBesideSoundTilesItsTrack) {
  const Clip video = SyntheticClip(100, 100);
  const AudioClip& audio = GetAudioClip("aac48");
  std::vector<size_t> frames;  // video frames sent: frame 49 dropped, before the key frame 50
  for (size_t v = 0; v < 75; ++v) {
    if (v != 49) frames.push_back(v);
  }
  Mp4Info infos[2];
  for (const bool at : {false, true}) {
    MuxRun run(video);
    Mp4MuxerAudioParams params{};
    params.extradata = audio.extradata.data();
    params.extradataSize = static_cast<int32_t>(audio.extradata.size());
    params.codecId = audio.codecId;
    params.sampleRate = audio.sampleRate;
    params.channels = audio.channels;
    ASSERT_EQ(Mp4MuxerAddAudioTrack(run.muxer(), &params), 0);
    run.Header();
    if (at) {
      EXPECT_EQ(Mp4MuxerCloseFragmentAt(run.muxer(), 0), 1);
    }
    size_t a = 0;
    const int64_t audioZero = audio.packets[0].dts;
    for (const size_t v : frames) {
      if (v > 0 && v % 25 == 0) {
        EXPECT_EQ(at ? Mp4MuxerCloseFragmentAt(run.muxer(), static_cast<int64_t>(v)) : run.Close(),
                  1);
      }
      while (a < audio.packets.size() &&
             (audio.packets[a].dts - audioZero) * 25 < 48000 * static_cast<int64_t>(v)) {
        const ClipPacket& p = audio.packets[a++];
        const Mp4MuxerPacket packet = {p.data.data(), static_cast<int32_t>(p.data.size()),
                                       p.pts - audioZero, p.dts - audioZero, 1};
        Mp4MuxerWriteAudioPacket(run.muxer(), &packet);
        EXPECT_EQ(Mp4MuxerLastError(run.muxer()), 0) << "audio " << a;
      }
      run.Packet(video.packets[v]);
    }
    run.End();
    infos[at] = ParseMp4(run.bytes());
    ASSERT_EQ(infos[at].error, "");
  }
  const std::vector<Fragment> plain = infos[0].TrackFragments(1),
                              exact = infos[1].TrackFragments(1);
  ASSERT_EQ(exact.size(), 3u);
  ASSERT_EQ(plain.size(), 3u);
  for (size_t f = 0; f + 1 < exact.size(); ++f) {
    const Sample& last = exact[f].samples.back();
    EXPECT_EQ(last.decodeTime + last.duration, exact[f + 1].baseDecodeTime) << f;
  }
  // With plain closes the dropped frame leaves its 40 ms between the second and third.
  const Sample& before = plain[1].samples.back();
  EXPECT_EQ(plain[2].baseDecodeTime - (before.decodeTime + before.duration), 512u);
  const std::vector<Sample> vs = infos[1].TrackSamples(1);
  ASSERT_EQ(vs.size(), frames.size());
  for (size_t i = 0; i < vs.size(); ++i) EXPECT_EQ(vs[i].decodeTime, frames[i] * 512) << i;
  const std::vector<Sample> plainSound = infos[0].TrackSamples(2), sound = infos[1].TrackSamples(2);
  ASSERT_EQ(sound.size(), plainSound.size());
  for (size_t i = 0; i < sound.size(); ++i) {
    EXPECT_EQ(sound[i].decodeTime, plainSound[i].decodeTime) << i;
    EXPECT_EQ(sound[i].duration, plainSound[i].duration) << i;
  }
}

}  // namespace
}  // namespace fragmux_test
