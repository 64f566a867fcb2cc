/*
 * End-to-end host: muxes one prepared clip through the public interface only and writes what
 * its write callback received, split at the call boundaries a streaming host sees.
 *
 * usage: e2e_host CLIP_DIR POLICY OUT_DIR [FAIL_AFTER]
 *   CLIP_DIR   clip.txt ("num den width height count", then "size pts dts key" per frame in
 *              decoding order), avcc.bin (avcC record), frames.bin (the frames' bytes in order),
 *              and optionally params.txt ("number value" per line: Mp4MuxerSetParameter calls
 *              made before the header, by number, as the header defines them)
 *   POLICY     key   a fragment ends before every key frame but the first
 *              every a fragment ends before every frame but the first
 *              whole one fragment for the whole clip
 *   OUT_DIR    receives init.mp4 (bytes delivered by Mp4MuxerWriteHeader), frag-NNNNN.m4s (bytes
 *              delivered by each Mp4MuxerCloseFragment, the last one by Mp4MuxerEndWrite),
 *              stream.mp4 (everything) and run.txt (one line per call result)
 *   FAIL_AFTER when given, the write callback takes pieces while the total stays within this many
 *              bytes and fails every piece after that with AVERROR(EIO); the run goes on as a
 *              careless host would (every call is still made), and delivered.bin holds what
 *              was taken
 *
 * Standard error is left to the library. Exit status: 0 when the run completed, 1 when the host
 * saw the interface break a promise (its diagnostics then go to standard output), 2 on bad input.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fragmux.h"

#define AV_CODEC_ID_H264_VALUE 27 /* AVCodecID value of H.264 in FFmpeg 5.1 */
#define PIECE_LIMIT 4096

typedef struct Buffer {
  unsigned char* data;
  size_t size;
  size_t capacity;
} Buffer;

typedef struct HostState {
  Buffer segment; /* bytes since the last call boundary */
  Buffer stream;  /* every byte taken */
  long failAfter; /* negative: never fail */
  int failing;
  CustomIO* handle; /* the handle the create callback made */
  int creates;
  int releases;
  int broken; /* the interface broke a promise */
  long pieces;
  int maxPiece;
} HostState;

/* The callbacks find the host's state through the handle's value slot, as a host with several
 * muxers would; the factory callbacks see this one for the create call only. */
static HostState* g_creating;

static void Fail(HostState* state, const char* what) {
  printf("broken: %s\n", what);
  state->broken = 1;
}

static int Append(Buffer* buffer, const unsigned char* bytes, size_t size) {
  if (buffer->size + size > buffer->capacity) {
    size_t capacity = buffer->capacity ? buffer->capacity : 65536;
    while (capacity < buffer->size + size) capacity *= 2;
    unsigned char* grown = realloc(buffer->data, capacity);
    if (!grown) return 0;
    buffer->data = grown;
    buffer->capacity = capacity;
  }
  if (size) memcpy(buffer->data + buffer->size, bytes, size);
  buffer->size += size;
  return 1;
}

static int WriteCallback(void* opaque, uint8_t* buf, int size) {
  CustomIO* handle = (CustomIO*)opaque;
  void* value = NULL;
  CustomIOGetManagedOpaque(&handle, &value);
  HostState* state = (HostState*)value;
  if (!state) {
    printf("broken: write callback found no host value in its handle\n");
    exit(1);
  }
  CustomIOSetManagedOpaque(&handle, &value);
  if (handle != state->handle) Fail(state, "write callback opaque is not the handle");
  if (size < 1 || size > PIECE_LIMIT) Fail(state, "piece size outside 1..4096");
  state->pieces++;
  if (size > state->maxPiece) state->maxPiece = size;
  if (state->failing ||
      (state->failAfter >= 0 && (long)state->stream.size + size > state->failAfter)) {
    state->failing = 1;
    return -EIO;
  }
  if (!Append(&state->segment, buf, (size_t)size) || !Append(&state->stream, buf, (size_t)size)) {
    return -ENOMEM;
  }
  return size;
}

static void CreateCallback(CustomIO** slot) {
  HostState* state = g_creating;
  state->creates++;
  if (*slot) Fail(state, "create slot did not hold null");
  if (!CustomIOCreate(NULL, slot, 1, WriteCallback)) return;
  void* value = state;
  CustomIOSetManagedOpaque(slot, &value);
  state->handle = *slot;
}

static void ReleaseCallback(CustomIO** slot) {
  void* value = NULL;
  CustomIOGetManagedOpaque(slot, &value);
  HostState* state = (HostState*)value;
  if (!state) {
    printf("broken: release callback found no host value\n");
    exit(1);
  }
  state->releases++;
  if (*slot != state->handle) Fail(state, "release got another handle");
  CustomIORelease(slot);
}

static int WriteFile(const char* dir, const char* name, const Buffer* buffer) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE* file = fopen(path, "wb");
  if (!file) return 0;
  size_t written = buffer->size ? fwrite(buffer->data, 1, buffer->size, file) : 0;
  return fclose(file) == 0 && written == buffer->size;
}

static unsigned char* ReadFile(const char* dir, const char* name, long* size) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE* file = fopen(path, "rb");
  if (!file) return NULL;
  unsigned char* data = NULL;
  if (fseek(file, 0, SEEK_END) == 0 && (*size = ftell(file)) >= 0 &&
      fseek(file, 0, SEEK_SET) == 0) {
    data = malloc((size_t)*size + 1);
    if (data && fread(data, 1, (size_t)*size, file) != (size_t)*size) {
      free(data);
      data = NULL;
    }
  }
  fclose(file);
  return data;
}

typedef struct Frame {
  long size;
  long long pts;
  long long dts;
  int key;
} Frame;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stdout, "usage: e2e_host CLIP_DIR POLICY OUT_DIR [FAIL_AFTER]\n");
    return 2;
  }
  const char* clipDir = argv[1];
  const char* policy = argv[2];
  const char* outDir = argv[3];
  int every = strcmp(policy, "every") == 0, key = strcmp(policy, "key") == 0;
  if (!every && !key && strcmp(policy, "whole") != 0) {
    printf("unknown policy %s\n", policy);
    return 2;
  }

  char path[4096];
  snprintf(path, sizeof path, "%s/clip.txt", clipDir);
  FILE* index = fopen(path, "r");
  int num, den, width, height, count;
  if (!index || fscanf(index, "%d %d %d %d %d", &num, &den, &width, &height, &count) != 5 ||
      count < 1) {
    printf("bad %s\n", path);
    return 2;
  }
  Frame* frames = calloc((size_t)count, sizeof *frames);
  for (int i = 0; frames && i < count; ++i) {
    if (fscanf(index, "%ld %lld %lld %d", &frames[i].size, &frames[i].pts, &frames[i].dts,
               &frames[i].key) != 4) {
      printf("bad frame line %d in %s\n", i, path);
      return 2;
    }
  }
  fclose(index);
  long avccSize = 0, dataSize = 0;
  unsigned char* avcc = ReadFile(clipDir, "avcc.bin", &avccSize);
  unsigned char* data = ReadFile(clipDir, "frames.bin", &dataSize);
  if (!frames || !avcc || !data) {
    printf("cannot read the clip in %s\n", clipDir);
    return 2;
  }

  HostState state;
  memset(&state, 0, sizeof state);
  state.failAfter = argc == 5 ? atol(argv[4]) : -1;
  snprintf(path, sizeof path, "%s/run.txt", outDir);
  FILE* log = fopen(path, "w");
  if (!log) {
    printf("cannot write in %s\n", outDir);
    return 2;
  }

  CustomIoFactory* factory = NULL;
  Mp4Muxer* muxer = NULL;
  if (!CustomIoFactoryCreate(&factory, CreateCallback, ReleaseCallback)) {
    printf("broken: no factory\n");
    return 1;
  }
  Mp4MuxerParams params = {factory, avcc,  (int32_t)avccSize, AV_CODEC_ID_H264_VALUE, num, den,
                           width,   height};
  g_creating = &state;
  if (!Mp4MuxerCreate(&muxer, &params)) {
    printf("broken: no muxer\n");
    return 1;
  }
  g_creating = NULL;
  if (state.creates != 1 || !state.handle) Fail(&state, "create callback not run once");
  if (state.stream.size != 0) Fail(&state, "bytes written during create");

  snprintf(path, sizeof path, "%s/params.txt", clipDir);
  FILE* settings = fopen(path, "r");
  if (settings) {
    long number;
    long long value;
    while (fscanf(settings, "%ld %lld", &number, &value) == 2) {
      int32_t status = Mp4MuxerSetParameter(muxer, (int32_t)number, (int64_t)value);
      fprintf(log, "parameter %ld %lld %d\n", number, value, (int)status);
      if (status != 0) Fail(&state, "a parameter in range was refused");
    }
    fclose(settings);
  }

  int fragment = 0;
  char name[64];
  Mp4MuxerWriteHeader(muxer, &params);
  fprintf(log, "header %zu\n", state.segment.size);
  if (state.failAfter < 0 && !WriteFile(outDir, "init.mp4", &state.segment)) return 2;
  state.segment.size = 0;

  long offset = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0 && (every || (key && frames[i].key == 1))) {
      int32_t status = Mp4MuxerCloseFragment(muxer);
      fprintf(log, "close %d %d %zu\n", i, (int)status, state.segment.size);
      snprintf(name, sizeof name, "frag-%05d.m4s", ++fragment);
      if (state.failAfter < 0 && !WriteFile(outDir, name, &state.segment)) return 2;
      state.segment.size = 0;
    }
    if (offset + frames[i].size > dataSize) {
      printf("frames.bin too short\n");
      return 2;
    }
    Mp4MuxerPacket packet = {data + offset, (int32_t)frames[i].size, frames[i].pts, frames[i].dts,
                             frames[i].key};
    Mp4MuxerWriteDataPacket(muxer, &packet);
    offset += frames[i].size;
  }
  Mp4MuxerEndWrite(muxer);
  fprintf(log, "end %zu\n", state.segment.size);
  snprintf(name, sizeof name, "frag-%05d.m4s", ++fragment);
  if (state.failAfter < 0 && !WriteFile(outDir, name, &state.segment)) return 2;
  if (!WriteFile(outDir, state.failAfter < 0 ? "stream.mp4" : "delivered.bin", &state.stream)) {
    return 2;
  }

  size_t before = state.stream.size;
  Mp4MuxerRelease(&muxer);
  if (muxer) Fail(&state, "muxer variable not cleared");
  if (state.releases != 1) Fail(&state, "release callback not run once");
  if (state.stream.size != before) Fail(&state, "bytes written during release");
  CustomIoFactoryRelease(&factory);
  fprintf(log, "pieces %ld max %d\n", state.pieces, state.maxPiece);
  fclose(log);

  free(state.segment.data);
  free(state.stream.data);
  free(frames);
  free(avcc);
  free(data);
  return state.broken ? 1 : 0;
}
