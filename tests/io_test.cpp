// The IO handle and the IO factory.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fragmux.h"
#include "io/custom_io.h"
#include "io/io_factory.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace {

// Everything that reached the write callback. Each call appends its data to bytes and one entry to
// both pieces and opaques, so those two stay parallel.
struct Sink {
  std::vector<uint8_t> bytes;
  std::vector<int> pieces;
  std::vector<void*> opaques;
};
// The callback finds its sink through this global because its opaque argument is the CustomIO
// handle, not the host's value. A fixture points it at its own sink before each test.
Sink* g_sink = nullptr;

// Copies the piece, since FFmpeg reuses the buffer for the next one, and returns size to report
// all of it as written. g_sink must be set whenever this runs.
int SinkWrite(void* opaque, uint8_t* buf, int size) {
  g_sink->bytes.insert(g_sink->bytes.end(), buf, buf + size);
  g_sink->pieces.push_back(size);
  g_sink->opaques.push_back(opaque);
  return size;
}

class CustomIoTest : public ::testing::Test {
 protected:
  void SetUp() override { g_sink = &sink_; }
  void TearDown() override { g_sink = nullptr; }
  Sink sink_;
  int userValue_ = 0;
};

TEST_F(CustomIoTest, CreateMakesAWriteOnlyContextOverAZeroedBuffer) {
  CustomIO* io = reinterpret_cast<CustomIO*>(0xdead);  // overwritten unseen
  CustomIO* made = CustomIOCreate(&userValue_, &io, 1, &SinkWrite);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made, io);
  EXPECT_EQ(io->userOpaque, &userValue_);
  EXPECT_EQ(io->bufferSize, 4096);
  EXPECT_EQ(io->writePacket, &SinkWrite);
  ASSERT_NE(io->ioContext, nullptr);
  EXPECT_EQ(io->ioContext->opaque, io);
  EXPECT_EQ(io->ioContext->buffer, io->buffer);
  EXPECT_EQ(io->ioContext->buffer_size, 4096);
  EXPECT_EQ(io->ioContext->write_flag, 1);
  EXPECT_EQ(io->ioContext->seekable, 0);
  EXPECT_EQ(io->ioContext->seek, nullptr);
  EXPECT_EQ(io->ioContext->read_packet, nullptr);
  EXPECT_TRUE(std::all_of(io->buffer, io->buffer + 4096, [](uint8_t b) { return b == 0; }));
  // Starts non-null, so the null expected below can only have been stored by the getter, reading a
  // slot that nothing has filled yet.
  void* value = &userValue_;
  CustomIOGetManagedOpaque(&io, &value);
  EXPECT_EQ(value, nullptr);
  CustomIORelease(&io);
  EXPECT_EQ(io, nullptr);
  EXPECT_TRUE(sink_.pieces.empty());  // neither create nor release writes
}

TEST_F(CustomIoTest, BytesReachTheCallbackInPiecesOfAtMost4096WithTheHandleAsOpaque) {
  CustomIO* io = nullptr;
  CustomIOCreate(&userValue_, &io, 1, &SinkWrite);
  std::vector<uint8_t> data(10000);
  // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. Neighbouring bytes therefore
  // always differ.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  avio_write(io->ioContext, data.data(), static_cast<int>(data.size()));
  // 10000 bytes are two full buffers of 4096 and 1808 more. The flush pushes out that remainder,
  // without which the comparison would miss the tail.
  avio_flush(io->ioContext);
  EXPECT_EQ(sink_.bytes, data);
  ASSERT_FALSE(sink_.pieces.empty());
  for (int piece : sink_.pieces) EXPECT_LE(piece, 4096);
  for (void* opaque : sink_.opaques) EXPECT_EQ(opaque, io);
  CustomIORelease(&io);
}

TEST_F(CustomIoTest, ReleaseDropsBufferedBytesAndIsIdempotent) {
  CustomIO* io = nullptr;
  CustomIOCreate(nullptr, &io, 1, &SinkWrite);
  // The other 97 bytes are zero. 100 bytes do not fill the 4096-byte buffer, so nothing is written
  // before the release.
  const uint8_t bytes[100] = {1, 2, 3};
  avio_write(io->ioContext, bytes, sizeof bytes);  // stays in the buffer
  CustomIORelease(&io);
  EXPECT_EQ(io, nullptr);
  EXPECT_TRUE(sink_.pieces.empty());
  CustomIORelease(&io);  // null variable: nothing happens
  EXPECT_EQ(io, nullptr);
}

TEST_F(CustomIoTest, ReleaseFreesTheBufferInUseNotTheFirstOne) {
  CustomIO* io = nullptr;
  CustomIOCreate(nullptr, &io, 1, &SinkWrite);
  // Do what FFmpeg may do when it resizes the buffer: free the one it was given.
  auto* replacement = static_cast<unsigned char*>(av_malloc(8192));
  // Nulls only the context's pointer. io->buffer still holds the freed address, so the release has
  // to go by ioContext->buffer.
  av_freep(&io->ioContext->buffer);
  io->ioContext->buffer = replacement;
  io->ioContext->buf_ptr = replacement;
  CustomIORelease(&io);  // a double free or leak shows under the sanitizer and valgrind runs
  EXPECT_EQ(io, nullptr);
}

TEST_F(CustomIoTest, HostValueSlotKeepsTheLastValueAndEmptiesOnGet) {
  CustomIO* io = nullptr;
  CustomIOCreate(nullptr, &io, 1, &SinkWrite);
  int a = 0, b = 0;
  void* first = &a;
  void* second = &b;
  CustomIOSetManagedOpaque(&io, &first);
  EXPECT_EQ(first, &a);  // the source variable is left alone
  CustomIOSetManagedOpaque(&io, &second);
  void* out = nullptr;
  CustomIOGetManagedOpaque(&io, &out);
  EXPECT_EQ(out, &b);
  // out still holds &b here, so the null shows that the first get emptied the slot and that this
  // one stored the result.
  CustomIOGetManagedOpaque(&io, &out);
  EXPECT_EQ(out, nullptr);
  // A value left in the slot is not freed at release (freeing a stack address would crash).
  CustomIOSetManagedOpaque(&io, &first);
  CustomIORelease(&io);
}

TEST_F(CustomIoTest, AllocationFailureYieldsNull) {
  CustomIO* io = reinterpret_cast<CustomIO*>(0xdead);
  av_max_alloc(1024);  // the 4096-byte buffer cannot be had
  CustomIO* made = CustomIOCreate(nullptr, &io, 1, &SinkWrite);
  // The limit is global to libavutil, so it goes back up before the checks, or later tests could
  // not allocate either.
  av_max_alloc(INT32_MAX);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(io, nullptr);
}

// ---- Factory ----------------------------------------------------------------------------

struct FactoryLog {
  int creates = 0;
  int releases = 0;
  // The pointers that start at 1 are neither null nor real, so a null found there later proves
  // that the callback ran and saw null.
  CustomIO* slotOnCreate = reinterpret_cast<CustomIO*>(1);
  // The test's own context variable, read by the callbacks while the factory call is still
  // running. Null means there is nothing to watch.
  AVIOContext** receiver = nullptr;
  AVIOContext* receiverDuringCreate = reinterpret_cast<AVIOContext*>(1);
  CustomIO* made = nullptr;
  CustomIO** releaseSlot = nullptr;
  CustomIO* releaseSlotValue = nullptr;
  AVIOContext* receiverDuringRelease = reinterpret_cast<AVIOContext*>(1);
  bool leaveNull = false;
};
// The factory callbacks receive only a slot, so they reach the log of the running test through
// this global.
FactoryLog* g_log = nullptr;

void LogCreate(CustomIO** slot) {
  g_log->creates++;
  g_log->slotOnCreate = *slot;
  if (g_log->receiver) g_log->receiverDuringCreate = *g_log->receiver;
  // Leaves after logging, with the slot untouched, to play a host that fails to make a handle.
  if (g_log->leaveNull) return;
  g_log->made = CustomIOCreate(nullptr, slot, 1, &SinkWrite);
}

void LogRelease(CustomIO** slot) {
  g_log->releases++;
  g_log->releaseSlot = slot;
  // Recorded before CustomIORelease, which nulls the slot.
  g_log->releaseSlotValue = *slot;
  if (g_log->receiver) g_log->receiverDuringRelease = *g_log->receiver;
  CustomIORelease(slot);
}

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = &log_;
    g_sink = &sink_;
    CustomIoFactoryCreate(&factory_, &LogCreate, &LogRelease);
  }
  void TearDown() override {
    // The factory goes first, while the log and the sink are still reachable.
    CustomIoFactoryRelease(&factory_);
    g_log = nullptr;
    g_sink = nullptr;
  }
  FactoryLog log_;
  Sink sink_;
  CustomIoFactory* factory_ = nullptr;
};

TEST_F(FactoryTest, CreateAndReleaseCallEachCallbackOnceWithTheDescribedSlots) {
  AVIOContext* context = reinterpret_cast<AVIOContext*>(0xdead);
  log_.receiver = &context;
  fragmux::CreateIoContext(factory_, &context);
  EXPECT_EQ(log_.creates, 1);
  EXPECT_EQ(log_.slotOnCreate, nullptr);
  EXPECT_EQ(log_.receiverDuringCreate, nullptr);
  ASSERT_NE(log_.made, nullptr);
  EXPECT_EQ(context, log_.made->ioContext);

  // Keeps the address, because the release nulls context.
  AVIOContext* const held = context;
  fragmux::ReleaseIoContext(factory_, &context);
  EXPECT_EQ(log_.releases, 1);
  // The slot handed to the release callback is the context's own opaque field, which holds the
  // handle. Only the field's address is formed here; nothing is read through held.
  EXPECT_EQ(log_.releaseSlot, reinterpret_cast<CustomIO**>(&held->opaque));
  EXPECT_EQ(log_.releaseSlotValue, log_.made);
  EXPECT_EQ(log_.receiverDuringRelease, nullptr);
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(log_.creates, 1);
}

TEST_F(FactoryTest, ReleasingANullContextCallsNothing) {
  AVIOContext* context = nullptr;
  fragmux::ReleaseIoContext(factory_, &context);
  EXPECT_EQ(log_.releases, 0);
  EXPECT_EQ(context, nullptr);
}

TEST_F(FactoryTest, ACreateCallbackThatLeavesNoHandleYieldsNoContext) {
  log_.leaveNull = true;
  AVIOContext* context = reinterpret_cast<AVIOContext*>(0xdead);
  fragmux::CreateIoContext(factory_, &context);
  EXPECT_EQ(context, nullptr);
  // No handle was made, so there is none to give back.
  EXPECT_EQ(log_.releases, 0);
}

TEST_F(FactoryTest, FactoryReleaseNullsTheVariableAndTouchesNoCallback) {
  CustomIoFactory* other = nullptr;
  // gtest takes both operands by reference, so other is compared after the call has stored into
  // it.
  ASSERT_EQ(CustomIoFactoryCreate(&other, &LogCreate, &LogRelease), other);
  ASSERT_NE(other, nullptr);
  CustomIoFactoryRelease(&other);
  EXPECT_EQ(other, nullptr);
  CustomIoFactoryRelease(&other);
  EXPECT_EQ(other, nullptr);
  // Both counters only go up from zero, so a zero sum means neither callback ran.
  EXPECT_EQ(log_.creates + log_.releases, 0);
}

}  // namespace
