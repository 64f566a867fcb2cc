/*
 * fragmux: fragmented MP4 from H.264, HEVC or AV1 frames and AAC, Opus, MP3 or FLAC sound,
 * delivered through the host's own write callback.
 *
 * One muxing run:
 *   1. CustomIoFactoryCreate() with two host functions (create and release an IO handle).
 *   2. Mp4MuxerCreate() with an Mp4MuxerParams that names the factory; the factory's create
 *      function runs once, inside this call, and makes the muxer's IO handle with
 *      CustomIOCreate().
 *   3. Mp4MuxerSetParameter() for any setting that differs from its default (version 1.1),
 *      Mp4MuxerAddAudioTrack() for a track of sound (version 1.2),
 *      Mp4MuxerWriteHeader(), then Mp4MuxerWriteDataPacket() once per frame (and
 *      Mp4MuxerWriteAudioPacket() once per audio frame, interleaved as they arrive),
 *      Mp4MuxerCloseFragment() (or, version 1.2, Mp4MuxerCloseFragmentAt() with the next
 *      fragment's first dts) wherever a fragment ends, and Mp4MuxerEndWrite() at the end.
 *      The output reaches the host's write callback from inside these calls, on the calling
 *      thread, in pieces of at most 4096 bytes; every byte a call produces is delivered before
 *      the call returns.
 *   4. Mp4MuxerRelease(); the factory's release function runs once, inside this call.
 *   5. CustomIoFactoryRelease() once no muxer made from the factory is left.
 *
 * The library has no global state, starts no threads and takes no locks. Distinct muxers are
 * independent; calls on one muxer (and on the IO handle it uses) must not overlap across
 * threads. On one thread, a call on a muxer made from inside that muxer's write callback, while
 * one of its calls runs, is refused and changes nothing: Mp4MuxerCloseFragment(),
 * Mp4MuxerCloseFragmentAt() and Mp4MuxerSetParameter() return AVERROR(EINVAL),
 * Mp4MuxerWriteHeader(), Mp4MuxerWriteDataPacket() and Mp4MuxerEndWrite() print their
 * messages, and Mp4MuxerRelease() does nothing. Calls on other muxers from inside a callback
 * work as anywhere else.
 *
 * Failures of the header, a packet or the trailer are reported by one fixed message on the
 * standard error stream ("Writing header error", "Writing video frame error",
 * "Writing audio frame error", "Writing trailer error"), with no line end (none with
 * FRAGMUX_PARAM_MESSAGES 0). Of the muxer's calls only the closes, Mp4MuxerSetParameter() and
 * Mp4MuxerAddAudioTrack() return a status; from version 1.2 on, Mp4MuxerLastError() tells what
 * any call on a muxer came to.
 */
#ifndef FRAGMUX_H
#define FRAGMUX_H

#include <stdint.h>

#define FRAGMUX_VERSION_MAJOR 1
#define FRAGMUX_VERSION_MINOR 2
#define FRAGMUX_VERSION_PATCH 0
#define FRAGMUX_VERSION_NUMBER \
  (FRAGMUX_VERSION_MAJOR * 10000 + FRAGMUX_VERSION_MINOR * 100 + FRAGMUX_VERSION_PATCH)

#if defined(_WIN32)
#if defined(FRAGMUX_BUILDING)
#define FRAGMUX_API __declspec(dllexport)
#else
#define FRAGMUX_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) && __GNUC__ >= 4
#define FRAGMUX_API __attribute__((visibility("default")))
#else
#define FRAGMUX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Handles. The host only ever holds them by pointer. */
typedef struct CustomIO CustomIO;
typedef struct CustomIoFactory CustomIoFactory;
typedef struct Mp4Muxer Mp4Muxer;

/*
 * The host's write callback: exactly the write-function type of FFmpeg 5.1's
 * avio_alloc_context().
 *   opaque: always the CustomIO whose IO context is writing (never its userOpaque).
 *   buf:    the bytes to write; valid only during the call; the callback must not change them.
 *   size:   their count, 1 to 4096.
 * Returns size, or a negative FFmpeg error code (AVERROR(...)) to report a failure; a failure
 * fails the muxing call in progress and every later one on that muxer. As in FFmpeg, any result
 * that is not negative (0, fewer bytes than size, or more) counts as all size bytes taken:
 * nothing is passed again.
 * Called only from inside the Mp4Muxer working functions, on their thread. It may use
 * CustomIOSetManagedOpaque() / CustomIOGetManagedOpaque() on its handle, never release it; a
 * call on its own muxer is refused (see above).
 */
typedef int (*CustomIoWritePacketFn)(void* opaque, uint8_t* buf, int size);

/*
 * The factory's create callback. slot is the address of a CustomIO pointer that holds null;
 * the callback leaves a live handle there, normally with
 * CustomIOCreate(userOpaque, slot, 1, writeCallback). slot is valid only during the call.
 */
typedef void (*CustomIoCreateFn)(CustomIO** slot);

/*
 * The factory's release callback. slot holds the handle to release; release it with
 * CustomIORelease(slot). slot lies inside memory that the release frees: after
 * CustomIORelease() has returned it must be neither read nor written. Before that the
 * callback may use CustomIOGetManagedOpaque(slot, ...) to take back its value.
 */
typedef void (*CustomIoReleaseFn)(CustomIO** slot);

/*
 * Stream parameters. Plain record, fields in declared order at natural alignment; the library
 * only reads it, during the call that receives it.
 */
typedef struct Mp4MuxerParams {
  /* Factory of the muxer's IO handle. Borrowed; must stay valid until Mp4MuxerRelease(). */
  CustomIoFactory* ioFactory;
  /* The codec configuration, of which only the framing is checked (not the parameter sets
   * themselves), in one of two forms for the codec FRAGMUX_PARAM_VIDEO_CODEC names:
   *   H.264 (the default): an avcC record (first byte 1, at least 7 bytes, its SPS and PPS
   *     counts and lengths all inside it), or Annex B (starting with a start code, 00 00 01 or
   *     00 00 00 01, and holding at least one SPS, NAL type 7, and one PPS, NAL type 8);
   *   HEVC: an hvcC record (configurationVersion 1, at least 23 bytes, each of its arrays with
   *     its NAL units inside it), or Annex B holding at least one VPS, SPS and PPS (NAL types
   *     32, 33 and 34);
   *   AV1: an av1C record (first byte 0x81, at least 4 bytes), or OBUs in the low-overhead
   *     form (each OBU inside the bytes) among which a sequence header (OBU type 1).
   * Anything else, an empty configuration included, makes Mp4MuxerWriteHeader() fail. Copied
   * by Mp4MuxerCreate(); the host's bytes are not used after that call returns. */
  const uint8_t* extradata;
  int32_t extradataSize;
  /* An FFmpeg AVCodecID; used only to pick the codec handed to stream creation. The stream is
   * declared H.264 unless FRAGMUX_PARAM_VIDEO_CODEC names another codec. */
  int32_t codecId;
  /* Frame rate frameRateNum / frameRateDen frames per second, both positive. The stream time
   * base, the unit of every packet timestamp, is frameRateDen / frameRateNum seconds; with
   * FRAGMUX_PARAM_TIMESCALE set, the rate gives only the nominal frame period. */
  int32_t frameRateNum;
  int32_t frameRateDen;
  /* The picture size in pixels, 1 to 65535 each (FFmpeg's mp4 muxer takes no other). */
  int32_t width;
  int32_t height;
} Mp4MuxerParams;

/*
 * One compressed frame. Plain record, fields in declared order at natural alignment; read
 * during Mp4MuxerWriteDataPacket() only, so one record may serve for every packet.
 */
typedef struct Mp4MuxerPacket {
  /* The frame's bytes, in the same form as the extradata: length-prefixed NAL units with avcC
   * or hvcC extradata, Annex B with Annex B extradata (FFmpeg converts them to length
   * prefixes); for AV1, one temporal unit of low-overhead OBUs (FFmpeg drops its temporal
   * delimiters). Needed only during the call. */
  const uint8_t* data;
  int32_t size;
  /* Presentation and decoding timestamps in frames (units of frameRateDen / frameRateNum
   * seconds; successive frames at the nominal rate have successive dts), or in 1/value s with
   * FRAGMUX_PARAM_TIMESCALE set. */
  int64_t pts;
  int64_t dts;
  /* 1 marks a key frame; any other value does not. */
  int32_t isKeyFrame;
} Mp4MuxerPacket;

/*
 * One audio track's description. Plain record, fields in declared order at natural alignment;
 * read only during Mp4MuxerAddAudioTrack(). Version 1.2 and later.
 */
typedef struct Mp4MuxerAudioParams {
  /* The codec configuration, copied: AAC's AudioSpecificConfig (2 bytes and more), Opus's
   * identification header ("OpusHead", 19 bytes and more), FLAC's STREAMINFO (34 bytes, or the
   * 42-byte "fLaC" + block form); none (null, 0) for MP3. Only its framing is checked, as
   * Mp4MuxerAddAudioTrack() says. */
  const uint8_t* extradata;
  int32_t extradataSize;
  /* AVCodecID: AAC 86018, Opus 86076, MP3 86017, FLAC 86028. */
  int32_t codecId;
  /* Hz, 1 .. 2^31-1 (Opus: the 48000 it always runs at). */
  int32_t sampleRate;
  /* 1 .. 255. */
  int32_t channels;
  /* 0 or the sample rate: the unit of audio timestamps and the track timescale. Other values
   * are refused in 1.2 and kept for a later version (FFmpeg's mp4 muxer has no option for
   * another audio timescale). */
  int32_t timescale;
} Mp4MuxerAudioParams;

/* ---- Version --------------------------------------------------------------------------- */

/*
 * The library's version at run time: FRAGMUX_VERSION_NUMBER of its build (10200 for 1.2.0), so
 * that a host which loads the library dynamically can tell 1.0, 1.1 and 1.2 apart before it
 * calls a newer function (a library older than 1.2 has no such symbol). Version 1.2 and later.
 */
FRAGMUX_API int32_t FragmuxVersion(void);

/* ---- CustomIO: the output channel ---------------------------------------------------- */

/*
 * Makes an IO handle: a write-only FFmpeg IO context over a 4096-byte buffer whose write
 * function is writePacket, with the handle itself as its opaque value.
 *   userOpaque:  stored in the handle and never read; CustomIOGetUserOpaque() hands it back.
 *   io:          receives the new handle, or null on failure; its old value is not looked at.
 *   writeFlag:   the IO context's write flag; 1 for a handle a muxer writes into.
 *   writePacket: the host's write callback.
 * Returns the new handle (the value stored through io), or null when memory runs out (nothing
 * is left allocated then). Calls no callback. Release with CustomIORelease().
 */
FRAGMUX_API CustomIO* CustomIOCreate(void* userOpaque, CustomIO** io, int32_t writeFlag,
                                     CustomIoWritePacketFn writePacket);

/*
 * Releases the handle held by *io and sets *io to null; does nothing else when *io is null.
 * Bytes still buffered are dropped, not delivered; the write callback is not called. A value
 * left in the host value slot is neither freed nor reported. io must not be null.
 * A handle that a muxer uses is released only through the factory's release callback.
 */
FRAGMUX_API void CustomIORelease(CustomIO** io);

/*
 * Parks a host value: copies *value into the host value slot of the handle *io, replacing what
 * was there unseen. *value itself is left unchanged. The library never reads, uses or frees the
 * parked value. io, *io and value must not be null.
 */
FRAGMUX_API void CustomIOSetManagedOpaque(CustomIO** io, void** value);

/*
 * Takes the host value out: *value receives the slot's content and the slot becomes null, so a
 * second call with no set in between yields null. io, *io and value must not be null.
 */
FRAGMUX_API void CustomIOGetManagedOpaque(CustomIO** io, void** value);

/*
 * The userOpaque given to CustomIOCreate(), unchanged; null for a null io. The write callback
 * receives the CustomIO as its opaque value, so this is how it finds the host's own state for
 * that stream without a global. Does not touch the host value slot. Version 1.2 and later.
 */
FRAGMUX_API void* CustomIOGetUserOpaque(const CustomIO* io);

/* ---- CustomIoFactory: how a muxer gets its IO handle --------------------------------- */

/*
 * Makes a factory from the host's two callbacks, stores it through factory and returns it;
 * stores and returns null when memory runs out. create and release must not be null when the
 * factory is given to a muxer. The host owns the factory: it must outlive every muxer made
 * from it. One factory may serve any number of muxers; the library adds no locking around the
 * callbacks, so a factory shared across threads needs callbacks that are safe to run at once.
 */
FRAGMUX_API CustomIoFactory* CustomIoFactoryCreate(CustomIoFactory** factory,
                                                   CustomIoCreateFn create,
                                                   CustomIoReleaseFn release);

/*
 * Frees the factory held by *factory and sets *factory to null; does nothing else when it is
 * null. Calls neither callback and touches no muxer or handle. factory must not be null.
 */
FRAGMUX_API void CustomIoFactoryRelease(CustomIoFactory** factory);

/* ---- Mp4Muxer: one muxing run ---------------------------------------------------------- */

/*
 * Makes a muxer for one video stream described by params (H.264 unless FRAGMUX_PARAM_VIDEO_CODEC
 * names another codec), stores it through muxer and returns it. Inside this call the factory's
 * create callback runs exactly once; no byte is written. The codec configuration bytes are copied;
 * nothing of params is kept but the factory pointer. Returns (and stores) null when params or its
 * factory is null, when memory runs out, or when the create callback leaves no handle or a handle
 * without a write callback (made with a null writePacket); a handle it did leave goes back through
 * the release callback. muxer must not be null. Release with Mp4MuxerRelease().
 */
FRAGMUX_API Mp4Muxer* Mp4MuxerCreate(Mp4Muxer** muxer, const Mp4MuxerParams* params);

/*
 * Releases the muxer held by *muxer and sets *muxer to null (already null while the release
 * callback runs); does nothing when it is null. Writes nothing: a stream that was not ended
 * with Mp4MuxerEndWrite() stays incomplete. The factory's release callback runs exactly once,
 * with the muxer's IO handle. muxer must not be null; the factory must still be valid.
 * From inside the muxer's own write callback it does nothing (*muxer keeps the handle, which
 * stays valid): release the muxer after the call that runs the callback has returned.
 */
FRAGMUX_API void Mp4MuxerRelease(Mp4Muxer** muxer);

/*
 * Parameters of Mp4MuxerSetParameter(), by number: hosts in other languages declare them so.
 * Version 1.1 and later.
 */
/* clang-format off */
#define FRAGMUX_PARAM_TIMESCALE 1 /* 0 (default): pts and dts count frames, track timescale 12800.
                                     1 .. 2^31-1: pts and dts count 1/value s, and the track
                                     timescale is value, so no timestamp is rounded. */
#define FRAGMUX_PARAM_SAR_NUM   2 /* pixel aspect ratio, written as a pasp box when both are   */
#define FRAGMUX_PARAM_SAR_DEN   3 /* set (1 .. 2^31-1); 0 (default): not stated.               */
#define FRAGMUX_PARAM_ROTATION  4 /* 0 (default), 90, 180 or 270: degrees clockwise to turn the
                                     picture for display, written in the track header's matrix
                                     (90: a = 0, b = 1, c = -1, d = 0, which ffprobe 5.1 prints
                                     as rotation -90 and Chromium shows turned clockwise), its
                                     translation in the track header's display size (the width
                                     scaled by the pixel aspect ratio).                        */
#define FRAGMUX_PARAM_INDEX     5 /* 1 (default): the trailer writes the mfra index. 0: no index
                                     is written or kept, so memory stays flat on an endless
                                     stream.                                                   */
#define FRAGMUX_PARAM_ZERO_START 6 /* 0 (default): composition offsets are never negative, so
                                     with B-frames the first frame is shown pts - dts after 0.
                                     1: signed composition offsets (trun version 1, FFmpeg's
                                     negative_cts_offsets), so the first frame is shown at 0;
                                     the mfra index counts from the first dts, as the fragments
                                     do, and the step rule of Mp4MuxerWriteDataPacket() counts
                                     the first packet's composition offset. With an audio
                                     track the header refuses 1 (version 1.2).                 */
#define FRAGMUX_PARAM_VIDEO_CODEC 7 /* 27 (default): H.264, sample entry avc1 with an avcC.
                                       173: HEVC, sample entry hvc1 with an hvcC (parameter
                                       sets in the hvcC, as Apple's players need). 226: AV1,
                                       sample entry av01 with an av1C. The configuration and the
                                       frames are of that codec (see Mp4MuxerParams); codecId
                                       still only picks what stream creation is handed. The
                                       numbers are FFmpeg 5.1's AVCodecID values and mean these
                                       codecs with every FFmpeg (7.1 numbers AV1 otherwise).
                                       Version 1.2.                                            */
#define FRAGMUX_PARAM_VIDEO       8 /* 1 (default): the muxer has the video track of its
                                       Mp4MuxerParams. 0: no video track, an audio-only muxer:
                                       the creation record's video fields are not read, the
                                       header needs only the factory and an audio track, and
                                       Mp4MuxerWriteDataPacket() is refused. Version 1.2. */
#define FRAGMUX_PARAM_MESSAGES  9 /* 1 (default): failures print their fixed message on
                                     standard error. 0: nothing is printed, for a host that
                                     reads Mp4MuxerLastError() instead. Version 1.2.           */
#define FRAGMUX_PARAM_VIDEO_BITRATE 10 /* 0 (default): not stated. 1 .. 2^31-1: the video's
                                          average bit rate in bit/s, written as a 20-byte btrt
                                          box in the video sample entry (buffer size 0, largest
                                          and average rate both the value), which WebKit's
                                          progressive playback needs. Version 1.2.             */
#define FRAGMUX_PARAM_AUDIO_BITRATE 11 /* 0 (default): not stated. 1 .. 2^31-1: the sound's
                                          average bit rate in bit/s, written as a btrt box in
                                          the audio sample entry (and in its esds for AAC and
                                          MP3). Version 1.2. */
#define FRAGMUX_PARAM_START_OFFSET 12 /* 0 (default) .. 2^62: ticks of the track timescale
                                          added to every decode time (with both tracks, of the
                                          video's; the audio gets the same time in its own
                                          ticks, rounded down). Each muxer counts from its own
                                          first dts; a host that runs a video and an audio
                                          muxer side by side gives the one that starts later
                                          the difference, so both track files share one
                                          timeline (DASH and HLS renditions need that).
                                          Version 1.2. */
/* clang-format on */

/*
 * Sets one parameter of a muxer after Mp4MuxerCreate() and before Mp4MuxerWriteHeader().
 * Returns 0, or AVERROR(EINVAL) for a null muxer, an unknown parameter, a value out of its
 * range, a call after the header was written, or a call from inside the muxer's own write
 * callback (nothing changes then). A parameter's default value (0, or 1 for INDEX) is in its
 * range: setting it restores the default.
 *   muxer:     the muxer; not kept.
 *   parameter: one of the FRAGMUX_PARAM_ numbers above.
 *   value:     the new value, in the range the parameter states.
 * A header attempt refused before any byte was written (FFmpeg's refusal included) counts as
 * not written: parameters may still change before the retry; one whose output did not reach
 * the write callback counts as written. Prints nothing. Version 1.1 and later.
 */
FRAGMUX_API int32_t Mp4MuxerSetParameter(Mp4Muxer* muxer, int32_t parameter, int64_t value);

/*
 * Writes the init segment (ftyp and a movie box without samples); all of it has reached the
 * write callback when the call returns. Only frameRateNum and frameRateDen of params are read,
 * and only when the header is written: from then on they set the unit of packet timestamps.
 * Does nothing once a header was written. Prints "Writing header error", and writes nothing,
 * when:
 *   - params is null, or its frame rate is not positive;
 *   - its frame period (frameRateDen / frameRateNum s) is 2^31 - 1 ticks of the track timescale
 *     or more (rounded down; 1/12800 s, or 1/value s with FRAGMUX_PARAM_TIMESCALE): FFmpeg
 *     takes no packet that lasts so long;
 *   - memory runs out, or FFmpeg refuses the header for another reason (the next attempt starts
 *     afresh, as if it were the first, unless memory for that ran out too);
 *   - the creation record's frame rate is not positive, its width or height lies outside
 *     1 .. 65535, or its codec configuration is in neither form described at Mp4MuxerParams;
 *   - the call comes from inside the muxer's own write callback.
 * A later attempt can cure the first three cases (with another record or other parameters, or
 * with more memory) and the last (once the call in progress has returned); the creation
 * record's faults fail every attempt. Prints the message also when the write callback
 * fails on the init segment, and when what reached the callback is not the init segment of a
 * fragmented file in the track timescale (an ftyp, then a moov with an mvex and the timescale
 * in its track's mdhd; FFmpeg drops its options when memory runs out as it copies them, and
 * writes another kind of header): that fails every later attempt too, and the stream fails as
 * after a failed delivery.
 * A null muxer does nothing.
 */
FRAGMUX_API void Mp4MuxerWriteHeader(Mp4Muxer* muxer, const Mp4MuxerParams* params);

/*
 * Adds one frame to the current fragment; it is written at the next Mp4MuxerCloseFragment() or
 * Mp4MuxerEndWrite(). Timestamps are converted to ticks of the track timescale: 1/12800 s
 * (nearest, halves away from zero), or taken unchanged with FRAGMUX_PARAM_TIMESCALE. The frame
 * lasts until the next one; the last of a fragment lasts one frame period (rounded down to the
 * tick). A fragment starts at its first frame's dts, so a dropped frame or a changing rate moves
 * no frame; only where that dts lies at most one tick after the previous fragment's end does it
 * start at that end, as FFmpeg does (with FRAGMUX_PARAM_TIMESCALE only where it is that end, so
 * no frame moves by a tick). A start before that end makes FFmpeg log one "out of range"
 * error, about an empty packet the library writes to tell it. A packet of size 0 is ignored.
 * Prints "Writing video frame error", and drops the packet, when the header is not written or
 * the stream was ended, the call comes from inside the muxer's own write callback, packet is
 * null, size is negative, data is null with a non-zero size, an earlier write of the callback
 * failed, FFmpeg refuses the packet, the packet is not framed as the configuration (checked by
 * its framing alone: with avcC, NAL units whose length prefixes, of the size the record states,
 * tile the packet exactly; with Annex B, a start code, 00 00 01 or 00 00 00 01, and at least
 * one byte after it), the packet would take the frames of the current fragment
 * past what FFmpeg can hold for one fragment (2147483583 bytes in all, INT_MAX - 64; with an
 * Annex B configuration 1610612687, as FFmpeg's conversion to length prefixes may make packets
 * up to a third larger; close the fragment and send the packet again), or its timestamps break
 * one of the rules of FFmpeg's muxer. The rules, in ticks after the conversion, with the pts
 * standing for a dts that is not set (AV_NOPTS_VALUE):
 *   - pts and dts are not both unset, and neither is INT64_MAX or converts to beyond +-2^62
 *     (with FRAGMUX_PARAM_ZERO_START 1, nor lies more than 2^62 after the first dts);
 *   - the pts is not below the dts, and at most 2^31 - 1 ticks above it;
 *   - the dts is above the previous accepted packet's, by less than 2^31 - 1 ticks (a step of
 *     2^31 - 2 ticks, about 46 hours at 1/12800 s, is the longest); with
 *     FRAGMUX_PARAM_ZERO_START 1, inside a fragment (after its first packet), the step plus the
 *     track's first accepted packet's pts - dts is less than 2^31 - 1 ticks (FFmpeg adds that
 *     offset);
 *   - after the first packet, a pts of 0 comes with a dts;
 *   - a fragment's first packet whose dts lies before the previous fragment's end is at least
 *     2 ticks after the previous packet.
 * A refused packet changes nothing: the next one is checked against the same previous dts, that
 * of the last packet accepted. Where FFmpeg itself refused the packet (memory ran out), FFmpeg
 * keeps its dts too: the same packet sent again prints the message once more (except the
 * stream's first packet at dts 0), and a packet with a later dts is taken at its own time.
 * A null muxer does nothing.
 */
FRAGMUX_API void Mp4MuxerWriteDataPacket(Mp4Muxer* muxer, const Mp4MuxerPacket* packet);

/*
 * Adds the audio track, after Mp4MuxerCreate() and before Mp4MuxerWriteHeader(); at most one.
 * It becomes track 2 beside the video (track 1), or track 1 of an audio-only muxer
 * (FRAGMUX_PARAM_VIDEO 0). Returns 0, or AVERROR(EINVAL) (null muxer or record, a value out of
 * range, a configuration whose framing is wrong, a second track, a call after the header or
 * from inside the write callback; nothing changes then), or AVERROR(ENOMEM). The framing
 * checked, without decoding the sound:
 *   - AAC: an AudioSpecificConfig with an object type other than 0, a sampling frequency index
 *     (not 13 or 14) or an explicit rate, and a defined channel configuration (0 to 7, 11 to
 *     14); sampleRate is the configuration's rate or, for SBR at the output rate, twice it;
 *   - Opus: "OpusHead", version 1, its channel count equal to channels, at most 2 channels
 *     with mapping family 0, the mapping table inside it for any other family; sampleRate
 *     48000;
 *   - MP3: no configuration;
 *   - FLAC: a STREAMINFO of 34 bytes, or "fLaC" and a STREAMINFO block header (type 0, length
 *     34) before it.
 * Version 1.2 and later.
 */
FRAGMUX_API int32_t Mp4MuxerAddAudioTrack(Mp4Muxer* muxer, const Mp4MuxerAudioParams* params);

/*
 * Adds one audio frame to the current fragment, as Mp4MuxerWriteDataPacket() does for video:
 * pts and dts in units of the audio timescale (the sample rate), taken unchanged; isKeyFrame
 * is not read (every audio frame is a sync sample). A frame lasts until the next one; the last
 * of a fragment lasts its codec's frame length, read from the codec configuration or from the
 * frame itself:
 *   - AAC: 1024 samples, or 960 when the configuration's frame length flag says so; twice
 *     that when sampleRate is twice the configuration's rate (SBR at the output rate);
 *   - MP3: from the frame header: 1152 for layer II and for MPEG-1 layer III, 576 for MPEG-2
 *     and 2.5 layer III, 384 for layer I;
 *   - Opus: from the TOC byte (RFC 6716, section 3.1): its configuration's frame size times the
 *     frames its code gives (code 3: the count in the second byte);
 *   - FLAC: the block size of the frame header.
 * The timestamps follow the rules of Mp4MuxerWriteDataPacket(), per track: each track's dts
 * rise on their own, and the library does not reorder across tracks.
 * One timeline: with an audio track (also without video, and with FRAGMUX_PARAM_START_OFFSET)
 * every decode time is the frame's dts, unrounded, less the zero, plus the start offset. The
 * zero is the earlier of the two tracks' first dts, compared as times (the other track's zero is
 * the same time in its own ticks, rounded down): frames are held in the library until each
 * track has its first frame or a fragment ends (a fragment close writes them), then go to FFmpeg
 * in the order given. A track whose first frame comes after that is refused frames before the
 * zero. A frame whose decode time (or pts) would lie outside 0 .. 2^62 after the shift is
 * refused at its own call, also a first frame that would move a held frame out of that range. Every
 * fragment of a track starts at its first frame's dts, so a gap in a track's timestamps stays where
 * it is; FFmpeg's negative-timestamp shift and edit list are off. Prints "Writing audio frame
 * error" and drops the packet on the same kinds of fault as the video call, before the track exists
 * (no audio track, or before the header), when an MP3, Opus or FLAC frame holds no readable header
 * of its codec, and when an AAC frame starts with an ADTS header (its sync word, 0xFFF: FFmpeg's
 * muxer takes raw frames only; strip the header, or convert with libavcodec's aac_adtstoasc). A
 * null muxer does nothing. Version 1.2 and later.
 */
FRAGMUX_API void Mp4MuxerWriteAudioPacket(Mp4Muxer* muxer, const Mp4MuxerPacket* packet);

/*
 * Ends the current fragment: writes a moof and mdat with the frames given since the last one,
 * all delivered to the write callback before the call returns. Returns 1 on success (also when
 * no frame was pending), or a negative FFmpeg error code:
 *   - AVERROR(ENOMEM) when memory for the moof runs out before FFmpeg runs: nothing is written
 *     and the frames stay pending for a later close; the only code that means "try again";
 *   - the write callback's own code when it failed, except AVERROR(ENOMEM), which comes back as
 *     AVERROR(EIO): a broken stream never returns AVERROR(ENOMEM);
 *   - AVERROR(EIO) when the fragment reached the callback shorter than its moof and mdat
 *     declare (FFmpeg could not hold its frames in memory);
 *   - AVERROR(EINVAL) when FFmpeg could not build a whole moof;
 *   - AVERROR(EINVAL) as well, with nothing written and nothing changed, for a null muxer,
 *     outside the open stream (before the header, after Mp4MuxerEndWrite()), and from inside
 *     the muxer's own write callback.
 * After the callback's code, AVERROR(EIO) or a moof FFmpeg could not build, the callback may
 * hold part of the fragment and the stream is broken: nothing more reaches the callback, every
 * later close returns the same code (never AVERROR(ENOMEM)), and packets and the trailer print
 * their messages. Prints nothing.
 */
FRAGMUX_API int32_t Mp4MuxerCloseFragment(Mp4Muxer* muxer);

/*
 * Ends the current fragment as Mp4MuxerCloseFragment() does, with its last video frame lasting
 * until nextDts (in the units of the video's timestamps, as Mp4MuxerPacket's dts): the dts at
 * which the next fragment will start. Fragments then tile the timeline with no gap and no
 * overlap, as DASH SegmentTimelines and HLS playlists need: a frame before a dropped frame or
 * a change of rate lasts until the next frame, as in a non-fragmented MP4. Returns what
 * Mp4MuxerCloseFragment() returns, and AVERROR(EINVAL), with nothing changed, when nextDts (in
 * ticks of the track timescale) is not above the last pending video frame's dts or lies
 * 2^31 - 1 ticks or more after it. Without a pending video frame nextDts is not read.
 * FFmpeg takes a frame's duration with the frame, so to set it the muxer keeps its newest video
 * frame back (a copy of it) until the next video frame or the next close, from the first call
 * of this function on (a host that never calls it pays no copy). So the fragment this function
 * ends first had its frames with FFmpeg already: its last frame lasts one frame period, as
 * with Mp4MuxerCloseFragment() (unless the frames were still held for the two tracks' common
 * start); every later call ends its fragment exactly. A host that needs its first fragment to
 * end exactly too calls this function once before its first frame (a call without a pending
 * video frame writes nothing and returns 1). A frame kept back reaches FFmpeg during the next
 * packet call, close or trailer, which reports it if FFmpeg refuses it (memory); that frame
 * is then lost. Version 1.2 and later.
 */
FRAGMUX_API int32_t Mp4MuxerCloseFragmentAt(Mp4Muxer* muxer, int64_t nextDts);

/*
 * What the most recent call on this muxer (other than this one, and other than calls on a null
 * muxer) came to: 0 when it succeeded or did nothing by its own rules (a second header, a
 * trailer before the header or after a first attempt), else a negative FFmpeg error code
 * saying why. A call fails exactly when it prints its message (whether or not
 * FRAGMUX_PARAM_MESSAGES lets it print) or returns a negative code, and the code is:
 *   - AVERROR(EINVAL) for a call out of order (before the header, after the end, from inside
 *     the muxer's own write callback, a header after a failed one whose output reached the
 *     host), a refused argument, parameter or timestamp, a codec configuration in no usable
 *     form, a packet too large for the current fragment or not framed as the configuration, a
 *     header whose output was not the init segment asked for;
 *   - AVERROR(ENOMEM) when memory ran out before FFmpeg ran;
 *   - the write callback's own code once it failed, for that call and every later one that
 *     fails because of it (AVERROR(EIO) in place of AVERROR(ENOMEM), so that ENOMEM always
 *     means nothing was written and the call may be tried again);
 *   - AVERROR(EIO) for a fragment delivered short (see Mp4MuxerCloseFragment());
 *   - FFmpeg's own code where FFmpeg refused.
 * A closed fragment comes to 0 (Mp4MuxerCloseFragment() returns 1). A muxer on which no call
 * was made yet gives 0; a null muxer gives AVERROR(EINVAL). Reads only: it may be called from
 * inside the muxer's own write callback (it then tells the call before the one in progress).
 * Version 1.2 and later.
 */
FRAGMUX_API int32_t Mp4MuxerLastError(const Mp4Muxer* muxer);

/*
 * Ends the stream: writes the last pending fragment and the mfra index (none with
 * FRAGMUX_PARAM_INDEX 0), all delivered before the call returns. Does nothing before a header or
 * after a first attempt. Prints "Writing trailer error" when the last fragment fails as a close
 * would (see Mp4MuxerCloseFragment(); then no index is written), a write of the index fails,
 * or the call comes from inside the muxer's own write callback (then nothing changes).
 * After it no packet or fragment is accepted. A null muxer does nothing.
 */
FRAGMUX_API void Mp4MuxerEndWrite(Mp4Muxer* muxer);

#ifdef __cplusplus
}
#endif

#endif /* FRAGMUX_H */
