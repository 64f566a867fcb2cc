// The stream writer: flags, time base, timestamp conversion, key flags and messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "io/custom_io.h"
#include "mux/stream_writer.h"
#include "support/bmff.h"
#include "support/clip.h"
#include "support/host.h"

extern "C" {
#include <libavutil/error.h>
}

namespace fragmux_test {
namespace {

using fragmux::Mp4StreamWriter;

struct WriterSink {
  std::vector<uint8_t> bytes;
  int calls = 0;
  // Negative means no limit; otherwise the number of bytes the sink may hold before writes fail.
  int64_t failAfter = -1;
};

int SinkWrite(void* opaque, uint8_t* buf, int size) {
  void* value = nullptr;
  auto* io = static_cast<CustomIO*>(opaque);
  CustomIOGetManagedOpaque(&io, &value);
  CustomIOSetManagedOpaque(&io, &value);
  auto* sink = static_cast<WriterSink*>(value);
  sink->calls++;
  // A write that would cross the limit is refused whole, unlike Recorder::Write, which keeps the
  // part that fits. With a limit of 100 and 90 bytes held, a write of 20 stores nothing and the
  // sink stays at 90.
  if (sink->failAfter >= 0 && static_cast<int64_t>(sink->bytes.size() + size) > sink->failAfter) {
    return AVERROR(EIO);
  }
  sink->bytes.insert(sink->bytes.end(), buf, buf + size);
  return size;
}

// A writer over a CustomIO, without the muxer handle around it.
class WriterTest : public ::testing::Test {
 protected:
  // The sink goes into the handle before the IO context is attached to the writer, because
  // SinkWrite dereferences that value on its first call.
  void Make(const Mp4MuxerParams& params) {
    writer_ = Mp4StreamWriter::Create(params);
    ASSERT_NE(writer_, nullptr);
    CustomIOCreate(nullptr, &io_, 1, &SinkWrite);
    void* value = &sink_;
    CustomIOSetManagedOpaque(&io_, &value);
    writer_->AttachIo(io_->ioContext);
  }
  void TearDown() override {
    // The writer goes first, as it was attached to an IO context that belongs to io_.
    writer_.reset();
    CustomIORelease(&io_);
  }
  // Every packet carries the same key frame data, so frames differ only in their timestamps and in
  // the key mark passed here.
  void Feed(int64_t pts, int64_t dts, int key = 1) {
    const ClipPacket& source = GetClip("c25").packets[0];
    Mp4MuxerPacket p{source.data.data(), static_cast<int32_t>(source.data.size()), pts, dts, key};
    writer_->WriteDataPacket(&p);
  }
  void Header() {
    Mp4MuxerParams p = Params();
    writer_->WriteHeader(&p);
  }
  Mp4MuxerParams Params(int num = 25, int den = 1) {
    Mp4MuxerParams p = MuxRun::ParamsFor(GetClip("c25"));
    p.frameRateNum = num;
    p.frameRateDen = den;
    return p;
  }

  std::unique_ptr<Mp4StreamWriter> writer_;
  CustomIO* io_ = nullptr;
  WriterSink sink_;
};

struct TicksCase {
  int64_t value;
  int fpsNum;
  int fpsDen;
  int64_t ticks;
};

// A second is 12800 ticks, so the expected value is value * 12800 * fpsDen / fpsNum, rounded to
// nearest. At 30 fps frame 1 falls at 426.67 and gives 427, and frame 2 at 853.33 gives 853.
TEST(TimestampTest, ConvertsFramesToTicksOfTheMuxTimeBase) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const TicksCase cases[] = {
      {0, 25, 1, 0},        {1, 25, 1, 512},       {25, 25, 1, 12800},
      {-1, 25, 1, -512},    {1, 30, 1, 427},       {2, 30, 1, 853},
      {1, 50, 2, 512},      {1, 30000, 1001, 427},  // 427.09
      {1, 25600, 1, 1},     {-1, 25600, 1, -1},     // halves go away from zero
      {3, 25600, 1, 2},     {-3, 25600, 1, -2},     // 1.5 -> 2, -1.5 -> -2
      {kMin, 25, 1, kMin},  {kMax, 25, 1, kMax},    // AV_NOPTS_VALUE and the largest pass
      {1, 25600 * 2, 1, 0}, {2, 25600 * 2, 1, 1},   // sub-tick frames may share a tick
  };
  for (const TicksCase& c : cases) {
    // The conversion takes the frame period, not the rate, hence the denominator first: 25/1 fps
    // becomes 1/25 s.
    EXPECT_EQ(fragmux::ToMuxTicks(c.value, AVRational{c.fpsDen, c.fpsNum}), c.ticks)
        << c.value << " at " << c.fpsNum << "/" << c.fpsDen;
  }
}

// The converter the packet path uses gives exactly what ToMuxTicks() gives, for every rate
// (whole ticks per frame or not) and every value, at the edges of the range it computes itself
// and beyond them.
TEST(TimestampTest, TheFastConverterAgreesWithToMuxTicks) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Some periods are whole ticks (1/25 is 512), some are fractions (1/30 is 426.67), some are
  // shorter than a tick (1/51200 is a quarter), and those with INT32_MAX sit at the limits of the
  // rational's fields.
  const AVRational periods[] = {{1, 25},
                                {1, 30},
                                {1001, 30000},
                                {1001, 24000},
                                {2, 50},
                                {1, 12800},
                                {1, 25600},
                                {1, 51200},
                                {3, 1},
                                {1, 7},
                                {1634205451, 23398},
                                {1, INT32_MAX},
                                {INT32_MAX, 1},
                                {INT32_MAX, INT32_MAX - 1}};
  for (const AVRational& period : periods) {
    SCOPED_TRACE(std::to_string(period.num) + "/" + std::to_string(period.den));
    const fragmux::TickConverter convert(period);
    std::vector<int64_t> values = {0,
                                   1,
                                   2,
                                   3,
                                   4,
                                   5,
                                   7,
                                   12,
                                   25,
                                   1000,
                                   1 << 20,
                                   INT32_MAX,
                                   int64_t{1} << 40,
                                   int64_t{1} << 53,
                                   int64_t{1} << 62,
                                   kMax};
    // Around the largest value whose product fits: (INT64_MAX - half) / multiplier.
    for (int64_t multiplier : {int64_t{1}, int64_t{512}, int64_t{1280}, int64_t{12800},
                               int64_t{12800} * 1001, int64_t{1} << 31}) {
      const int64_t edge = kMax / multiplier;
      for (int64_t d = -2; d <= 2; ++d) {
        // Guards the sum against overflow: with multiplier 1 the edge is kMax itself, so edge + 1
        // and edge + 2 are left out.
        if (d <= 0 || edge <= kMax - d) values.push_back(edge + d);
      }
      // Every value just below it: the division by the reciprocal errs first at the largest
      // products, each time a product crosses a multiple of the divisor.
      for (int64_t d = 3; d <= 3000; ++d) values.push_back(edge - d);
    }
    for (int64_t v = 8; v <= 3000; ++v) values.push_back(v);
    // The count is fixed before the mirroring loop, which appends to the same vector and would
    // otherwise never reach its end. Indexing also stays valid when the vector reallocates.
    const size_t positives = values.size();
    for (size_t i = 0; i < positives; ++i) values.push_back(-values[i]);
    // kMin has no positive counterpart in int64_t, so negation cannot produce it and it is added
    // by hand.
    values.push_back(kMin);
    values.push_back(kMin + 1);
    for (int64_t v : values) {
      ASSERT_EQ(convert(v), fragmux::ToMuxTicks(v, period)) << v;
    }
  }
}

TEST_F(WriterTest, StreamIsDeclaredFromTheCreationRecord) {
  // 50/2 equals 25/1 in value, but the time base is expected as 2/50, not reduced to 1/25. No IO
  // is attached here: the stream exists as soon as the writer is created.
  for (auto [num, den] : {std::pair{25, 1}, std::pair{50, 2}}) {
    writer_ = Mp4StreamWriter::Create(Params(num, den));
    ASSERT_NE(writer_, nullptr);
    const AVStream* stream = writer_->stream();
    EXPECT_EQ(stream->time_base.num, den);
    EXPECT_EQ(stream->time_base.den, num);
    EXPECT_EQ(stream->id, 0);
    EXPECT_EQ(stream->index, 0);
    EXPECT_EQ(stream->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(stream->codecpar->width, 320);
    EXPECT_EQ(stream->codecpar->height, 240);
    EXPECT_FALSE(writer_->headerWritten());
    EXPECT_FALSE(writer_->trailerWritten());
  }
}

// The codec id in the record has no say: a zero, negative or foreign id neither fails creation nor
// changes the declared codec.
TEST_F(WriterTest, StreamIsH264WhateverTheCodecIdSays) {
  for (int codecId : {27, 0, 12 /* MPEG-4 part 2 */, 86018 /* AAC */, -7}) {
    Mp4MuxerParams params = Params();
    params.codecId = codecId;
    writer_ = Mp4StreamWriter::Create(params);
    ASSERT_NE(writer_, nullptr);
    EXPECT_EQ(writer_->stream()->codecpar->codec_id, AV_CODEC_ID_H264) << codecId;
  }
}

TEST_F(WriterTest, HeaderTwiceWritesOnceAndKeepsTheFirstTimeBase) {
  Make(Params(25, 1));
  // Differs from the creation rate on purpose: the final time base of 1/50 shows that the first
  // header record replaced the 1/25 from creation and that the 30 fps record after it was ignored.
  Mp4MuxerParams header = Params(50, 1);
  testing::internal::CaptureStderr();
  writer_->WriteHeader(&header);
  ASSERT_TRUE(writer_->headerWritten());
  const size_t bytes = sink_.bytes.size();
  const int calls = sink_.calls;
  Mp4MuxerParams other = Params(30, 1);
  writer_->WriteHeader(&other);
  writer_->WriteHeader(nullptr);  // not even read once the header is written
  // Silence matters here, since a null record before the header does print an error, as
  // MessagesAreExactAndRunTogether shows.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sink_.bytes.size(), bytes);
  EXPECT_EQ(sink_.calls, calls);
  EXPECT_EQ(writer_->stream()->time_base.num, 1);
  EXPECT_EQ(writer_->stream()->time_base.den, 50);
}

// After the header, timestamps are read in the header record's frame rate.
TEST_F(WriterTest, HeaderRecordSetsTheUnitOfLaterTimestamps) {
  Make(Params(25, 1));
  Mp4MuxerParams header = Params(50, 1);
  writer_->WriteHeader(&header);
  for (int i = 0; i < 3; ++i) Feed(i, i);
  writer_->EndWrite();
  const Mp4Info info = ParseMp4(sink_.bytes);
  ASSERT_EQ(info.error, "");
  const auto samples = info.AllSamples();
  ASSERT_EQ(samples.size(), 3u);
  // One frame at 50 fps is 12800 / 50 = 256 ticks; read at the creation rate of 25 fps it would be
  // 512.
  EXPECT_EQ(samples[1].decodeTime, 256u);
  EXPECT_EQ(samples[2].decodeTime, 512u);
  // The last frame has no successor to take its duration from, and is expected to last one frame
  // period.
  EXPECT_EQ(samples[2].duration, 256u);
}

TEST_F(WriterTest, PtsAndDtsAreConvertedSeparately) {
  Make(Params(25, 1));
  Header();
  // One frame between pts and dts must come out as an offset of 512 ticks with decode time 0;
  // using either timestamp for both would give an offset of 0.
  Feed(1, 0);
  Feed(2, 1, 0);
  writer_->EndWrite();
  const auto samples = ParseMp4(sink_.bytes).AllSamples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].decodeTime, 0u);
  EXPECT_EQ(samples[0].compositionOffset, 512);
}

TEST_F(WriterTest, OnlyIsKeyFrameOneMarksAKeyFrame) {
  const std::pair<int, bool> cases[] = {{1, true}, {0, false}, {2, false}, {-1, false}};
  for (auto [mark, key] : cases) {
    // Each mark gets a fresh writer, handle and sink. The old handle is released before the sink
    // it points to is reset, and the reset keeps one case's bytes out of the next one's parse.
    TearDown();
    sink_ = WriterSink();
    Make(Params());
    Header();
    Feed(0, 0, 1);
    // Only the second frame carries the mark under test; the first is a key frame in each case.
    Feed(1, 1, mark);
    writer_->EndWrite();
    const auto samples = ParseMp4(sink_.bytes).AllSamples();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[1].key, key) << "isKeyFrame " << mark;
  }
}

TEST_F(WriterTest, EndWriteOnlyInTheOpenStream) {
  Make(Params());
  testing::internal::CaptureStderr();
  writer_->EndWrite();  // before the header: nothing
  EXPECT_FALSE(writer_->trailerWritten());
  EXPECT_EQ(sink_.calls, 0);
  Header();
  Feed(0, 0);
  writer_->EndWrite();
  EXPECT_TRUE(writer_->trailerWritten());
  const size_t bytes = sink_.bytes.size();
  // Once the trailer is written, neither a second end nor a new header may add bytes or print
  // anything. The box list below confirms it: one ftyp and moov from the header, and a single mfra
  // at the end.
  writer_->EndWrite();
  Header();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sink_.bytes.size(), bytes);
  EXPECT_EQ(TopLevelTypes(sink_.bytes),
            (std::vector<std::string>{"ftyp", "moov", "moof", "mdat", "mfra"}));
}

TEST_F(WriterTest, MessagesAreExactAndRunTogether) {
  Make(Params());
  testing::internal::CaptureStderr();
  writer_->WriteDataPacket(nullptr);  // before the header
  writer_->WriteHeader(nullptr);
  // The messages carry no newline or separator, so two failures in a row read as one string.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Writing video frame errorWriting header error");
  Header();
  // The limit is the size already reached, so the header stays intact and the next write of even
  // one byte fails.
  sink_.failAfter = static_cast<int64_t>(sink_.bytes.size());
  Feed(0, 0);
  // Capture starts after the packet, so the comparison covers only what the close and the trailer
  // print.
  testing::internal::CaptureStderr();
  EXPECT_LT(writer_->CloseFragment(), 0);  // a failed flush prints nothing
  writer_->EndWrite();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Writing trailer error");
  // A trailer that failed must not count as written.
  EXPECT_FALSE(writer_->trailerWritten());
}

}  // namespace
}  // namespace fragmux_test
