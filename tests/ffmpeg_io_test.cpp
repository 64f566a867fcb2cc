// FFmpeg's IO context as the staging path relies on it: how it buffers, patches, seeks, flushes
// and passes large writes on in direct mode. These hold on FFmpeg 5.1 and 7.1 alike; where the
// two differ (an empty write in direct mode), the test states what both share.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ffmpeg_compat.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace fragmux_test {
namespace {

// An IO context over a recorder: every call of the write and seek functions, and the bytes.
class Recorded {
 public:
  explicit Recorded(bool withSeek, int bufferSize = 4096) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    context_ = avio_alloc_context(buffer, bufferSize, 1, this, nullptr, &Write,
                                  withSeek ? &Seek : nullptr);
  }
  ~Recorded() {
    av_freep(&context_->buffer);
    avio_context_free(&context_);
  }
  Recorded(const Recorded&) = delete;
  Recorded& operator=(const Recorded&) = delete;

  AVIOContext* io() { return context_; }
  // "w SIZE" per write, "s OFFSET WHENCE" per seek, in order.
  std::vector<std::string> calls;
  std::vector<uint8_t> bytes;
  std::vector<const uint8_t*> pointers;
  int failFrom = -1;  // fail this write call and all later ones (0: the first)

 private:
  static int Write(void* opaque, fragmux::AvioWriteBytes buf, int size) {
    auto* self = static_cast<Recorded*>(opaque);
    const int index = static_cast<int>(self->pointers.size());
    self->calls.push_back("w " + std::to_string(size));
    self->pointers.push_back(buf);
    if (self->failFrom >= 0 && index >= self->failFrom) return AVERROR(EIO);
    if (size > 0) self->bytes.insert(self->bytes.end(), buf, buf + size);
    return size;
  }
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<Recorded*>(opaque);
    self->calls.push_back("s " + std::to_string(offset) + " " + std::to_string(whence));
    return (whence & ~AVSEEK_FORCE) == AVSEEK_SIZE ? 123456 : offset;
  }

  AVIOContext* context_ = nullptr;
};

using Calls = std::vector<std::string>;

const std::vector<uint8_t>& Payload() {
  static const std::vector<uint8_t> payload = [] {
    std::vector<uint8_t> bytes(20000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
  }();
  return payload;
}

TEST(FFmpegIoTest, WritesReachTheWriteFunctionOnlyAsFullBuffersUntilAFlush) {
  Recorded r(true);
  for (int i = 0; i < 5; ++i) avio_write(r.io(), Payload().data() + 1000 * i, 1000);
  EXPECT_EQ(r.calls, (Calls{"w 4096"}));
  avio_flush(r.io());
  EXPECT_EQ(r.calls, (Calls{"w 4096", "w 904"}));
  EXPECT_EQ(r.bytes, std::vector<uint8_t>(Payload().begin(), Payload().begin() + 5000));
  EXPECT_EQ(r.io()->pos, 5000);
  EXPECT_EQ(r.io()->bytes_written, 5000);
}

// A box size patched inside the buffer costs no seek call: the muxer's seek back and forth
// stays in memory, and the flushed bytes carry the patch.
TEST(FFmpegIoTest, APatchInsideTheBufferCallsNoSeekFunction) {
  for (const bool withSeek : {true, false}) {
    SCOPED_TRACE(withSeek ? "with a seek function" : "without one");
    Recorded r(withSeek);
    avio_wb32(r.io(), 0);
    avio_write(r.io(), Payload().data(), 100);
    const int64_t end = avio_tell(r.io());
    EXPECT_EQ(avio_seek(r.io(), 0, SEEK_SET), 0);
    avio_wb32(r.io(), 104);
    EXPECT_EQ(avio_seek(r.io(), end, SEEK_SET), end);
    EXPECT_EQ(r.calls, Calls{});
    avio_flush(r.io());
    EXPECT_EQ(r.calls, (Calls{"w 104"}));
    ASSERT_EQ(r.bytes.size(), 104u);
    EXPECT_EQ(r.bytes[3], 104);
  }
}

// The staging seek function sees only targets outside the buffer, after the buffer went out,
// and the size query. A flush while the write position lies behind the furthest byte written
// passes everything and then seeks back to that position.
TEST(FFmpegIoTest, TheSeekFunctionSeesOnlyTargetsOutsideTheBuffer) {
  {
    Recorded r(true);
    avio_write(r.io(), Payload().data(), 5000);
    avio_seek(r.io(), 0, SEEK_SET);
    EXPECT_EQ(r.calls, (Calls{"w 4096", "w 904", "s 0 0"}));
  }
  {
    Recorded r(true);
    avio_write(r.io(), Payload().data(), 100);
    EXPECT_EQ(avio_size(r.io()), 123456);
    EXPECT_EQ(r.calls, (Calls{"s 0 " + std::to_string(AVSEEK_SIZE)}));
  }
  {
    Recorded r(true);
    avio_write(r.io(), Payload().data(), 100);
    avio_seek(r.io(), 4, SEEK_SET);
    avio_flush(r.io());
    EXPECT_EQ(r.calls, (Calls{"w 100", "s 4 0"}));
  }
}

// Direct mode: a write goes to the write function from the caller's memory, after what the
// buffer holds. With a seek function, a seek back even inside the buffer flushes it and seeks;
// without one, FFmpeg patches in the buffer as in buffered mode.
TEST(FFmpegIoTest, DirectModePassesWritesWithoutACopy) {
  for (const int size : {1000, 10000}) {
    Recorded r(true);
    r.io()->direct = 1;
    avio_wb32(r.io(), 0);
    avio_write(r.io(), Payload().data(), size);
    EXPECT_EQ(r.calls, (Calls{"w 4", "w " + std::to_string(size)}));
    ASSERT_EQ(r.pointers.size(), 2u);
    EXPECT_EQ(r.pointers[1], Payload().data());
  }
  {
    Recorded r(true);
    r.io()->direct = 1;
    avio_wb32(r.io(), 0);
    avio_wb32(r.io(), 1);
    avio_seek(r.io(), 0, SEEK_SET);
    EXPECT_EQ(r.calls, (Calls{"w 8", "s 0 0"}));
  }
  {
    Recorded r(false);
    r.io()->direct = 1;
    avio_wb32(r.io(), 0);
    avio_wb32(r.io(), 1);
    avio_seek(r.io(), 0, SEEK_SET);
    avio_wb32(r.io(), 8);
    avio_seek(r.io(), 8, SEEK_SET);
    EXPECT_EQ(r.calls, Calls{});
    avio_flush(r.io());
    EXPECT_EQ(r.calls, (Calls{"w 8"}));
    EXPECT_EQ(r.bytes, (std::vector<uint8_t>{0, 0, 0, 8, 0, 0, 0, 1}));
  }
}

// An empty write: nothing in buffered mode. In direct mode FFmpeg 5.1 flushes the buffer and
// calls the write function with size 0; 7.1 returns at once. Either way no byte moves and the
// bytes come out the same at the next flush.
TEST(FFmpegIoTest, AnEmptyWriteMovesNoBytes) {
  for (const int direct : {0, 1}) {
    SCOPED_TRACE(direct ? "direct" : "buffered");
    Recorded r(true);
    r.io()->direct = direct;
    avio_wb32(r.io(), 8);
    avio_write(r.io(), Payload().data(), 0);
    for (const std::string& call : r.calls) EXPECT_TRUE(call == "w 4" || call == "w 0") << call;
    if (!direct) {
      EXPECT_EQ(r.calls, Calls{});
    }
    avio_flush(r.io());
    EXPECT_EQ(r.bytes, (std::vector<uint8_t>{0, 0, 0, 8}));
    EXPECT_EQ(r.io()->pos, 4);
  }
}

// A failure of the write function is kept in the context's error field and stops every later
// call; the position still counts every byte, bytes_written only those that went out.
TEST(FFmpegIoTest, AWriteFailureIsStickyInTheContext) {
  Recorded r(true);
  r.failFrom = 0;
  avio_write(r.io(), Payload().data(), 5000);
  avio_write(r.io(), Payload().data(), 5000);
  avio_flush(r.io());
  EXPECT_EQ(r.calls, (Calls{"w 4096"}));
  EXPECT_EQ(r.io()->error, AVERROR(EIO));
  EXPECT_EQ(r.io()->pos, 10000);
  EXPECT_EQ(r.io()->bytes_written, 0);
}

// The buffer in use is what the context's fields say: a larger one set through them holds
// and patches that much before it is passed on whole.
TEST(FFmpegIoTest, ABufferSetThroughTheFieldsIsUsedWhole) {
  Recorded r(true);
  constexpr int kSize = 16384;
  auto* grown = static_cast<unsigned char*>(av_malloc(kSize));
  ASSERT_NE(grown, nullptr);
  av_free(r.io()->buffer);
  r.io()->buffer = grown;
  r.io()->buffer_size = kSize;
  r.io()->buf_ptr = r.io()->buf_ptr_max = grown;
  r.io()->buf_end = grown + kSize;
  avio_write(r.io(), Payload().data(), 10000);
  avio_seek(r.io(), 0, SEEK_SET);
  avio_wb32(r.io(), 1);
  avio_seek(r.io(), 10000, SEEK_SET);
  EXPECT_EQ(r.calls, Calls{});
  avio_write(r.io(), Payload().data(), 10000);
  EXPECT_EQ(r.calls, (Calls{"w 16384"}));
  ASSERT_EQ(r.bytes.size(), 16384u);
  EXPECT_EQ(r.bytes[3], 1);
}

}  // namespace
}  // namespace fragmux_test
