// Faults of the plain FFmpeg behaviour that the library mends, one group each.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/bmff.h"
#include "support/clip.h"
#include "support/host.h"
#include "support/plain_path.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace fragmux_test {
namespace {

std::vector<uint8_t> DirectOutput(const Clip& clip, int framesPerFragment) {
  const PlainPathResult plain = PlainPathOutput(clip, framesPerFragment);
  EXPECT_TRUE(plain.ok);
  return plain.bytes;
}

// Long fragments: the moof outgrows the host's 4096-byte buffer, yet every box keeps its size.
TEST(LongFragmentTest, ThreeThousandSamplesWithBFramesInOneFragment) {
  const Clip& clip = GetClip("long");
  ASSERT_EQ(clip.packets.size(), 3000u);
  MuxRun run(clip);
  run.MuxClip(clip, static_cast<int>(clip.packets.size()) + 1);
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  ASSERT_EQ(info.fragments.size(), 1u);
  EXPECT_EQ(info.fragments[0].samples.size(), 3000u);
  const auto samples = info.AllSamples();
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i].size, clip.packets[i].data.size()) << i;
    ASSERT_EQ(std::memcmp(run.bytes().data() + samples[i].dataOffset, clip.packets[i].data.data(),
                          samples[i].size),
              0)
        << i;
  }
  EXPECT_EQ(run.InitSegment().size() > 0, true);
  EXPECT_EQ(TopLevelTypes(run.Segments().back()),
            (std::vector<std::string>{"moof", "mdat", "mfra"}));
  for (int piece : run.recorder().pieces) EXPECT_LE(piece, 4096);
  // The plain path writes a moof of size 0 here, which is what this guards against.
  const Mp4Info direct = ParseMp4(DirectOutput(clip, 3001));
  EXPECT_NE(direct.error, "");
}

// Where fragments are short enough for the plain path, the output is byte for byte the same.
TEST(LongFragmentTest, ShortFragmentsMatchThePlainPath) {
  const std::pair<const char*, int> cases[] = {
      {"c25", 0}, {"c25b", 0}, {"c30", 1}, {"c2997", 7}, {"c30b", 25}};
  for (auto [name, every] : cases) {
    const Clip& clip = GetClip(name);
    MuxRun run(clip);
    run.MuxClip(clip, every);
    EXPECT_EQ(run.bytes(), DirectOutput(clip, every)) << name << " every " << every;
  }
}

// The mfra records each moof's true offset in the stream, also after the staging buffer is
// reused.
TEST(LongFragmentTest, IndexOffsetsAreStreamPositions) {
  const Clip& clip = GetClip("long");
  MuxRun run(clip);
  run.MuxClip(clip, 0);
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  ASSERT_EQ(info.randomAccess.size(), info.fragments.size());
  ASSERT_EQ(info.fragments.size(), 12u);
  for (size_t i = 0; i < info.fragments.size(); ++i) {
    EXPECT_EQ(info.randomAccess[i].moofOffset, info.fragments[i].moofOffset);
    EXPECT_EQ(std::string(run.bytes().begin() + info.fragments[i].moofOffset + 4,
                          run.bytes().begin() + info.fragments[i].moofOffset + 8),
              "moof");
  }
}

// Outside the open stream nothing reaches FFmpeg (which would crash there).
TEST(OpenStreamTest, PacketsAndFlushesOutsideTheOpenStreamAreRefused) {
  const Clip& clip = GetClip("c25");
  struct Case {
    const char* name;
    bool header;
    bool end;
    int64_t failTrailerAfter;  // fail the trailer's delivery this many bytes in, or -1
  };
  const Case cases[] = {{"before the header", false, false, -1},
                        {"after the trailer", true, true, -1},
                        {"after a failed trailer", true, true, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MuxRun run(clip);
    testing::internal::CaptureStderr();
    if (c.header) {
      run.Header();
      run.Packet(clip.packets[0]);
    }
    if (c.failTrailerAfter >= 0) {
      run.recorder().failAfter = static_cast<int64_t>(run.bytes().size()) + c.failTrailerAfter;
    }
    if (c.end) run.End();
    const std::string setup = testing::internal::GetCapturedStderr();
    EXPECT_EQ(setup, c.failTrailerAfter >= 0 ? "Writing trailer error" : "");
    const size_t bytes = run.bytes().size();
    testing::internal::CaptureStderr();
    run.Packet(clip.packets[1]);
    EXPECT_EQ(Mp4MuxerCloseFragment(run.muxer()), AVERROR(EINVAL));
    run.End();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Writing video frame error");
    EXPECT_EQ(run.bytes().size(), bytes);
  }
}

// A zero or negative rate would hang the header or garble timestamps: refused up front.
TEST(FrameRateTest, NonPositiveRatesAreRefusedBeforeFFmpeg) {
  const Clip& clip = GetClip("c25");
  struct Case {
    int createNum, createDen, headerNum, headerDen;
  };
  const Case cases[] = {{0, 1, 25, 1}, {25, 0, 25, 1}, {-25, 1, 25, 1}, {25, -1, 25, 1},
                        {25, 1, 0, 1}, {25, 1, 25, 0}, {25, 1, -1, 1},  {0, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.createNum) + "/" + std::to_string(c.createDen) + " then " +
                 std::to_string(c.headerNum) + "/" + std::to_string(c.headerDen));
    Mp4MuxerParams params = MuxRun::ParamsFor(clip);
    params.frameRateNum = c.createNum;
    params.frameRateDen = c.createDen;
    MuxRun run(params);
    ASSERT_NE(run.muxer(), nullptr);
    Mp4MuxerParams header = run.params();
    header.frameRateNum = c.headerNum;
    header.frameRateDen = c.headerDen;
    testing::internal::CaptureStderr();
    Mp4MuxerWriteHeader(run.muxer(), &header);
    run.Packet(clip.packets[0]);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Writing header errorWriting video frame error");
    EXPECT_TRUE(run.bytes().empty());
  }
}

// The write callback's result: as in FFmpeg, any result that is not negative counts as all
// bytes taken, and nothing is passed twice. Hosts written for FFmpeg's callbacks return 0 or
// other counts; the stream is the same for each.
TEST(CallbackResultTest, AnyResultThatIsNotNegativeTakesTheWholePiece) {
  const Clip& clip = GetClip("c25b");
  MuxRun plain(clip);
  plain.MuxClip(clip, 0);
  const std::pair<const char*, std::function<int(int)>> cases[] = {
      {"zero", [](int) { return 0; }},
      {"one byte fewer", [](int size) { return size - 1; }},
      {"one byte", [](int) { return 1; }},
      {"more", [](int size) { return size + 100; }},
      {"INT_MAX", [](int) { return INT32_MAX; }}};
  for (const auto& [name, result] : cases) {
    SCOPED_TRACE(name);
    MuxRun run(clip);
    run.recorder().result = result;
    testing::internal::CaptureStderr();
    run.MuxClip(clip, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(run.bytes(), plain.bytes());
    EXPECT_EQ(run.recorder().pieces, plain.recorder().pieces);
  }
}

// FFmpeg's mp4 muxer refuses a width or height outside 1..65535 at every attempt, so "a refusal
// may be retried" could not help: such sizes are refused up front, before FFmpeg (which logs
// "dimensions not set" or "too large"), and again at a retry. The edges are accepted.
TEST(PictureSizeTest, SizesFFmpegAlwaysRefusesAreRefusedBeforeFFmpeg) {
  const Clip& clip = GetClip("c25");
  struct Case {
    int32_t width, height;
    bool accepted;
  };
  const Case cases[] = {{0, 240, false},       {320, 0, false},         {-320, 240, false},
                        {320, -1, false},      {65536, 240, false},     {320, 65536, false},
                        {INT32_MAX, 1, false}, {INT32_MIN, 240, false}, {1, 1, true},
                        {65535, 65535, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Mp4MuxerParams params = MuxRun::ParamsFor(clip);
    params.width = c.width;
    params.height = c.height;
    MuxRun run(params);
    ASSERT_NE(run.muxer(), nullptr);
    testing::internal::CaptureStderr();
    run.Header();
    run.Header();  // a retry, or nothing once written
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.accepted ? "" : "Writing header errorWriting header error");
    EXPECT_EQ(run.bytes().empty(), !c.accepted);
    if (c.accepted) {
      const Mp4Info info = ParseMp4(run.bytes());
      EXPECT_EQ(info.error, "");
      EXPECT_EQ(info.width, c.width);
      EXPECT_EQ(info.height, c.height);
    }
  }
}

// A failed delivery of the init segment or the index is a failure, not a success.
TEST(DeliveryFailureTest, HeaderFailsWhenTheCallbackFailsAndIsNotRetried) {
  const Clip& clip = GetClip("c25");
  for (int64_t failAfter : {0, 8, 40, 300}) {  // in the ftyp, then in the moov
    SCOPED_TRACE(failAfter);
    MuxRun run(clip);
    run.recorder().failAfter = failAfter;
    testing::internal::CaptureStderr();
    run.Header();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Writing header error");
    run.recorder().failAfter = -1;
    const size_t pieces = run.recorder().pieces.size();
    testing::internal::CaptureStderr();
    run.Header();  // FFmpeg's header step ran once; it is not run again
    run.Packet(clip.packets[0]);
    EXPECT_EQ(Mp4MuxerCloseFragment(run.muxer()), AVERROR(EINVAL));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Writing header errorWriting video frame error");
    EXPECT_EQ(run.recorder().pieces.size(), pieces);
  }
}

TEST(DeliveryFailureTest, FailuresInFragmentsAndTrailerAreReported) {
  const Clip& clip = GetClip("c25");
  MuxRun probe(clip);
  probe.MuxClip(clip, 25);
  const auto segments = probe.Segments();
  const size_t init = probe.initEnd();
  const size_t trailerStart = probe.bytes().size() - segments.back().size();
  struct Case {
    const char* where;
    int64_t failAfter;
    int closeFailures;   // closes that report a negative status
    int packetMessages;  // packets refused after the failure
  };
  const Case cases[] = {
      {"first fragment", static_cast<int64_t>(init) + 100, 2, 50},
      {"trailer", static_cast<int64_t>(trailerStart) + 20, 0, 0},
      {"index", static_cast<int64_t>(probe.bytes().size()) - 4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    MuxRun run(clip);
    run.recorder().failAfter = c.failAfter;
    testing::internal::CaptureStderr();
    run.Header();
    int closeFailures = 0;
    for (size_t i = 0; i < clip.packets.size(); ++i) {
      if (i > 0 && i % 25 == 0) closeFailures += run.Close() < 0;
      run.Packet(clip.packets[i]);
    }
    run.End();
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(closeFailures, c.closeFailures);
    // The error is sticky: every packet after the failed delivery reports it too.
    std::string expected;
    for (int i = 0; i < c.packetMessages; ++i) expected += "Writing video frame error";
    EXPECT_EQ(messages, expected + "Writing trailer error");
    EXPECT_LE(run.bytes().size(), static_cast<size_t>(c.failAfter));
  }
}

// The host's codec configuration is copied: freeing or changing it after creation is harmless.
TEST(ExtradataTest, HostBytesAreCopiedAtCreation) {
  const Clip& clip = GetClip("c25");
  std::vector<uint8_t>* host = new std::vector<uint8_t>(clip.extradata);
  Mp4MuxerParams params = MuxRun::ParamsFor(clip);
  params.extradata = host->data();
  MuxRun run(params);
  std::fill(host->begin(), host->end(), 0xff);
  delete host;
  run.MuxClip(clip, 0);
  run.Release();
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  EXPECT_EQ(info.avcC, clip.extradata);
}

// The framing of the codec configuration is checked at the header: FFmpeg takes anything and
// writes a stream no decoder can read (an empty or broken avcC, or, for bytes that are neither
// avcC nor start codes, packets rewritten as if they were Annex B).
TEST(ExtradataTest, UnusableCodecConfigurationIsRefusedAtTheHeader) {
  const Clip& clip = GetClip("c25");
  const Clip& annexB = GetClip("annexb");
  const std::vector<uint8_t>& avcC = clip.extradata;
  // Where the clip's avcC (one SPS, one PPS, then High-profile fields) ends its PPS.
  ASSERT_EQ(avcC[5] & 0x1f, 1);
  const size_t ppsCount = 8 + (avcC[6] << 8 | avcC[7]);
  ASSERT_EQ(avcC[ppsCount], 1);
  const size_t ppsEnd = ppsCount + 3 + (avcC[ppsCount + 1] << 8 | avcC[ppsCount + 2]);
  ASSERT_LT(ppsEnd, avcC.size());
  auto cut = [](const std::vector<uint8_t>& v, size_t n) {
    return std::vector<uint8_t>(v.begin(), v.begin() + n);
  };
  // The clip's SPS and PPS as Annex B, from the avcC.
  std::vector<uint8_t> sps(avcC.begin() + 8, avcC.begin() + ppsCount);
  std::vector<uint8_t> pps(avcC.begin() + ppsCount + 3, avcC.begin() + ppsEnd);
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const std::vector<uint8_t> four = {0, 0, 0, 1}, three = {0, 0, 1};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool pointer;  // false: a null pointer with `size`
    int32_t size;  // used when bytes is empty
    bool accepted;
  };
  const Case cases[] = {
      {"the clip's avcC", avcC, true, 0, true},
      {"avcC ending right after its PPS", cut(avcC, ppsEnd), true, 0, true},
      {"avcC cut inside its PPS", cut(avcC, ppsEnd - 1), true, 0, false},
      {"avcC cut inside its SPS", cut(avcC, 12), true, 0, false},
      {"avcC cut before its PPS count", cut(avcC, ppsCount), true, 0, false},
      {"avcC cut to 6 bytes", cut(avcC, 6), true, 0, false},
      {"one byte 01", {1}, true, 0, false},
      {"one byte 00", {0}, true, 0, false},
      {"the Annex B clip's configuration", annexB.extradata, true, 0, true},
      {"Annex B with 3-byte start codes", join({three, sps, three, pps}), true, 0, true},
      {"Annex B with 4-byte start codes", join({four, sps, four, pps}), true, 0, true},
      {"SPS and PPS without start codes", join({sps, pps}), true, 0, false},
      {"Annex B without a PPS", join({four, sps}), true, 0, false},
      {"Annex B without an SPS", join({four, pps}), true, 0, false},
      {"Annex B after a leading byte", join({{9}, four, sps, four, pps}), true, 0, false},
      {"empty", {}, true, 0, false},
      {"null and empty", {}, false, 0, false},
      {"negative size", {}, true, -1, false},
      {"null with a size", {}, false, 10, false},
      {"null with a negative size", {}, false, -5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mp4MuxerParams params = MuxRun::ParamsFor(clip);
    params.extradata = c.pointer ? (c.bytes.empty() ? avcC.data() : c.bytes.data()) : nullptr;
    params.extradataSize = c.bytes.empty() ? c.size : static_cast<int32_t>(c.bytes.size());
    MuxRun run(params);
    ASSERT_NE(run.muxer(), nullptr);
    testing::internal::CaptureStderr();
    run.Header();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.accepted ? "" : "Writing header error");
    if (!c.accepted) {
      EXPECT_TRUE(run.bytes().empty());
      continue;
    }
    const Mp4Info info = ParseMp4(run.bytes());
    ASSERT_EQ(info.error, "");
    ASSERT_FALSE(info.avcC.empty());
    EXPECT_EQ(info.avcC[0], 1);
  }
}

// The header reads only the frame rate of its record.
TEST(HeaderRecordTest, OnlyTheFrameRateOfTheHeaderRecordMatters) {
  const Clip& clip = GetClip("c25b");
  MuxRun plain(clip);
  plain.MuxClip(clip, 0);
  MuxRun sparse(clip);
  static const Mp4MuxerParams kHeaderOnly = {nullptr, nullptr, 0, 0, 25, 1, 0, 0};  // read-only
  Mp4MuxerWriteHeader(sparse.muxer(), &kHeaderOnly);
  for (size_t i = 0; i < clip.packets.size(); ++i) {
    if (i > 0 && clip.packets[i].key) sparse.Close();
    sparse.Packet(clip.packets[i]);
  }
  sparse.End();
  EXPECT_EQ(sparse.bytes(), plain.bytes());
}

// A packet record in read-only memory, refilled nowhere: the library only reads records.
TEST(HeaderRecordTest, RecordsInReadOnlyMemoryWork) {
  static const uint8_t kPayload[] = {0, 0, 0, 2, 0x09, 0xf0};  // an access unit delimiter
  static const Mp4MuxerPacket kPacket = {kPayload, sizeof kPayload, 0, 0, 1};
  MuxRun run(GetClip("c25"));
  run.Header();
  Mp4MuxerWriteDataPacket(run.muxer(), &kPacket);
  EXPECT_EQ(run.Close(), 1);
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  EXPECT_EQ(info.AllSamples().size(), 1u);
}

TEST(PacketArgumentTest, UnusablePacketsAreRefused) {
  const Clip& clip = GetClip("c25");
  MuxRun run(clip);
  run.Header();
  const uint8_t byte = 0;
  const Mp4MuxerPacket cases[] = {{&byte, -1, 0, 0, 1}, {nullptr, 10, 0, 0, 1}};
  testing::internal::CaptureStderr();
  Mp4MuxerWriteDataPacket(run.muxer(), nullptr);
  for (const Mp4MuxerPacket& p : cases) Mp4MuxerWriteDataPacket(run.muxer(), &p);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Writing video frame errorWriting video frame errorWriting video frame error");
  // The stream is still good.
  run.Packet(clip.packets[0]);
  EXPECT_EQ(run.Close(), 1);
  EXPECT_EQ(ParseMp4(run.bytes()).AllSamples().size(), 1u);
}

// Out of memory anywhere in creation yields a null handle and leaks nothing (the memory
// checks run this under valgrind).
TEST(AllocationTest, CreationUnderAnyAllocationLimitFailsCleanly) {
  const Clip& clip = GetClip("c25");
  int failures = 0, successes = 0;
  for (size_t limit : {0, 64, 256, 1024, 2048, 4096, 4200, 8192, 20000, 40000, 70000, 140000}) {
    Recorder recorder;
    CustomIoFactory* factory = nullptr;
    CustomIoFactoryCreate(&factory, &Recorder::Create, &Recorder::Release);
    Mp4MuxerParams params = MuxRun::ParamsFor(clip);
    params.ioFactory = factory;
    Recorder::Current() = &recorder;
    av_max_alloc(limit);
    Mp4Muxer* muxer = nullptr;
    Mp4Muxer* made = Mp4MuxerCreate(&muxer, &params);
    av_max_alloc(INT32_MAX);
    Recorder::Current() = nullptr;
    EXPECT_EQ(made, muxer);
    if (made) {
      successes++;
      Mp4MuxerWriteHeader(muxer, &params);
      Mp4MuxerEndWrite(muxer);
    } else {
      failures++;
      EXPECT_EQ(recorder.createCalls, recorder.releaseCalls);  // a made handle went back
    }
    Mp4MuxerRelease(&muxer);
    EXPECT_EQ(recorder.createCalls, recorder.releaseCalls);
    CustomIoFactoryRelease(&factory);
  }
  EXPECT_GT(failures, 0);
  EXPECT_GT(successes, 0);
}

// The edges of the timestamp rules, at 12800 frames per second (one frame is one tick), all in
// one fragment. FFmpeg refuses a step of INT_MAX ticks or more between decoding times: it logs
// "out of range", moves this and every later dts to one tick after the previous one and drops
// their pts, and nothing reports it. A pts lies at most INT_MAX ticks after its dts. Refused
// packets leave the stream as it was: later packets keep their times.
TEST(TimestampRuleTest, TheEdgesOfTheStepAndOffsetRules) {
  const Clip& clip = GetClip("c25");
  constexpr int64_t kMax = INT32_MAX;  // 2^31 - 1
  struct Step {
    int64_t pts, dts;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a step of 2^31 - 2", {{0, 0, true}, {kMax - 1, kMax - 1, true}, {kMax, kMax, true}}},
      {"a step of 2^31 - 1",
       {{0, 0, true}, {kMax, kMax, false}, {kMax + 1, kMax + 1, false}, {7, 2, true}}},
      {"a step of 2^31 - 1 after a first step",
       {{0, 0, true}, {5, 5, true}, {5 + kMax, 5 + kMax, false}, {9, 6, true}}},
      {"a pts 2^31 - 1 after its dts", {{0, 0, true}, {1 + kMax, 1, true}, {4, 2, true}}},
      {"a pts 2^31 after its dts", {{0, 0, true}, {2 + kMax, 1, false}, {4, 2, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mp4MuxerParams params = MuxRun::ParamsFor(clip);
    params.frameRateNum = 12800;
    params.frameRateDen = 1;
    MuxRun run(params);
    run.Header();
    const std::vector<uint8_t>& data = clip.packets[0].data;
    std::string expected;
    std::vector<Step> kept;
    testing::internal::CaptureStderr();
    for (const Step& step : c.steps) {
      const Mp4MuxerPacket p = {data.data(), static_cast<int32_t>(data.size()), step.pts, step.dts,
                                1};
      Mp4MuxerWriteDataPacket(run.muxer(), &p);
      if (!step.accepted) expected += "Writing video frame error";
      if (step.accepted) kept.push_back(step);
    }
    EXPECT_EQ(run.Close(), 1);
    run.End();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    const Mp4Info info = ParseMp4(run.bytes());
    EXPECT_EQ(info.error, "");
    const std::vector<Sample> samples = info.AllSamples();
    EXPECT_EQ(samples.size(), kept.size());
    for (size_t i = 0; i < kept.size() && i < samples.size(); ++i) {
      EXPECT_EQ(samples[i].decodeTime, static_cast<uint64_t>(kept[i].dts)) << i;
      EXPECT_EQ(samples[i].compositionOffset, kept[i].pts - kept[i].dts) << i;
    }
  }
}

// While a call on a muxer runs, the host's write callback may call in; calls on that muxer are
// refused then: a close or a parameter returns AVERROR(EINVAL), a header, packet or trailer
// prints its message, and a release does nothing (the handle stays valid, to be released after
// the call). The call in progress goes on as if nothing happened: the stream is byte for byte
// the run without the nested call. Other muxers work from inside the callback as anywhere.
TEST(ReentryTest, CallsOnTheSameMuxerFromInsideItsCallbackAreRefused) {
  const Clip& clip = GetClip("c25");
  MuxRun plain(clip);
  plain.MuxClip(clip, 25);
  enum class Outer { kHeader, kClose, kEnd };
  enum class Inner { kHeader, kPacket, kClose, kEnd, kRelease, kParameter, kOtherMuxer };
  struct InnerCase {
    Inner inner;
    const char* name;
    const char* message;  // what the nested call prints
  };
  const InnerCase inners[] = {
      {Inner::kHeader, "header", "Writing header error"},
      {Inner::kPacket, "packet", "Writing video frame error"},
      {Inner::kClose, "close", ""},
      {Inner::kEnd, "trailer", "Writing trailer error"},
      {Inner::kRelease, "release", ""},
      {Inner::kParameter, "parameter", ""},
      {Inner::kOtherMuxer, "a whole run on another muxer", ""},
  };
  const std::pair<Outer, const char*> outers[] = {
      {Outer::kHeader, "header"}, {Outer::kClose, "close"}, {Outer::kEnd, "trailer"}};
  for (const auto& [outer, outerName] : outers) {
    for (const InnerCase& c : inners) {
      SCOPED_TRACE(std::string(c.name) + " inside the " + outerName);
      MuxRun run(clip);
      bool ran = false;
      run.recorder().inWrite = nullptr;
      auto nested = [&] {
        ran = true;
        Mp4Muxer* muxer = run.muxer();
        const ClipPacket& p = clip.packets[0];
        const Mp4MuxerPacket packet = {p.data.data(), static_cast<int32_t>(p.data.size()), 1000,
                                       1000, 1};
        switch (c.inner) {
          case Inner::kHeader:
            Mp4MuxerWriteHeader(muxer, &run.params());
            break;
          case Inner::kPacket:
            Mp4MuxerWriteDataPacket(muxer, &packet);
            break;
          case Inner::kClose:
            EXPECT_EQ(Mp4MuxerCloseFragment(muxer), AVERROR(EINVAL));
            break;
          case Inner::kEnd:
            Mp4MuxerEndWrite(muxer);
            break;
          case Inner::kRelease:
            Mp4MuxerRelease(&muxer);
            EXPECT_EQ(muxer, run.muxer());  // not released: the variable keeps the handle
            break;
          case Inner::kParameter:
            EXPECT_EQ(Mp4MuxerSetParameter(muxer, FRAGMUX_PARAM_INDEX, 1), AVERROR(EINVAL));
            break;
          case Inner::kOtherMuxer: {
            MuxRun other(clip);
            other.MuxClip(clip, 25);
            EXPECT_EQ(other.bytes(), plain.bytes());
            break;
          }
        }
      };
      testing::internal::CaptureStderr();
      if (outer == Outer::kHeader) run.recorder().inWrite = nested;
      run.Header();
      for (size_t i = 0; i < clip.packets.size(); ++i) {
        if (i > 0 && i % 25 == 0) {
          if (outer == Outer::kClose && i == 25) run.recorder().inWrite = nested;
          EXPECT_EQ(run.Close(), 1);
        }
        run.Packet(clip.packets[i]);
      }
      if (outer == Outer::kEnd) run.recorder().inWrite = nested;
      run.End();
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
      EXPECT_TRUE(ran);
      EXPECT_EQ(run.bytes(), plain.bytes());
      run.Release();
      EXPECT_EQ(run.recorder().releaseCalls, 1);
    }
  }
}

// Annex B configuration with Annex B packets: the muxer writes avcC and length prefixes.
TEST(AnnexBTest, AnnexBInputBecomesLengthPrefixedOutput) {
  const Clip& clip = GetClip("annexb");
  ASSERT_FALSE(clip.extradata.empty());
  ASSERT_NE(clip.extradata[0], 1);  // start codes, not avcC
  MuxRun run(clip);
  run.MuxClip(clip, 0);
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  ASSERT_FALSE(info.avcC.empty());
  EXPECT_EQ(info.avcC[0], 1);
  const auto samples = info.AllSamples();
  ASSERT_EQ(samples.size(), clip.packets.size());
  for (const Sample& s : samples) {
    // Each sample is a run of 4-byte big-endian lengths that tiles it exactly.
    uint64_t pos = s.dataOffset, end = s.dataOffset + s.size;
    while (pos + 4 <= end) {
      const uint32_t n = (run.bytes()[pos] << 24) | (run.bytes()[pos + 1] << 16) |
                         (run.bytes()[pos + 2] << 8) | run.bytes()[pos + 3];
      pos += 4 + n;
    }
    EXPECT_EQ(pos, end);
  }
}

}  // namespace
}  // namespace fragmux_test
