/*
 * Demuxes test media with FFmpeg into plain packet lists whose timestamps count frames for video
 * and samples for audio, so no FFmpeg object outlives a load. GetClip and GetAudioClip look a
 * short name up in a fixed table, load the file from FRAGMUX_CLIP_DIR and keep the result in
 * static storage. SyntheticClip starts from GetClip's c25 and replaces the packets. A failed check
 * goes through Fail, which ends the process, so callers get no error to handle.
 */
#include "support/clip.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace fragmux_test {
namespace {

// Being noreturn, it lets callers go on using a checked value without another branch, and lets
// GetAudioClip end without a return.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "clip: %s\n", what.c_str());
  std::abort();
}

struct ClipInfo {
  int fpsNum;
  int fpsDen;
};

// The clips tests/CMakeLists.txt makes, with their nominal rates.
const std::map<std::string, ClipInfo>& KnownClips() {
  static const std::map<std::string, ClipInfo> clips = {
      {"c24", {24, 1}},    {"c25", {25, 1}},         {"c25b", {25, 1}}, {"c30", {30, 1}},
      {"c30b", {30, 1}},   {"c2997", {30000, 1001}}, {"c60", {60, 1}},  {"long", {25, 1}},
      {"annexb", {25, 1}}, {"hevc", {25, 1}},        {"av1", {25, 1}},
  };
  return clips;
}

}  // namespace

Clip LoadClip(const std::string& path, int fpsNum, int fpsDen) {
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) Fail("cannot open " + path);
  if (avformat_find_stream_info(input, nullptr) < 0) Fail("no stream info in " + path);
  const int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) Fail("no video in " + path);
  const AVStream* stream = input->streams[index];

  Clip clip;
  clip.name = path;
  clip.fpsNum = fpsNum;
  clip.fpsDen = fpsDen;
  clip.width = stream->codecpar->width;
  clip.height = stream->codecpar->height;
  clip.extradata.assign(stream->codecpar->extradata,
                        stream->codecpar->extradata + stream->codecpar->extradata_size);
  // One tick is one frame, the inverse of the rate. At 25 fps and a 1/12800 time base, dts 1024
  // becomes frame 2. Rounding to nearest absorbs time bases that cannot hold a frame's length
  // exactly.
  const AVRational frame{fpsDen, fpsNum};
  const auto rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
  AVPacket* packet = av_packet_alloc();
  int64_t nextDts = 0;
  while (av_read_frame(input, packet) >= 0) {
    if (packet->stream_index == index) {
      ClipPacket out;
      out.data.assign(packet->data, packet->data + packet->size);
      out.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      // Raw streams carry no timestamps: count frames then.
      out.dts = packet->dts == AV_NOPTS_VALUE
                    ? nextDts
                    : av_rescale_q_rnd(packet->dts, stream->time_base, frame, rounding);
      out.pts = packet->pts == AV_NOPTS_VALUE
                    ? out.dts
                    : av_rescale_q_rnd(packet->pts, stream->time_base, frame, rounding);
      // Follows real timestamps too, so a packet without one continues from the packet before it.
      nextDts = out.dts + 1;
      clip.packets.push_back(std::move(out));
    }
    // The same packet is filled again by the next read, so its buffer is released here, after the
    // bytes were copied out. Packets of other streams need this as well.
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&input);
  if (clip.packets.empty()) Fail("no packets in " + path);
  return clip;
}

const Clip& GetClip(std::string_view clipName) {
  const std::string name(clipName);
  static std::mutex mutex;
  static std::map<std::string, Clip> cache;
  // Held through the load, so two threads asking for the same clip do not read it twice. Map nodes
  // stay in place on insertion, which keeps references returned earlier valid.
  std::lock_guard<std::mutex> lock(mutex);
  auto found = cache.find(name);
  if (found != cache.end()) return found->second;
  auto known = KnownClips().find(name);
  if (known == KnownClips().end()) Fail("unknown clip " + name);
  const std::string ext = name == "annexb" ? ".h264" : ".mp4";
  Clip clip = LoadClip(std::string(FRAGMUX_CLIP_DIR) + "/" + name + ext, known->second.fpsNum,
                       known->second.fpsDen);
  clip.name = name;
  return cache.emplace(name, std::move(clip)).first->second;
}

// size must be at least 5: four length bytes and the NAL unit's header byte.
Clip SyntheticClip(int size, int frames) {
  // A copy, so the cached c25 keeps its own packets.
  Clip clip = GetClip("c25");
  clip.name = "synthetic";
  clip.packets.clear();
  // Seeding from size makes the output repeatable; the seed carries on from frame to frame, so
  // their contents differ.
  uint32_t seed = static_cast<uint32_t>(size);
  for (int i = 0; i < frames; ++i) {
    ClipPacket p;
    p.data.resize(size);
    // The length leaves out its own four bytes and is stored big-endian: size 1000 gives 996,
    // written as 00 00 03 E4.
    const uint32_t length = static_cast<uint32_t>(size - 4);
    p.data[0] = static_cast<uint8_t>(length >> 24);
    p.data[1] = static_cast<uint8_t>(length >> 16);
    p.data[2] = static_cast<uint8_t>(length >> 8);
    p.data[3] = static_cast<uint8_t>(length);
    p.key = i % 25 == 0;
    // NAL unit headers: 0x65 is an IDR slice (type 5), 0x41 a non-IDR slice (type 1).
    p.data[4] = p.key ? 0x65 : 0x41;
    for (int b = 5; b < size; ++b) {
      // The product wraps modulo 2^32. The top byte is used because the low bits of such a
      // generator repeat after a short period.
      seed = seed * 1664525u + 1013904223u;
      p.data[b] = static_cast<uint8_t>(seed >> 24);
    }
    p.pts = p.dts = i;
    clip.packets.push_back(std::move(p));
  }
  return clip;
}

AudioClip LoadAudioClip(const std::string& path) {
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) Fail("cannot open " + path);
  if (avformat_find_stream_info(input, nullptr) < 0) Fail("no stream info in " + path);
  const int index = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) Fail("no audio in " + path);
  const AVStream* stream = input->streams[index];
  const AVCodecParameters* par = stream->codecpar;
  AudioClip clip;
  clip.codecId = par->codec_id;
  clip.sampleRate = par->sample_rate;
  clip.channels = par->ch_layout.nb_channels;
  clip.extradata.assign(par->extradata, par->extradata + par->extradata_size);
  // One tick is one sample: at 48000 Hz, 1920 ticks of a 1/90000 time base become 1024.
  const AVRational samples{1, par->sample_rate};
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(input, packet) >= 0) {
    if (packet->stream_index == index) {
      ClipPacket out;
      out.data.assign(packet->data, packet->data + packet->size);
      // Set for each audio packet, whatever flag the demuxer gave it.
      out.key = true;
      out.dts = av_rescale_q(packet->dts, stream->time_base, samples);
      out.pts = av_rescale_q(packet->pts, stream->time_base, samples);
      clip.packets.push_back(std::move(out));
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&input);
  if (clip.packets.empty()) Fail("no packets in " + path);
  return clip;
}

const AudioClip& GetAudioClip(std::string_view clipName) {
  static const std::vector<std::pair<std::string, std::string>> kFiles = {{"aac48", "aac48.m4a"},
                                                                          {"aac44", "aac44.m4a"},
                                                                          {"opus", "opus.ogg"},
                                                                          {"mp3", "mp3.mp3"},
                                                                          {"flac", "flac.flac"}};
  static std::vector<std::pair<std::string, AudioClip>> loaded;
  for (const auto& entry : loaded) {
    if (entry.first == clipName) return entry.second;
  }
  for (const auto& [name, file] : kFiles) {
    if (name != clipName) continue;
    loaded.emplace_back(name, LoadAudioClip(std::string(FRAGMUX_CLIP_DIR) + "/" + file));
    return loaded.back().second;
  }
  Fail("unknown audio clip " + std::string(clipName));
}

}  // namespace fragmux_test
