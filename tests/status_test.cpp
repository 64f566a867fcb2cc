// What a call came to, for hosts that cannot read standard error: Mp4MuxerLastError(), the
// messages switch, the run-time version and the handle's user value.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "support/clip.h"
#include "support/host.h"

extern "C" {
#include <libavutil/error.h>
}

namespace fragmux_test {
namespace {

// These are compared with everything captured from stderr, so a repeated message or an added line
// break would fail the case.
constexpr char kHeaderError[] = "Writing header error";
constexpr char kPacketError[] = "Writing video frame error";
constexpr char kTrailerError[] = "Writing trailer error";
// Differs from 0 and from AVERROR(EINVAL), so a case expecting it shows that the callback's own
// code came through unchanged.
constexpr int kCallbackCode = -1234;

// Replaces the clip's timing with the given dts. The result points into p.data, so the clip packet
// must outlive it.
Mp4MuxerPacket PacketAt(const ClipPacket& p, int64_t dts) {
  return {p.data.data(), static_cast<int32_t>(p.data.size()), dts, dts, p.key ? 1 : 0};
}

// One case: calls made first (their output is not looked at), then the call under test, what
// Mp4MuxerLastError() then gives and what the call printed.
struct StatusCase {
  // Also becomes the generated test's name, and the test body compares it with "a call on another
  // muxer"; rename that case in both places.
  const char* name;
  std::function<void(MuxRun&, const Clip&)> before;
  std::function<void(MuxRun&, const Clip&)> call;
  // Expected from the run's own muxer, even when the call under test used a different one.
  int code;
  // Empty also for failures that print nothing, such as a refused close or parameter.
  const char* message;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

void Nothing(MuxRun&, const Clip&) {}
void Header(MuxRun& run, const Clip&) { run.Header(); }
void HeaderAndFrame(MuxRun& run, const Clip& clip) {
  run.Header();
  run.Packet(clip.packets[0]);
}
// Calls the API directly and drops the return value, since the cases look at Mp4MuxerLastError().
// After HeaderAndFrame, dts 1 must be accepted and dts 0 refused, so these cases rely on the
// clip's first dts being 0.
void Packet(MuxRun& run, const Clip& clip) {
  const Mp4MuxerPacket p = PacketAt(clip.packets[1], 1);
  Mp4MuxerWriteDataPacket(run.muxer(), &p);
}
void Close(MuxRun& run, const Clip&) { Mp4MuxerCloseFragment(run.muxer()); }
void End(MuxRun& run, const Clip&) { Mp4MuxerEndWrite(run.muxer()); }
// The callback fails from the next piece on.
void FailingCallback(MuxRun& run, const Clip& clip) {
  // The limit is set to the bytes already delivered, so the header stays accepted and the frame
  // stays pending. The failure shows only when a later close or trailer writes.
  HeaderAndFrame(run, clip);
  run.recorder().failAfter = static_cast<int64_t>(run.bytes().size());
  run.recorder().failCode = kCallbackCode;
}

const StatusCase kStatusCases[] = {
    {"no call yet", Nothing, Nothing, 0, ""},
    {"header", Nothing, Header, 0, ""},
    {"header without a record", Nothing,
     [](MuxRun& run, const Clip&) { Mp4MuxerWriteHeader(run.muxer(), nullptr); }, AVERROR(EINVAL),
     kHeaderError},
    {"second header", Header, Header, 0, ""},
    {"header whose output the callback refuses", Nothing,
     [](MuxRun& run, const Clip&) {
       // A limit of 0 refuses the very first piece, so the header call itself fails.
       run.recorder().failAfter = 0;
       run.recorder().failCode = kCallbackCode;
       run.Header();
     },
     kCallbackCode, kHeaderError},
    {"header after one whose output was refused",
     [](MuxRun& run, const Clip&) {
       // failCode is left alone here: the second header is expected to give AVERROR(EINVAL), not
       // to repeat the callback's code.
       run.recorder().failAfter = 0;
       run.Header();
     },
     Header, AVERROR(EINVAL), kHeaderError},
    {"packet before the header", Nothing, Packet, AVERROR(EINVAL), kPacketError},
    {"packet", HeaderAndFrame, Packet, 0, ""},
    {"null packet", HeaderAndFrame,
     [](MuxRun& run, const Clip&) { Mp4MuxerWriteDataPacket(run.muxer(), nullptr); },
     AVERROR(EINVAL), kPacketError},
    {"packet whose dts does not rise", HeaderAndFrame,
     [](MuxRun& run, const Clip& clip) {
       // The same dts as the first frame: an equal value is refused, not just a smaller one.
       const Mp4MuxerPacket p = PacketAt(clip.packets[1], 0);
       Mp4MuxerWriteDataPacket(run.muxer(), &p);
     },
     AVERROR(EINVAL), kPacketError},
    {"packet after a failed packet",
     [](MuxRun& run, const Clip& clip) {
       HeaderAndFrame(run, clip);
       // A refused packet does not stick: the good packet after it comes to 0, unlike after a
       // callback failure.
       Mp4MuxerWriteDataPacket(run.muxer(), nullptr);
     },
     Packet, 0, ""},
    {"close before the header", Nothing, Close, AVERROR(EINVAL), ""},
    {"close", HeaderAndFrame, Close, 0, ""},
    {"close the callback fails", FailingCallback, Close, kCallbackCode, ""},
    {"packet after the callback failed",
     [](MuxRun& run, const Clip& clip) {
       FailingCallback(run, clip);
       // The close is what runs into the failing callback. The packet that follows then reports
       // the same code again, because a write failure sticks.
       Close(run, clip);
     },
     Packet, kCallbackCode, kPacketError},
    {"trailer after the callback failed",
     [](MuxRun& run, const Clip& clip) {
       FailingCallback(run, clip);
       Close(run, clip);
     },
     End, kCallbackCode, kTrailerError},
    {"trailer the callback fails", FailingCallback, End, kCallbackCode, kTrailerError},
    {"trailer before the header", Nothing, End, 0, ""},
    {"trailer", HeaderAndFrame, End, 0, ""},
    {"second trailer",
     [](MuxRun& run, const Clip& clip) {
       HeaderAndFrame(run, clip);
       End(run, clip);
     },
     End, 0, ""},
    {"packet after the trailer",
     [](MuxRun& run, const Clip& clip) {
       HeaderAndFrame(run, clip);
       End(run, clip);
     },
     Packet, AVERROR(EINVAL), kPacketError},
    {"parameter", Nothing,
     [](MuxRun& run, const Clip&) { Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_INDEX, 0); }, 0,
     ""},
    {"unknown parameter", Nothing,
     [](MuxRun& run, const Clip&) { Mp4MuxerSetParameter(run.muxer(), 99, 0); }, AVERROR(EINVAL),
     ""},
    {"parameter after the header", Header,
     [](MuxRun& run, const Clip&) { Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_INDEX, 0); },
     AVERROR(EINVAL), ""},
    {"a call on another muxer", HeaderAndFrame,
     [](MuxRun&, const Clip& clip) {
       // The failure belongs to this second muxer, so the run's own result stays the 0 left by its
       // last frame.
       MuxRun other(clip);
       Mp4MuxerWriteHeader(other.muxer(), nullptr);
     },
     0, kHeaderError},
};

class LastErrorTest : public ::testing::TestWithParam<StatusCase> {};

// Each call's result is what the call came to; a failure prints its message, unless the host
// turned messages off, and the code is the same either way.
TEST_P(LastErrorTest, TellsWhatTheLastCallCameTo) {
  const StatusCase& c = GetParam();
  const Clip& clip = GetClip("c25");
  // Each case runs twice on a fresh muxer, so nothing carries over from one pass to the other.
  for (const bool messages : {true, false}) {
    SCOPED_TRACE(messages ? "messages on" : "messages off");
    MuxRun run(clip);
    ASSERT_NE(run.muxer(), nullptr);
    if (!messages) {
      // Has to come before c.before, which may write the header; the table shows a parameter being
      // refused after that.
      ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_MESSAGES, 0), 0);
    }
    testing::internal::CaptureStderr();
    c.before(run, clip);
    // Drops the setup's output. This capture must end before the next begins, as googletest allows
    // one stderr capture at a time.
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    c.call(run, clip);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Mp4MuxerLastError(run.muxer()), c.code);
    // Another muxer's message is its own: the switch is per muxer.
    const bool own = std::string(c.name) != "a call on another muxer";
    // With messages off, the other muxer's case gives false || true, so its message is still
    // expected: the switch was turned off only on the run's muxer.
    EXPECT_EQ(printed, messages || !own ? c.message : "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LastErrorTest, ::testing::ValuesIn(kStatusCases),
                         [](const testing::TestParamInfo<StatusCase>& info) {
                           std::string name;
                           // googletest accepts only letters, digits and underscores here, so
                           // "null packet" becomes "null_packet". Two case names must not become
                           // equal this way.
                           for (const char* p = info.param.name; *p; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(LastErrorRulesTest, NullMuxerAndTheMessagesSwitchRange) {
  EXPECT_EQ(Mp4MuxerLastError(nullptr), AVERROR(EINVAL));
  MuxRun run(GetClip("c25"));
  // Both values are refused, yet the same muxer still accepts 0 below.
  for (const int64_t value : {-1, 2}) {
    EXPECT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_MESSAGES, value), AVERROR(EINVAL));
  }
  // Messages off changes no byte of the stream.
  MuxRun plain(GetClip("c25"));
  plain.MuxClip(GetClip("c25"), 25);
  EXPECT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_MESSAGES, 0), 0);
  run.MuxClip(GetClip("c25"), 25);
  EXPECT_EQ(run.bytes(), plain.bytes());
}

// A call refused from inside the callback is the most recent call while the outer one runs;
// once the outer call returns, its own result replaces it.
TEST(LastErrorRulesTest, NestedRefusalThenTheOuterCallsResult) {
  const Clip& clip = GetClip("c25");
  struct Nested {
    const char* name;
    // Takes the handle's address because Mp4MuxerRelease() does.
    std::function<void(Mp4Muxer**)> call;
  };
  const Nested nested[] = {
      {"close", [](Mp4Muxer** m) { Mp4MuxerCloseFragment(*m); }},
      {"close at a next dts", [](Mp4Muxer** m) { Mp4MuxerCloseFragmentAt(*m, 1000); }},
      {"release", [](Mp4Muxer** m) { Mp4MuxerRelease(m); }},
      {"header", [](Mp4Muxer** m) { Mp4MuxerWriteHeader(*m, nullptr); }},
  };
  for (const Nested& n : nested) {
    SCOPED_TRACE(n.name);
    MuxRun run(clip);
    // Starts at a value that is neither success nor the expected error, so the check below fails
    // if the callback never runs.
    int inside = 1;
    run.recorder().inWrite = [&] {
      // A local copy, so the release case is given this variable's address and not the run's own
      // handle.
      Mp4Muxer* muxer = run.muxer();
      n.call(&muxer);
      // Read while the outer header call is still running, before its result replaces the nested
      // one.
      inside = Mp4MuxerLastError(muxer);
    };
    testing::internal::CaptureStderr();
    run.Header();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(inside, AVERROR(EINVAL));
    EXPECT_EQ(Mp4MuxerLastError(run.muxer()), 0);
  }
}

TEST(VersionTest, RunTimeVersionIsTheBuildsNumber) {
  EXPECT_EQ(FragmuxVersion(), FRAGMUX_VERSION_NUMBER);
  // Version 1.2.3 would give 10203; minor and patch must stay below 100 for numbers to keep their
  // order.
  EXPECT_EQ(FRAGMUX_VERSION_NUMBER,
            FRAGMUX_VERSION_MAJOR * 10000 + FRAGMUX_VERSION_MINOR * 100 + FRAGMUX_VERSION_PATCH);
}

// The write callback finds the host's value for its stream through the handle it receives;
// the host value slot is a separate thing and stays as it was.
TEST(UserOpaqueTest, TheCallbackGetsBackTheValueGivenAtCreation) {
  EXPECT_EQ(CustomIOGetUserOpaque(nullptr), nullptr);
  const Clip& clip = GetClip("c25");
  int hostState = 0;
  MuxRun run(clip);
  ASSERT_NE(run.recorder().created, nullptr);
  // The recorder made its handle with recorder().userOpaque.
  EXPECT_EQ(CustomIOGetUserOpaque(run.recorder().created), run.recorder().userOpaque);
  run.recorder().inWrite = [&] {
    void* found = CustomIOGetUserOpaque(static_cast<const CustomIO*>(run.recorder().created));
    // Set only on a match, so a 1 after the header proves both that a write happened and that the
    // value was found.
    if (found == run.recorder().userOpaque) hostState = 1;
  };
  run.Header();
  EXPECT_EQ(hostState, 1);
  CustomIO* io = nullptr;
  ASSERT_NE(CustomIOCreate(&hostState, &io, 1, &Recorder::Write), nullptr);
  // A different address from the user value, so that mixing up the two slots would show.
  void* parked = &run;
  CustomIOSetManagedOpaque(&io, &parked);
  EXPECT_EQ(CustomIOGetUserOpaque(io), &hostState);
  void* back = nullptr;
  CustomIOGetManagedOpaque(&io, &back);
  EXPECT_EQ(back, &run);
  // Checked again because reading the managed slot must leave the user value alone too.
  EXPECT_EQ(CustomIOGetUserOpaque(io), &hostState);
  // This handle was created by the test itself, not by the recorder, so the test releases it.
  CustomIORelease(&io);
}

}  // namespace
}  // namespace fragmux_test
