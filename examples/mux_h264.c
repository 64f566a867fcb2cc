/* mux_h264: writes a raw H.264 stream (Annex B, as `ffmpeg -f h264` or an encoder writes it) as
 * one fragmented MP4 file, a fragment at each IDR picture.
 *
 *   mux_h264 INPUT.h264 OUTPUT.mp4 [FRAMES_PER_SECOND, default 25]
 *
 * A raw stream carries no timestamps. Frames arrive in decoding order, so dts is the frame's
 * index; with B-frames that is not the order they are shown in, and pts = dts would show them
 * out of order. The presentation order is each picture's order count (POC), which restarts at
 * every IDR picture: FFmpeg's H.264 parser (libavcodec) reports it. A host fed by an encoder
 * takes pts from the encoder instead. */
#include <fragmux.h>
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct Frame {
  uint8_t* data;
  int size, idr, poc;
  int64_t pts;
} Frame;

static FILE* output;

/* Out of memory ends the program: no output would be right. */
static void* must(void* p) {
  if (!p) {
    fprintf(stderr, "mux_h264: out of memory\n");
    exit(1);
  }
  return p;
}

static int write_cb(void* opaque, uint8_t* buf, int size) {
  (void)opaque;
  return fwrite(buf, 1, size, output) == (size_t)size ? size : -5 /* AVERROR(EIO) */;
}
static void create_cb(CustomIO** slot) { CustomIOCreate(NULL, slot, 1, write_cb); }
static void release_cb(CustomIO** slot) { CustomIORelease(slot); }

/* Calls fn for each NAL unit of an Annex B access unit (start codes 00 00 01 or 00 00 00 01). */
static void each_nal(const uint8_t* p, int size, void (*fn)(const uint8_t*, int, void*),
                     void* arg) {
  int start = -1;
  for (int i = 0; i + 2 < size; ++i) {
    if (p[i] || p[i + 1] || p[i + 2] != 1) continue;
    if (start >= 0) fn(p + start, i - start - (i > 0 && !p[i - 1]), arg);
    start = i + 3;
  }
  if (start >= 0) fn(p + start, size - start, arg);
}

static void find_idr(const uint8_t* nal, int size, void* idr) {
  if (size > 0 && (nal[0] & 0x1f) == 5) *(int*)idr = 1;
}

typedef struct Config {
  uint8_t bytes[4096];
  int size;
} Config;

/* The codec configuration in Annex B form: the SPS (type 7) and PPS (type 8) units. */
static void keep_parameter_set(const uint8_t* nal, int size, void* config) {
  Config* c = config;
  int type = size > 0 ? nal[0] & 0x1f : 0;
  if ((type != 7 && type != 8) || c->size + 4 + size > (int)sizeof c->bytes) return;
  memcpy(c->bytes + c->size, "\0\0\0\1", 4);
  memcpy(c->bytes + c->size + 4, nal, size);
  c->size += 4 + size;
}

/* Splits the stream into access units with the parser; returns their count. */
static int read_frames(const uint8_t* in, int size, Frame** frames, int* width, int* height) {
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext* codec = avcodec_alloc_context3(NULL);
  int count = 0, room = 0;
  for (int flushed = 0; parser && codec && !flushed;) {
    uint8_t* out;
    int out_size;
    int used = av_parser_parse2(parser, codec, &out, &out_size, in, size, AV_NOPTS_VALUE,
                                AV_NOPTS_VALUE, 0);
    flushed = size == 0; /* a call without input hands over the last frame */
    in += used;
    size -= used;
    if (out_size == 0) continue;
    if (count == room) *frames = must(realloc(*frames, (room = 2 * room + 64) * sizeof **frames));
    Frame* f = &(*frames)[count++];
    *f = (Frame){must(malloc(out_size)), out_size, 0, parser->output_picture_number, 0};
    memcpy(f->data, out, out_size);
    each_nal(f->data, f->size, find_idr, &f->idr);
    *width = parser->width;
    *height = parser->height;
  }
  av_parser_close(parser);
  avcodec_free_context(&codec);
  return count;
}

/* pts: the frame's place in presentation order (its POC's rank among the frames since the last
 * IDR picture), plus the largest reordering delay, so that no frame is shown before it is
 * decoded. */
static void place_frames(Frame* f, int count) {
  int64_t delay = 0;
  for (int start = 0, end; start < count; start = end) {
    for (end = start + 1; end < count && !f[end].idr;) ++end;
    for (int i = start; i < end; ++i) {
      f[i].pts = start;
      for (int j = start; j < end; ++j) f[i].pts += f[j].poc < f[i].poc;
      if (i - f[i].pts > delay) delay = i - f[i].pts;
    }
  }
  for (int i = 0; i < count; ++i) f[i].pts += delay;
}

static int mux(const Frame* f, int count, int fps, int width, int height) {
  static Config config;
  CustomIoFactory* factory = NULL;
  Mp4Muxer* muxer = NULL;
  int status = 1;
  each_nal(f[0].data, f[0].size, keep_parameter_set, &config);
  if (!CustomIoFactoryCreate(&factory, create_cb, release_cb)) return 1;
  Mp4MuxerParams params = {factory, config.bytes, config.size, 27 /* AV_CODEC_ID_H264 */, fps,
                           1,       width,        height};
  if (Mp4MuxerCreate(&muxer, &params)) {
    Mp4MuxerSetParameter(muxer, FRAGMUX_PARAM_ZERO_START, 1); /* the first frame shown at 0 */
    Mp4MuxerWriteHeader(muxer, &params);
    for (int i = 0; i < count; ++i) {
      if (i > 0 && f[i].idr) Mp4MuxerCloseFragment(muxer);
      Mp4MuxerPacket packet = {f[i].data, f[i].size, f[i].pts, i /* dts: decoding order */,
                               f[i].idr};
      Mp4MuxerWriteDataPacket(muxer, &packet);
    }
    Mp4MuxerEndWrite(muxer);
    Mp4MuxerRelease(&muxer);
    status = 0;
  }
  CustomIoFactoryRelease(&factory);
  return status;
}

static uint8_t* read_file(const char* path, int* size) {
  FILE* in = fopen(path, "rb");
  uint8_t* data = NULL;
  int room = 0;
  while (in && !feof(in) && !ferror(in)) {
    if (*size == room) data = must(realloc(data, room = 2 * room + 65536));
    *size += (int)fread(data + *size, 1, room - *size, in);
  }
  if (in && (ferror(in) | fclose(in))) in = NULL; /* a read error: no stream to trust */
  return in ? data : NULL;
}

int main(int argc, char** argv) {
  /* With the first frame shown at 0, FFmpeg warns once that the track starts at a nonzero dts;
   * the output starts at 0 all the same. */
  av_log_set_level(AV_LOG_ERROR);
  int size = 0, width = 0, height = 0;
  Frame* frames = NULL;
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: mux_h264 INPUT.h264 OUTPUT.mp4 [FRAMES_PER_SECOND]\n");
    return 2;
  }
  uint8_t* in = read_file(argv[1], &size);
  if (!in) {
    fprintf(stderr, "mux_h264: cannot read '%s'\n", argv[1]);
    return 1;
  }
  int count = read_frames(in, size, &frames, &width, &height);
  if (count == 0 || !frames[0].idr) {
    fprintf(stderr, "mux_h264: '%s' does not start with an H.264 IDR picture\n", argv[1]);
    return 1;
  }
  place_frames(frames, count);
  output = fopen(argv[2], "wb");
  int status = output ? mux(frames, count, argc == 4 ? atoi(argv[3]) : 25, width, height) : 1;
  if (output && (ferror(output) | fclose(output))) status = 1;
  for (int i = 0; i < count; ++i) free(frames[i].data);
  free(frames);
  free(in);
  return status;
}
