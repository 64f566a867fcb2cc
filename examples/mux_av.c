/* mux_av INPUT OUTPUT.mp4: writes the first H.264 video stream and the first audio stream (AAC,
 * Opus, MP3 or FLAC) of a file FFmpeg can open as one fragmented MP4 with both tracks, a fragment
 * at each video key frame. The demuxer's codec configurations and timestamps go to the library
 * as they come: the video's in the stream's time base, the sound's in its sample rate. Both
 * tracks count from the earlier of their first dts, so the sound keeps its place beside the
 * picture. */
#include <fragmux.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <stdio.h>

/* The host's state for the one stream it writes, found through the handle's user value. */
typedef struct Output {
  FILE* file;
} Output;

static Output* creating; /* the create callback gets nothing but its slot */

static int write_cb(void* opaque, uint8_t* buf, int size) {
  Output* out = CustomIOGetUserOpaque(opaque);
  return fwrite(buf, 1, size, out->file) == (size_t)size ? size : AVERROR(EIO);
}
static void create_cb(CustomIO** slot) { CustomIOCreate(creating, slot, 1, write_cb); }
static void release_cb(CustomIO** slot) { CustomIORelease(slot); }

static int add_audio(Mp4Muxer* muxer, const AVCodecParameters* par) {
  Mp4MuxerAudioParams audio = {par->extradata,   par->extradata_size,        par->codec_id,
                               par->sample_rate, par->ch_layout.nb_channels, 0};
  return Mp4MuxerAddAudioTrack(muxer, &audio);
}

static int mux(AVFormatContext* in, int v, int a, Mp4Muxer* muxer) {
  const AVStream* audio = in->streams[a];
  const AVRational samples = {1, audio->codecpar->sample_rate};
  int64_t frames = 0;
  AVPacket* pkt = av_packet_alloc();
  while (pkt && av_read_frame(in, pkt) >= 0) {
    const int key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    if (pkt->stream_index == v && (frames > 0 || key)) {
      if (frames++ > 0 && key && Mp4MuxerCloseFragment(muxer) != 1) break;
      Mp4MuxerPacket p = {pkt->data, pkt->size, pkt->pts, pkt->dts, key};
      Mp4MuxerWriteDataPacket(muxer, &p);
    } else if (pkt->stream_index == a) {
      const int64_t dts = av_rescale_q(pkt->dts, audio->time_base, samples);
      Mp4MuxerPacket p = {pkt->data, pkt->size, dts, dts, 1};
      Mp4MuxerWriteAudioPacket(muxer, &p);
    }
    av_packet_unref(pkt);
    if (Mp4MuxerLastError(muxer) < 0) break;
  }
  av_packet_free(&pkt);
  return Mp4MuxerLastError(muxer);
}

int main(int argc, char** argv) {
  if (argc != 3) return fprintf(stderr, "usage: %s INPUT OUTPUT.mp4\n", argv[0]), 2;
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* in = NULL;
  if (avformat_open_input(&in, argv[1], NULL, NULL) < 0 || avformat_find_stream_info(in, NULL) < 0)
    return fprintf(stderr, "cannot read %s\n", argv[1]), 1;
  const int v = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, NULL, 0);
  const int a = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, NULL, 0);
  if (v < 0 || a < 0 || in->streams[v]->codecpar->codec_id != AV_CODEC_ID_H264)
    return fprintf(stderr, "no H.264 video and sound in %s\n", argv[1]), 1;
  const AVCodecParameters* par = in->streams[v]->codecpar;
  Output out = {fopen(argv[2], "wb")};
  if (!out.file) return fprintf(stderr, "cannot write %s\n", argv[2]), 1;

  CustomIoFactory* factory = NULL;
  Mp4Muxer* muxer = NULL;
  CustomIoFactoryCreate(&factory, create_cb, release_cb);
  /* The nominal rate: the last frame of a fragment lasts one period. */
  AVRational rate = in->streams[v]->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = (AVRational){25, 1};
  Mp4MuxerParams params = {factory,  par->extradata, par->extradata_size, AV_CODEC_ID_H264,
                           rate.num, rate.den,       par->width,          par->height};
  creating = &out;
  Mp4MuxerCreate(&muxer, &params);
  creating = NULL;
  /* The video's timestamps in its own time base, unrounded (1/N s). */
  const AVRational tb = in->streams[v]->time_base;
  int status = Mp4MuxerSetParameter(muxer, FRAGMUX_PARAM_TIMESCALE, tb.num == 1 ? tb.den : 0);
  if (status == 0) status = add_audio(muxer, in->streams[a]->codecpar);
  if (status == 0 && tb.num == 1) {
    Mp4MuxerWriteHeader(muxer, &params);
    status = Mp4MuxerLastError(muxer);
  }
  if (status == 0) status = mux(in, v, a, muxer);
  if (status == 0) {
    Mp4MuxerEndWrite(muxer);
    status = Mp4MuxerLastError(muxer);
  }
  Mp4MuxerRelease(&muxer);
  CustomIoFactoryRelease(&factory);
  avformat_close_input(&in);
  if (fclose(out.file) != 0 && status == 0) status = AVERROR(EIO);
  if (status < 0) fprintf(stderr, "muxing failed: %s\n", av_err2str(status));
  return status < 0;
}
