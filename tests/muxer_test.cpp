// The muxer handle: creation, release, callback order and the forwarders.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/bmff.h"
#include "support/clip.h"
#include "support/host.h"

extern "C" {
#include <libavutil/error.h>
}

namespace fragmux_test {
namespace {

TEST(MuxerTest, CreateCallsCreateOnceWithAnEmptySlotAndWritesNothing) {
  const Clip& clip = GetClip("c25");
  MuxRun run(clip);
  ASSERT_NE(run.muxer(), nullptr);
  EXPECT_EQ(run.recorder().createCalls, 1);
  EXPECT_EQ(run.recorder().slotAtCreate, nullptr);
  EXPECT_EQ(run.recorder().releaseCalls, 0);
  EXPECT_TRUE(run.recorder().pieces.empty());
}

TEST(MuxerTest, CreateReturnsWhatItStores) {
  Recorder recorder;
  CustomIoFactory* factory = nullptr;
  CustomIoFactoryCreate(&factory, &Recorder::Create, &Recorder::Release);
  Mp4MuxerParams params = MuxRun::ParamsFor(GetClip("c25"));
  params.ioFactory = factory;
  Recorder::Current() = &recorder;
  Mp4Muxer* muxer = reinterpret_cast<Mp4Muxer*>(0xdead);
  Mp4Muxer* made = Mp4MuxerCreate(&muxer, &params);
  Recorder::Current() = nullptr;
  EXPECT_EQ(made, muxer);
  EXPECT_NE(made, nullptr);
  Mp4MuxerRelease(&muxer);
  EXPECT_EQ(muxer, nullptr);
  CustomIoFactoryRelease(&factory);
}

TEST(MuxerTest, ReleaseHandsBackTheHandleThatReceivedAllOutput) {
  const Clip& clip = GetClip("c25");
  MuxRun run(clip);
  run.MuxClip(clip, 0);
  const size_t delivered = run.bytes().size();
  run.Release();
  const Recorder& r = run.recorder();
  EXPECT_EQ(r.releaseCalls, 1);
  EXPECT_EQ(r.releasedHandle, r.created);
  EXPECT_EQ(r.watchedAtRelease, nullptr);  // the host's variable is null while release runs
  EXPECT_EQ(run.muxer(), nullptr);
  EXPECT_EQ(run.bytes().size(), delivered);
  ASSERT_FALSE(r.writeOpaques.empty());
  for (void* opaque : r.writeOpaques) EXPECT_EQ(opaque, r.created);
  for (int piece : r.pieces) EXPECT_LE(piece, 4096);
  run.Release();  // null variable now: nothing more happens
  EXPECT_EQ(r.releaseCalls, 1);
}

// Release writes nothing, whatever the state: no fragment is closed, no trailer written.
TEST(MuxerTest, ReleaseWritesNothingInAnyState) {
  const Clip& clip = GetClip("c25");
  for (int packets : {-1, 0, 10}) {  // -1: right after creation
    SCOPED_TRACE(packets);
    MuxRun run(clip);
    if (packets >= 0) run.Header();
    for (int i = 0; i < packets; ++i) run.Packet(clip.packets[i]);
    const size_t before = run.bytes().size();
    const size_t pieces = run.recorder().pieces.size();
    run.Release();
    EXPECT_EQ(run.bytes().size(), before);
    EXPECT_EQ(run.recorder().pieces.size(), pieces);
    EXPECT_EQ(run.recorder().releaseCalls, 1);
  }
}

// The init segment is whole when the header call returns, each fragment when its close returns.
TEST(MuxerTest, EachCallDeliversWholeBoxes) {
  const Clip& clip = GetClip("c25");
  MuxRun run(clip);
  run.MuxClip(clip, 0);
  EXPECT_EQ(TopLevelTypes(run.InitSegment()), (std::vector<std::string>{"ftyp", "moov"}));
  const auto segments = run.Segments();
  ASSERT_EQ(segments.size(), 3u);  // 75 frames, a key frame every 25
  EXPECT_EQ(TopLevelTypes(segments[0]), (std::vector<std::string>{"moof", "mdat"}));
  EXPECT_EQ(TopLevelTypes(segments[1]), (std::vector<std::string>{"moof", "mdat"}));
  EXPECT_EQ(TopLevelTypes(segments[2]), (std::vector<std::string>{"moof", "mdat", "mfra"}));
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  ASSERT_EQ(info.fragments.size(), 3u);
  ASSERT_EQ(info.randomAccess.size(), 3u);  // the index points at each fragment's moof
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(info.fragments[i].sequence, i + 1);
    EXPECT_EQ(info.randomAccess[i].moofOffset, info.fragments[i].moofOffset);
    EXPECT_EQ(info.randomAccess[i].time, info.fragments[i].baseDecodeTime);
  }
  EXPECT_TRUE(info.hasMfro);
  EXPECT_EQ(info.moovSampleCount, 0u);
}

TEST(MuxerTest, CloseFragmentPassesTheFlushStatusThrough) {
  const Clip& clip = GetClip("c25");
  MuxRun run(clip);
  run.Header();
  EXPECT_EQ(run.Close(), 1);  // nothing pending
  run.Packet(clip.packets[0]);
  EXPECT_EQ(run.Close(), 1);
  run.recorder().failAfter = static_cast<int64_t>(run.bytes().size()) + 10;
  run.recorder().failCode = AVERROR(ENOSPC);
  run.Packet(clip.packets[1]);
  EXPECT_EQ(run.Close(), AVERROR(ENOSPC));
}

TEST(MuxerTest, NullArgumentsTheInterfaceCanAnswer) {
  Mp4Muxer* muxer = reinterpret_cast<Mp4Muxer*>(0xdead);
  EXPECT_EQ(Mp4MuxerCreate(&muxer, nullptr), nullptr);
  EXPECT_EQ(muxer, nullptr);
  Mp4MuxerParams params = MuxRun::ParamsFor(GetClip("c25"));
  params.ioFactory = nullptr;
  muxer = reinterpret_cast<Mp4Muxer*>(0xdead);
  EXPECT_EQ(Mp4MuxerCreate(&muxer, &params), nullptr);
  EXPECT_EQ(muxer, nullptr);

  testing::internal::CaptureStderr();
  Mp4MuxerWriteHeader(nullptr, &params);
  Mp4MuxerWriteDataPacket(nullptr, nullptr);
  EXPECT_EQ(Mp4MuxerCloseFragment(nullptr), AVERROR(EINVAL));
  Mp4MuxerEndWrite(nullptr);
  Mp4MuxerRelease(&muxer);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A create callback that leaves no handle, or one without a write function (the muxer would
// call the null function with the first byte), fails the creation; a handle it made goes back.
TEST(MuxerTest, ACreateCallbackThatLeavesNoUsableHandleFailsTheCreation) {
  struct Case {
    const char* name;
    bool leavesNull, withoutWrite;
    int releaseCalls;
  };
  const Case cases[] = {{"no handle", true, false, 0}, {"no write function", false, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    recorder.createLeavesNull = c.leavesNull;
    recorder.createWithoutWrite = c.withoutWrite;
    CustomIoFactory* factory = nullptr;
    CustomIoFactoryCreate(&factory, &Recorder::Create, &Recorder::Release);
    Mp4MuxerParams params = MuxRun::ParamsFor(GetClip("c25"));
    params.ioFactory = factory;
    Recorder::Current() = &recorder;
    Mp4Muxer* muxer = reinterpret_cast<Mp4Muxer*>(0xdead);
    EXPECT_EQ(Mp4MuxerCreate(&muxer, &params), nullptr);
    Recorder::Current() = nullptr;
    EXPECT_EQ(muxer, nullptr);
    // The calls a host makes next are harmless on the null handle.
    Mp4MuxerWriteHeader(muxer, &params);
    Mp4MuxerRelease(&muxer);
    EXPECT_EQ(recorder.createCalls, 1);
    EXPECT_EQ(recorder.releaseCalls, c.releaseCalls);
    if (c.releaseCalls) {
      EXPECT_EQ(recorder.releasedHandle, recorder.created);
    }
    CustomIoFactoryRelease(&factory);
  }
}

// Muxers share nothing: 32 at once on 32 threads give the bytes one gives alone.
TEST(MuxerTest, MuxersOnManyThreadsAreIndependent) {
  const Clip& clip = GetClip("c25b");
  MuxRun alone(clip);
  alone.MuxClip(clip, 0);
  ASSERT_EQ(ParseMp4(alone.bytes()).error, "");
  std::vector<std::vector<uint8_t>> outputs(32);
  std::vector<std::thread> threads;
  for (auto& out : outputs) {
    threads.emplace_back([&clip, &out] {
      MuxRun run(clip);
      run.MuxClip(clip, 0);
      out = run.bytes();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : outputs) EXPECT_EQ(out, alone.bytes());
}

// One factory serves muxers on 16 threads at once: its callbacks are the only shared thing, and
// each run still gets its own handle and the bytes one run gives alone.
TEST(MuxerTest, OneFactoryServesMuxersOnManyThreads) {
  const Clip& clip = GetClip("c25b");
  MuxRun alone(clip);
  alone.MuxClip(clip, 0);
  CustomIoFactory* factory = nullptr;
  ASSERT_NE(CustomIoFactoryCreate(&factory, &Recorder::Create, &Recorder::Release), nullptr);
  Mp4MuxerParams params = MuxRun::ParamsFor(clip);
  params.ioFactory = factory;
  std::vector<Recorder> recorders(16);
  std::vector<std::thread> threads;
  for (Recorder& recorder : recorders) {
    threads.emplace_back([&clip, &params, &recorder] {
      Recorder::Current() = &recorder;
      Mp4Muxer* muxer = nullptr;
      Mp4MuxerCreate(&muxer, &params);
      Recorder::Current() = nullptr;
      Mp4MuxerWriteHeader(muxer, &params);
      for (size_t i = 0; i < clip.packets.size(); ++i) {
        const ClipPacket& p = clip.packets[i];
        if (i > 0 && p.key) Mp4MuxerCloseFragment(muxer);
        const Mp4MuxerPacket packet = {p.data.data(), static_cast<int32_t>(p.data.size()), p.pts,
                                       p.dts, p.key ? 1 : 0};
        Mp4MuxerWriteDataPacket(muxer, &packet);
      }
      Mp4MuxerEndWrite(muxer);
      Mp4MuxerRelease(&muxer);
    });
  }
  for (auto& t : threads) t.join();
  for (const Recorder& r : recorders) {
    EXPECT_EQ(r.createCalls, 1);
    EXPECT_EQ(r.releaseCalls, 1);
    EXPECT_EQ(r.releasedHandle, r.created);
    for (void* opaque : r.writeOpaques) ASSERT_EQ(opaque, r.created);
    EXPECT_EQ(r.bytes, alone.bytes());
  }
  CustomIoFactoryRelease(&factory);
}

}  // namespace
}  // namespace fragmux_test
