/*
 * Muxes a clip through the baseline muxer and collects its output in the result, through a write
 * callback that accepts each piece whole. Header, packets with closes between them, and trailer
 * run in that order; the first failure clears ok, which skips the remaining calls and leaves the
 * bytes gathered so far.
 */
#include "support/plain_path.h"

#include "baseline_mux.h"

namespace fragmux_test {

PlainPathResult PlainPathOutput(const Clip& clip, int framesPerFragment) {
  PlainPathResult result;
  auto write = [](void* opaque, uint8_t* buf, int size) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(opaque);
    bytes->insert(bytes->end(), buf, buf + size);
    return size;
  };
  fragmux_bench::BaselineMuxer direct(clip.extradata.data(),
                                      static_cast<int>(clip.extradata.size()), clip.fpsNum,
                                      clip.fpsDen, clip.width, clip.height, write, &result.bytes);
  result.ok = direct.ok() && direct.WriteHeader() >= 0;
  for (size_t i = 0; result.ok && i < clip.packets.size(); ++i) {
    const bool boundary =
        framesPerFragment > 0 ? i > 0 && i % framesPerFragment == 0 : i > 0 && clip.packets[i].key;
    // Closes before the packet is written, so the boundary packet opens the new fragment.
    if (boundary) result.ok = direct.CloseFragment() >= 0;
    const ClipPacket& p = clip.packets[i];
    result.ok = result.ok && direct.WritePacket(p.data.data(), static_cast<int>(p.data.size()),
                                                p.pts, p.dts, p.key) >= 0;
  }
  result.ok = result.ok && direct.EndWrite() >= 0;
  return result;
}

}  // namespace fragmux_test
