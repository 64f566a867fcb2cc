/* mux_file INPUT OUTPUT.mp4: writes the first H.264 video stream of any file FFmpeg can open as
 * fragmented MP4, a fragment at each key frame. The demuxer hands over the codec configuration
 * (an avcC record from mp4/mkv/flv, Annex B parameter sets from MPEG-TS) and each frame with its
 * own timestamps, which go to the library unchanged, in the stream's own time base. */
#include <fragmux.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <stdio.h>

static FILE* output; /* one output: the write callback's opaque is the library's own handle */

static int write_cb(void* opaque, uint8_t* buf, int size) {
  (void)opaque;
  return fwrite(buf, 1, size, output) == (size_t)size ? size : AVERROR(EIO);
}
static void create_cb(CustomIO** slot) { CustomIOCreate(NULL, slot, 1, write_cb); }
static void release_cb(CustomIO** slot) { CustomIORelease(slot); }

typedef struct Host {
  Mp4Muxer* muxer;
  AVRational tb, ticks; /* the stream's time base and the library's */
  int64_t period;       /* one frame, in ticks */
  int64_t frames;
  AVPacket* held[16]; /* frames read before the first known dts */
  int held_count;
  int failed;
} Host;

static void write_frame(Host* h, const AVPacket* pkt, int64_t dts) {
  int key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  if (h->frames > 0 && key && Mp4MuxerCloseFragment(h->muxer) != 1) h->failed = 1;
  int64_t pts = pkt->pts == AV_NOPTS_VALUE ? pkt->pts : av_rescale_q(pkt->pts, h->tb, h->ticks);
  Mp4MuxerPacket packet = {pkt->data, pkt->size, pts, dts, key};
  Mp4MuxerWriteDataPacket(h->muxer, &packet);
  ++h->frames;
}

/* Demuxers leave the dts of a reordered stream's first frames unset (Matroska): they are held
 * and placed one frame period apart before the first known dts. */
static void write_held(Host* h, int64_t next_dts) {
  for (int i = 0; i < h->held_count; ++i) {
    write_frame(h, h->held[i], next_dts - (h->held_count - i) * h->period);
    av_packet_free(&h->held[i]);
  }
  h->held_count = 0;
}

static void take(Host* h, AVPacket* pkt) {
  int key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  if (h->frames == 0 && h->held_count == 0 && !key) return; /* not decodable: no key frame yet */
  if (pkt->dts == AV_NOPTS_VALUE) {
    if (h->held_count == 16)
      write_held(h, av_rescale_q(h->held[0]->pts, h->tb, h->ticks) + 16 * h->period);
    if (!(h->held[h->held_count] = av_packet_clone(pkt))) h->failed = 1;
    h->held_count += !h->failed;
    return;
  }
  int64_t dts = av_rescale_q(pkt->dts, h->tb, h->ticks);
  write_held(h, dts);
  write_frame(h, pkt, dts);
}

static int mux(AVFormatContext* in, const AVStream* st, Host* h) {
  AVPacket* pkt = av_packet_alloc();
  while (pkt && !h->failed && av_read_frame(in, pkt) >= 0) {
    if (pkt->stream_index == st->index) take(h, pkt);
    av_packet_unref(pkt);
  }
  if (h->held_count > 0)
    write_held(h, av_rescale_q(h->held[0]->pts, h->tb, h->ticks) + h->held_count * h->period);
  av_packet_free(&pkt);
  Mp4MuxerEndWrite(h->muxer);
  return h->frames > 0 && !h->failed ? 0 : 1;
}

static int package(AVFormatContext* in, const AVStream* st) {
  const AVCodecParameters* par = st->codecpar;
  AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : (AVRational){25, 1};
  CustomIoFactory* factory = NULL;
  Mp4Muxer* muxer = NULL;
  int status = 1;
  if (!CustomIoFactoryCreate(&factory, create_cb, release_cb)) return 1;
  Mp4MuxerParams params = {factory,  par->extradata, par->extradata_size, AV_CODEC_ID_H264,
                           rate.num, rate.den,       par->width,          par->height};
  /* The library's timescale counts ticks of 1/N s: a time base of 1/N (mp4, mkv, ts, flv) is
   * used as it is, any other is read as 1/90000 s. */
  Host host = {.tb = st->time_base,
               .ticks = st->time_base.num == 1 ? st->time_base : (AVRational){1, 90000}};
  host.period = av_rescale_q(1, av_inv_q(rate), host.ticks);
  if (Mp4MuxerCreate(&muxer, &params)) {
    Mp4MuxerSetParameter(muxer, FRAGMUX_PARAM_TIMESCALE, host.ticks.den);
    Mp4MuxerSetParameter(muxer, FRAGMUX_PARAM_ZERO_START, 1); /* B-frames: first shown at 0 */
    Mp4MuxerWriteHeader(muxer, &params);
    host.muxer = muxer;
    status = mux(in, st, &host);
    Mp4MuxerRelease(&muxer);
  }
  CustomIoFactoryRelease(&factory);
  return status;
}

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR); /* not FFmpeg's warning of the zero start: it is expected */
  AVFormatContext* in = NULL;
  if (argc != 3) {
    fprintf(stderr, "usage: mux_file INPUT OUTPUT.mp4\n");
    return 2;
  }
  if (avformat_open_input(&in, argv[1], NULL, NULL) < 0 ||
      avformat_find_stream_info(in, NULL) < 0) {
    fprintf(stderr, "mux_file: cannot read '%s'\n", argv[1]);
    return 1;
  }
  int index = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, NULL, 0);
  if (index < 0 || in->streams[index]->codecpar->codec_id != AV_CODEC_ID_H264) {
    fprintf(stderr, "mux_file: '%s' has no H.264 video stream\n", argv[1]);
    avformat_close_input(&in);
    return 1;
  }
  output = fopen(argv[2], "wb");
  int status = output ? package(in, in->streams[index]) : 1;
  /* A failed write fails the library's later calls; the file's error flag says it happened. */
  if (output && (ferror(output) | fclose(output))) status = 1;
  avformat_close_input(&in);
  return status;
}
