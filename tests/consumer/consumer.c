/* A tiny host built against an installed fragmux: one whole muxing run into memory. */
#include <fragmux.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The callback appends the whole stream here; outSize is both the bytes held and the next write
   position. */
static unsigned char out[1 << 16];
static int outSize;

static int write_cb(void* opaque, uint8_t* buf, int size) {
  (void)opaque;
  /* Checked before the copy, so a piece that does not fit leaves the buffer as it was and the
     negative result reports a failed write. */
  if (outSize + size > (int)sizeof out) return -5;
  memcpy(out + outSize, buf, (size_t)size);
  outSize += size;
  return size;
}
static void create_cb(CustomIO** slot) { CustomIOCreate(NULL, slot, 1, write_cb); }
static void release_cb(CustomIO** slot) { CustomIORelease(slot); }

static const uint8_t kAvcC[] = {0x01, 0x64, 0x00, 0x0d, 0xff, 0xe1, 0x00, 0x17, 0x67, 0x64, 0x00,
                                0x0d, 0xac, 0xb4, 0x0a, 0x0f, 0xd8, 0x08, 0x80, 0x00, 0x00, 0x03,
                                0x00, 0x80, 0x00, 0x00, 0x19, 0x07, 0x8a, 0x15, 0x50, 0x01, 0x00,
                                0x04, 0x68, 0xef, 0x0f, 0xcb, 0xfd, 0xf8, 0xf8, 0x00};

/* Steps from one top-level box to the next by its big-endian size, so a box nested inside another
   is not found. */
static int has_box(const char* type) {
  int pos = 0;
  while (pos + 8 <= outSize) {
    const int size = (out[pos] << 24) | (out[pos + 1] << 16) | (out[pos + 2] << 8) | out[pos + 3];
    if (memcmp(out + pos + 4, type, 4) == 0) return 1;
    /* A size below 8 cannot cover the box's own header; going on could leave pos in place forever
       or move it backwards. */
    if (size < 8) return 0;
    pos += size;
  }
  return 0;
}

int main(void) {
  CustomIoFactory* factory = NULL;
  Mp4Muxer* muxer = NULL;
  /* The 4-byte length prefix says 60, which with the prefix fills the 64 bytes exactly. */
  uint8_t frame[64] = {0, 0, 0, 60, 0x65};
  if (FragmuxVersion() != FRAGMUX_VERSION_NUMBER) {
    fprintf(stderr, "consumer: built against %d, running %d\n", FRAGMUX_VERSION_NUMBER,
            (int)FragmuxVersion());
    return 1;
  }
  if (!CustomIoFactoryCreate(&factory, create_cb, release_cb)) return 1;
  Mp4MuxerParams params = {factory, kAvcC, (int32_t)sizeof kAvcC, 27, 25, 1, 320, 240};
  if (!Mp4MuxerCreate(&muxer, &params)) return 1;
  Mp4MuxerWriteHeader(muxer, &params);
  for (int i = 0; i < 50; ++i) {
    /* With 50 frames this closes once, before frame 25; frames 25 to 49 are left for
       Mp4MuxerEndWrite. */
    if (i > 0 && i % 25 == 0 && Mp4MuxerCloseFragment(muxer) != 1) return 1;
    /* NAL type 5 (IDR) for key frames and 1 for the rest, in step with the packet's key flag. */
    frame[4] = i % 25 == 0 ? 0x65 : 0x41;
    Mp4MuxerPacket packet = {frame, (int32_t)sizeof frame, i, i, i % 25 == 0};
    Mp4MuxerWriteDataPacket(muxer, &packet);
  }
  Mp4MuxerEndWrite(muxer);
  /* Read before the release, while the handle still exists. */
  if (Mp4MuxerLastError(muxer) != 0) return 1;
  Mp4MuxerRelease(&muxer);
  CustomIoFactoryRelease(&factory);
  if (!has_box("ftyp") || !has_box("moov") || !has_box("moof") || !has_box("mfra")) {
    fprintf(stderr, "consumer: the stream lacks a box\n");
    return 1;
  }
  printf("consumer: fragmux %d.%d.%d wrote %d bytes\n", FRAGMUX_VERSION_MAJOR,
         FRAGMUX_VERSION_MINOR, FRAGMUX_VERSION_PATCH, outSize);
  return 0;
}
