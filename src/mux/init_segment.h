// What an init segment of the fragmented stream holds, read back from its bytes. Internal.
#ifndef FRAGMUX_SRC_MUX_INIT_SEGMENT_H
#define FRAGMUX_SRC_MUX_INIT_SEGMENT_H

#include <cstdint>

namespace fragmux {

// Whether `bytes` (null: unknown) are an init segment of a fragmented file with one track in
// `timescale`: boxes that tile them exactly, an ftyp first, then a moov holding an mvex and a
// trak whose mdhd declares that timescale, and no other top-level box but free space.
bool IsFragmentedInitSegment(const uint8_t* bytes, int64_t size, int64_t timescale);

}  // namespace fragmux

#endif  // FRAGMUX_SRC_MUX_INIT_SEGMENT_H
