/*
 * Connects a muxer's output callback to a Sink that splits the byte stream back into top-level MP4
 * boxes. Lane::Create builds the IO factory and the muxer, and the IO handle made on the way
 * carries the lane's sink. From then on each packet goes through WritePacket to Sink::Take, which
 * writes it to the output file and lets Route, StartBox and Emit sort its bytes into init data,
 * segments or index. The parser's state lives in the Sink between calls, so packets may break
 * anywhere.
 */
#include "package/track_lane.h"

#include <algorithm>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/error.h>
}

#include "input/frame_source.h"

namespace fragmux_cli {
namespace {

// Big-endian, as MP4 box sizes are: bytes 00 00 01 10 give 272. Each byte is widened before the
// shift so that a high first byte can't overflow a signed int.
uint32_t Read32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The factory's create callback has no context argument: the sink travels through this
// variable for the length of Mp4MuxerCreate() only.
thread_local Sink* creatingSink = nullptr;

// The pointer is stored back after it is read, so the next packet finds it in the slot too.
Sink* SinkOf(CustomIO* io) {
  void* value = nullptr;
  CustomIOGetManagedOpaque(&io, &value);
  CustomIOSetManagedOpaque(&io, &value);
  return static_cast<Sink*>(value);
}

int WritePacket(void* opaque, uint8_t* buf, int size) {
  Sink* sink = SinkOf(static_cast<CustomIO*>(opaque));
  if (!sink) return AVERROR(EINVAL);
  return sink->Take(buf, static_cast<size_t>(size));
}

void CreateIo(CustomIO** slot) {
  if (!CustomIOCreate(nullptr, slot, 1, &WritePacket)) return;
  void* value = creatingSink;
  CustomIOSetManagedOpaque(slot, &value);
}

// The sink is only taken out of the slot, not deleted: it is a member of the Lane.
void ReleaseIo(CustomIO** slot) {
  void* value = nullptr;
  CustomIOGetManagedOpaque(slot, &value);
  CustomIORelease(slot);
}

}  // namespace

int Sink::Take(const uint8_t* data, size_t size) {
  if (failed()) return AVERROR(EIO);
  // The muxer expects an error code, so these exceptions stop here; a CliError is kept for the
  // caller to rethrow through error().
  try {
    if (file_) {
      fileError_ = file_->Write(data, size);
      if (fileError_) return AVERROR(fileError_);
    }
    bytes_ += size;
    Route(data, size);
  } catch (const CliError&) {
    error_ = std::current_exception();
    return AVERROR(EIO);
  } catch (const std::bad_alloc&) {
    outOfMemory_ = true;
    return AVERROR(ENOMEM);
  }
  return static_cast<int>(size);
}

void Sink::EndPart() {
  if (file_) fileError_ = file_->EndFragment();
}

void Sink::EndFragment() {
  if (segmentOpen_) {
    segmentOpen_ = false;
    if (segments_) segments_->End();
  }
  if (file_) fileError_ = file_->EndFragment();
}

void Sink::Route(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    // A header can be split over packets: 5 bytes now leave headerNeed_ at 3, and StartBox waits
    // for those.
    if (headerNeed_ > 0) {
      const size_t n = std::min(headerNeed_, size - at);
      std::memcpy(header_ + headerHave_, data + at, n);
      headerHave_ += n;
      headerNeed_ -= n;
      at += n;
      if (headerNeed_ == 0) StartBox();
      continue;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, size - at));
    Emit(data + at, n);
    left_ -= n;
    at += n;
    if (left_ == 0) {
      headerHave_ = 0;
      headerNeed_ = 8;
    }
  }
}

// The header is complete: its first 8 bytes, or 16 for a box with a 64-bit size.
void Sink::StartBox() {
  const uint32_t size32 = Read32(header_);
  // Size 1 announces a 64-bit size after the type, so 8 more bytes are collected and Route calls
  // this again with 16.
  if (size32 == 1 && headerHave_ == 8) {
    headerNeed_ = 8;
    return;
  }
  uint64_t size = size32;
  if (size32 == 1) size = (uint64_t{Read32(header_ + 8)} << 32) | Read32(header_ + 12);
  if (size32 == 0) size = UINT64_MAX;  // to the end of the stream
  if (size < headerHave_) throw CliError("the muxer wrote a malformed box");
  std::memcpy(type_, header_ + 4, 4);
  if (std::memcmp(type_, "ftyp", 4) == 0 || std::memcmp(type_, "moov", 4) == 0) {
    part_ = Part::kInit;
  } else if (std::memcmp(type_, "mfra", 4) == 0) {
    part_ = Part::kIndex;
    sawIndex_ = true;
  } else {
    part_ = Part::kFragment;
  }
  isMoof_ = std::memcmp(type_, "moof", 4) == 0;
  // The first fragment box opens the segment and later ones join it until EndFragment, which keeps
  // a moof and its mdat together. The name must be set before that first box.
  if (part_ == Part::kFragment && (segments_ || live_) && !segmentOpen_) {
    if (segments_) segments_->Begin(nextSegment_);
    if (live_) live_->BeginSegment();
    segmentOpen_ = true;
  }
  // The size counts the header: a 24-byte box with an 8-byte header leaves 16 to come.
  left_ = size == UINT64_MAX ? size : size - headerHave_;
  Emit(header_, headerHave_);
  if (left_ == 0) {
    headerHave_ = 0;
    headerNeed_ = 8;
  }
}

void Sink::Emit(const uint8_t* data, size_t size) {
  switch (part_) {
    case Part::kInit:
      init_.insert(init_.end(), data, data + size);
      break;
    case Part::kFragment:
      segmentBytes_ += size;
      if (isMoof_) moof_.insert(moof_.end(), data, data + size);
      if (segmentOpen_ && segments_) segments_->Write(data, size);
      if (segmentOpen_ && live_) live_->Write(data, size);
      break;
    case Part::kIndex:
      break;
  }
}

Lane::~Lane() {
  // The muxer goes first because it was created with this factory.
  Mp4MuxerRelease(&muxer_);
  CustomIoFactoryRelease(&factory_);
}

void Lane::Create(const Mp4MuxerParams& params) {
  if (!CustomIoFactoryCreate(&factory_, &CreateIo, &ReleaseIo)) throw CliError("out of memory");
  Mp4MuxerParams withFactory = params;
  withFactory.ioFactory = factory_;
  creatingSink = &sink;
  Mp4MuxerCreate(&muxer_, &withFactory);
  creatingSink = nullptr;
  if (!muxer_) throw CliError("cannot create the muxer");
  if (!hasVideo()) Set(FRAGMUX_PARAM_VIDEO, 0);
}

void Lane::AddAudio(const AudioInfo& audio) {
  Mp4MuxerAudioParams params{};
  params.extradata = audio.extradata.empty() ? nullptr : audio.extradata.data();
  params.extradataSize = static_cast<int32_t>(audio.extradata.size());
  params.codecId = audio.codecId;
  params.sampleRate = audio.sampleRate;
  params.channels = audio.channels;
  const int32_t status = Mp4MuxerAddAudioTrack(muxer_, &params);
  if (status < 0) {
    throw CliError("the muxer refused the sound track (codec " + std::to_string(params.codecId) +
                   ", " + std::to_string(params.sampleRate) + " Hz, " +
                   std::to_string(params.channels) + " channels)");
  }
  if (audio.bitRate > 0) {
    // The bit rate is capped at the largest 32-bit value; zero or less leaves the parameter unset.
    Set(FRAGMUX_PARAM_AUDIO_BITRATE, std::min<int64_t>(audio.bitRate, INT32_MAX));
  }
}

void Lane::Set(int32_t parameter, int64_t value) {
  if (Mp4MuxerSetParameter(muxer_, parameter, value) < 0) {
    throw CliError("the muxer refused parameter " + std::to_string(parameter) + " = " +
                   std::to_string(value));
  }
}

// The sink belongs to the Lane, so its counters and init bytes can still be read afterwards.
void Lane::Release() { Mp4MuxerRelease(&muxer_); }

}  // namespace fragmux_cli
