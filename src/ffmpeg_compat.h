// What differs between the FFmpeg versions the project builds with: 5.1 (libavformat 59,
// libavcodec 59, libavutil 57) and 7.1 (libavformat 61, libavcodec 61, libavutil 59). Every
// version test lives here, on FFmpeg's own version macros; the rest of the tree uses the names
// below. Self-contained (FFmpeg headers only), so the host tool, the tests and the benchmarks
// may include it too. One section per difference.
#ifndef FRAGMUX_SRC_FFMPEG_COMPAT_H
#define FRAGMUX_SRC_FFMPEG_COMPAT_H

#include <cstdint>

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/avio.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
}

namespace fragmux {

// ---- The IO context's write function ----------------------------------------------------
// libavformat 61 (FFmpeg 7) hands the write function const bytes; earlier versions do not.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using AvioWriteBytes = const uint8_t*;
#else
using AvioWriteBytes = uint8_t*;
#endif
// The write function avio_alloc_context() takes, and AVIOContext::write_packet holds.
using AvioWriteFn = int (*)(void* opaque, AvioWriteBytes buf, int size);

}  // namespace fragmux

#endif  // FRAGMUX_SRC_FFMPEG_COMPAT_H
