// The packet call's checks where FFmpeg would take a packet and then abort, rewrite or lose
// frames: the step rule with signed composition offsets, timestamps far apart, the packet's
// framing, a packet FFmpeg refused; and the close's code once the write callback failed.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "support/bmff.h"
#include "support/clip.h"
#include "support/host.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace fragmux_test {
namespace {

constexpr char kPacketError[] = "Writing video frame error";
constexpr int64_t kMax = INT_MAX;  // 2^31 - 1

// The library's own messages in what was captured, without FFmpeg's log lines.
std::string PacketMessages(const std::string& captured) {
  std::string seen;
  for (size_t at = 0; (at = captured.find(kPacketError, at)) != std::string::npos;
       at += sizeof kPacketError - 1) {
    seen += kPacketError;
  }
  return seen;
}

struct Step {
  int64_t pts, dts;  // ticks of the timescale; INT64_MIN for a close
  bool accepted;
};
constexpr int64_t kClose = INT64_MIN;

// Runs the steps on one clip frame each, then checks what was refused and that every frame
// taken keeps its distance in decoding and presentation time to the first one taken.
void RunSteps(int64_t timescale, int zeroStart, const std::vector<Step>& steps,
              int64_t startOffset = 0) {
  const Clip& clip = GetClip("c25");
  MuxRun run(clip);
  ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_TIMESCALE, timescale), 0);
  ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_ZERO_START, zeroStart), 0);
  ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_START_OFFSET, startOffset), 0);
  run.Header();
  std::string expected;
  std::vector<Step> kept;
  testing::internal::CaptureStderr();
  for (const Step& step : steps) {
    if (step.dts == kClose) {
      EXPECT_EQ(run.Close(), 1);
      continue;
    }
    ClipPacket p = clip.packets[0];
    p.pts = step.pts;
    p.dts = step.dts;
    run.Packet(p);
    if (step.accepted) kept.push_back(step);
    if (!step.accepted) expected += kPacketError;
  }
  EXPECT_EQ(run.Close(), 1);
  run.End();
  EXPECT_EQ(PacketMessages(testing::internal::GetCapturedStderr()), expected);
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  const std::vector<Sample> samples = info.AllSamples();
  ASSERT_EQ(samples.size(), kept.size());
  const auto shown = [&](size_t i) {
    return static_cast<int64_t>(samples[i].decodeTime) + samples[i].compositionOffset;
  };
  for (size_t i = 1; i < kept.size(); ++i) {
    EXPECT_EQ(static_cast<int64_t>(samples[i].decodeTime - samples[0].decodeTime),
              kept[i].dts - kept[0].dts)
        << i;
    EXPECT_EQ(shown(i) - shown(0), kept[i].pts - kept[0].pts) << i;
  }
}

// With FRAGMUX_PARAM_ZERO_START 1, FFmpeg adds the first packet's pts - dts to each later dts of
// a fragment and checks the step once more: a step that reaches 2^31 - 1 ticks with it aborted
// the process (an offset of 2 or more) or moved the frames by hours and dropped their pts (an
// offset of 1). Such steps are refused inside a fragment; across a close FFmpeg adds nothing.
// The same holds on the timeline the writer shifts itself (a start offset).
TEST(ZeroStartStepTest, TheStepRuleCountsTheFirstCompositionOffset) {
  constexpr int64_t kNs = 1000000000;
  constexpr int64_t kOffset = 66666666;  // two frames at 30 fps, in nanoseconds
  struct Case {
    const char* name;
    int zeroStart;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the longest step after an offset",
       1,
       {{kOffset, 0, true}, {kMax - 1, kMax - 1 - kOffset, true}}},
      {"one tick longer",
       1,
       {{kOffset, 0, true}, {kMax, kMax - kOffset, false}, {kOffset + 1000, 1000, true}}},
      {"a pause of 2.1 s",
       1,
       {{kOffset, 0, true},
        {kOffset + 2100000000, 2100000000, false},
        {kOffset + 1000, 1000, true}}},
      {"a pause of 2.1 s after other frames",
       1,
       {{kOffset, 0, true},
        {kOffset + 1000, 1000, true},
        {kOffset + 2100001000, 2100001000, false},
        {kOffset + 2000, 2000, true}}},
      {"a pause of 2.1 s across a close",
       1,
       {{kOffset, 0, true},
        {0, kClose, true},
        {kOffset + 2100000000, 2100000000, true},
        {kOffset + 2100001000, 2100001000, true}}},
      {"an offset of 1 tick",
       1,
       {{1, 0, true}, {kMax - 1, kMax - 1, false}, {kMax - 1, kMax - 2, true}}},
      {"no offset", 1, {{0, 0, true}, {kMax - 1, kMax - 1, true}}},
      {"a later offset does not count",
       1,
       {{0, 0, true}, {kOffset + 1000, 1000, true}, {kMax + 998, kMax + 998, true}}},
      {"without zero start", 0, {{kOffset, 0, true}, {kOffset + kMax - 1, kMax - 1, true}}},
  };
  for (int64_t startOffset : {0, 1000}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", start offset " + std::to_string(startOffset));
      RunSteps(kNs, c.zeroStart, c.steps, startOffset);
    }
  }
}

// Timestamps within +-2^62 whose difference does not fit in 64 bits: the checks overflowed
// (UBSan), and in the plain build a step of 2^63 ticks was taken and rewritten by FFmpeg. They
// are refused; the stream goes on from the packet before.
TEST(FarTimestampsTest, DifferencesBeyond64BitsAreRefused) {
  constexpr int64_t kFar = int64_t{1} << 62;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"pts 2^63 after its dts", {{kFar, -kFar, false}, {5, 0, true}, {8, 3, true}}},
      {"a step of 2^63", {{-kFar, -kFar, true}, {kFar, kFar, false}, {1 - kFar, 1 - kFar, true}}},
      {"pts 2^63 after its dts, after a packet",
       {{-kFar, -kFar, true}, {kFar, 1 - kFar, false}, {2 - kFar, 1 - kFar, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSteps(1000, 0, c.steps);
  }
}

std::vector<uint8_t> LengthPrefixed(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<uint8_t> out;
  for (const auto& unit : units) {
    const uint32_t n = static_cast<uint32_t>(unit.size());
    out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// A packet must be framed as the codec configuration is: with avcC (or hvcC), NAL units whose
// length prefixes tile it exactly; with Annex B, a start code and at least one byte after it.
// FFmpeg took anything: Annex B packets without a start code became empty samples (thousands of
// them broke the stream), and packets in the other form gave output decoders cannot read. A refused
// packet changes nothing: the frames around it come out as without it.
TEST(PacketFramingTest, PacketsMustBeFramedAsTheConfiguration) {
  const std::vector<uint8_t> slice = {0x65, 0x88, 0x84, 0x00, 0x33};
  const std::vector<uint8_t> sei = {0x06, 0x05, 0x01, 0x80};
  std::vector<uint8_t> annexB = {0, 0, 0, 1};
  annexB.insert(annexB.end(), slice.begin(), slice.end());
  std::vector<uint8_t> shortAnnexB = {0, 0, 1};
  shortAnnexB.insert(shortAnnexB.end(), slice.begin(), slice.end());
  const std::vector<uint8_t> tiled = LengthPrefixed({sei, slice});
  std::vector<uint8_t> trailing = tiled;
  trailing.push_back(0);
  std::vector<uint8_t> overlong = tiled;
  overlong.pop_back();
  struct Case {
    const char* name;
    const char* clip;  // c25: avcC configuration; annexb: Annex B; hevc: hvcC
    std::vector<uint8_t> packet;
    bool accepted;
  };
  const Case cases[] = {
      {"NAL units that tile the packet", "c25", tiled, true},
      {"an empty NAL unit among them", "c25", LengthPrefixed({sei, {}, slice}), true},
      {"a byte after the last NAL unit", "c25", trailing, false},
      {"a length past the end", "c25", overlong, false},
      {"a length prefix cut short", "c25", {0, 0, 0}, false},
      {"an Annex B packet", "c25", annexB, false},
      {"a 4-byte start code", "annexb", annexB, true},
      {"a 3-byte start code", "annexb", shortAnnexB, true},
      {"a start code alone", "annexb", {0, 0, 0, 1}, false},
      {"a 3-byte start code alone", "annexb", {0, 0, 1}, false},
      {"no start code", "annexb", slice, false},
      {"a length-prefixed packet", "annexb", tiled, false},
      {"HEVC: NAL units that tile the packet", "hevc", tiled, true},
      {"HEVC: an Annex B packet", "hevc", annexB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clip& clip = GetClip(c.clip);
    MuxRun run(clip);
    if (c.clip[0] == 'h') {
      ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_VIDEO_CODEC, 173), 0);
    }
    run.Header();
    testing::internal::CaptureStderr();
    ClipPacket first = clip.packets[0];
    first.pts = first.dts = 0;
    run.Packet(first);
    const Mp4MuxerPacket p = {c.packet.data(), static_cast<int32_t>(c.packet.size()), 1, 1, 0};
    Mp4MuxerWriteDataPacket(run.muxer(), &p);
    ClipPacket next = clip.packets[2];
    next.pts = next.dts = 2;
    run.Packet(next);
    EXPECT_EQ(run.Close(), 1);
    run.End();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.accepted ? "" : kPacketError);
    const Mp4Info info = ParseMp4(run.bytes());
    ASSERT_EQ(info.error, "");
    const std::vector<Sample> samples = info.AllSamples();
    ASSERT_EQ(samples.size(), c.accepted ? 3u : 2u);
    for (const Sample& s : samples) EXPECT_GT(s.size, 0u);
    EXPECT_EQ(samples.back().decodeTime, 2u * 12800 * clip.fpsDen / clip.fpsNum);
  }
}

// FFmpeg refuses a fragment's first packet when its allocation fails. The rules' previous
// packet is then still the one before: the next packet starts its fragment at its own time,
// where the gap rule took it for continuous and showed it a period early (tfdt 1024 instead of
// 1536). FFmpeg's own layer keeps the refused dts, so the same packet sent again is refused by
// FFmpeg; after the stream's first packet at dts 0, which that layer lets through, it is taken.
TEST(RefusedPacketTest, APacketFFmpegRefusedIsNotThePreviousOne) {
  const Clip& clip = GetClip("c25");
  struct Case {
    const char* name;
    int64_t refused;      // the frame sent under the allocation limit
    bool resend;          // sent again without the limit
    bool resendAccepted;  // ... and taken
  };
  const Case cases[] = {
      {"a fragment's first packet", 2, false, false},
      {"a fragment's first packet, sent again", 2, true, false},
      {"the stream's first packet, sent again", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MuxRun run(clip);
    run.Header();
    std::vector<int64_t> frames;  // the frames taken
    const auto send = [&](int64_t frame) {
      ClipPacket p = clip.packets[frame];
      p.pts = p.dts = frame;
      run.Packet(p);
    };
    if (c.refused != 0) {
      send(0);
      send(1);
      EXPECT_EQ(run.Close(), 1);
      frames = {0, 1};
    }
    testing::internal::CaptureStderr();
    av_max_alloc(0);
    send(c.refused);
    av_max_alloc(INT_MAX);
    std::string expected = kPacketError;
    if (c.resend) {
      send(c.refused);
      if (c.resendAccepted) frames.push_back(c.refused);
      if (!c.resendAccepted) expected += kPacketError;
    }
    if (c.refused == 0) {
      send(1);
      EXPECT_EQ(run.Close(), 1);
      frames.push_back(1);
    }
    send(3);
    send(4);
    frames.insert(frames.end(), {3, 4});
    EXPECT_EQ(run.Close(), 1);
    run.End();
    EXPECT_EQ(PacketMessages(testing::internal::GetCapturedStderr()), expected);
    const Mp4Info info = ParseMp4(run.bytes());
    ASSERT_EQ(info.error, "");
    ASSERT_EQ(info.fragments.size(), 2u);
    EXPECT_EQ(info.fragments[1].baseDecodeTime, 3u * 512);  // frame 3, after the gap
    const std::vector<Sample> samples = info.AllSamples();
    ASSERT_EQ(samples.size(), frames.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      EXPECT_EQ(samples[i].decodeTime, static_cast<uint64_t>((frames[i] - frames[0]) * 512)) << i;
    }
  }
}

// A write callback that fails with AVERROR(ENOMEM) made every close return AVERROR(ENOMEM), the
// code of a close to try again: a host following the header retried forever. A broken stream
// never returns it: that failure comes back as AVERROR(EIO); the callback's other codes come
// back as they are, at every close from the failing one on.
TEST(CallbackFailureCodeTest, ABrokenStreamNeverReturnsTheRetryCode) {
  const Clip& clip = GetClip("c25");
  const struct {
    int callbackCode;
    int closeCode;
  } cases[] = {{AVERROR(ENOMEM), AVERROR(EIO)},
               {AVERROR(ENOSPC), AVERROR(ENOSPC)},
               {AVERROR(EIO), AVERROR(EIO)},
               {-1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callbackCode);
    MuxRun run(clip);
    run.Header();
    run.recorder().failAfter = static_cast<int64_t>(run.bytes().size()) + 100;
    run.recorder().failCode = c.callbackCode;
    testing::internal::CaptureStderr();
    std::vector<int> closes;
    for (int i = 0; i < 9; ++i) {
      if (i % 3 == 0 && i > 0) closes.push_back(run.Close());
      run.Packet(clip.packets[i]);
    }
    closes.push_back(run.Close());
    const int closeError = Mp4MuxerLastError(run.muxer());
    run.Packet(clip.packets[9]);
    const int packetError = Mp4MuxerLastError(run.muxer());
    run.End();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(closes, (std::vector<int>{c.closeCode, c.closeCode, c.closeCode}));
    EXPECT_EQ(closeError, c.closeCode);
    EXPECT_EQ(packetError, c.closeCode);  // every call that fails because of it
  }
}

}  // namespace
}  // namespace fragmux_test
