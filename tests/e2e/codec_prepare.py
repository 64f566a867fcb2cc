#!/usr/bin/env python3
"""Makes the cases of the other video codecs: an HEVC clip (libx265, with B-frames) and an AV1
clip (libsvtav1), split into frames with ffprobe and muxed through the ctypes host
(foreign_host.py) with FRAGMUX_PARAM_VIDEO_CODEC, each configuration in both of its forms
(hvcC or Annex B; av1C or the sequence header OBU), a fragment closed at every key frame at the
next frame's dts. What was fed in goes to codecs/cases.json; the readers compare against that.

usage: codec_prepare.py LIBFRAGMUX   (E2E_WORK names the work directory)
"""

import json
import os
import shutil
import sys
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from av_prepare import hex_dump, probe, run  # noqa: E402
from e2e_common import work_dir  # noqa: E402
from foreign_host import Host, Muxer, load  # noqa: E402

FRAGMUX_PARAM_VIDEO_CODEC = 7
RATE, FRAMES, GOP = 25, 100, 25  # four seconds
ENCODERS = {
    "hevc": ["-c:v", "libx265", "-preset", "veryfast", "-x265-params",
             f"log-level=error:keyint={GOP}:min-keyint={GOP}:bframes=2:scenecut=0"],
    "av1": ["-c:v", "libsvtav1", "-preset", "10", "-g", str(GOP)],
}
CODEC_IDS = {"hevc": 173, "av1": 226}
START_CODE = b"\0\0\0\1"


def hvcc_to_annexb(hvcc):
    out, at = bytearray(), 23
    for _ in range(hvcc[22]):
        count = int.from_bytes(hvcc[at + 1:at + 3], "big")
        at += 3
        for _ in range(count):
            length = int.from_bytes(hvcc[at:at + 2], "big")
            out += START_CODE + hvcc[at + 2:at + 2 + length]
            at += 2 + length
    return bytes(out)


def to_annexb(packet):
    out, at = bytearray(), 0
    while at + 4 <= len(packet):
        length = int.from_bytes(packet[at:at + 4], "big")
        out += START_CODE + packet[at + 4:at + 4 + length]
        at += 4 + length
    return bytes(out)


def hevc_codecs(hvcc):
    """The MSE codecs string of an hvcC (ISO/IEC 14496-15 annex E)."""
    space = "" if hvcc[1] >> 6 == 0 else "ABC"[(hvcc[1] >> 6) - 1]
    compat = int("{:032b}".format(int.from_bytes(hvcc[2:6], "big"))[::-1], 2)
    tier = "H" if hvcc[1] & 0x20 else "L"
    constraints = list(hvcc[6:12])
    while constraints and constraints[-1] == 0:
        constraints.pop()
    parts = [f"hvc1.{space}{hvcc[1] & 0x1f}", f"{compat:X}", f"{tier}{hvcc[12]}"]
    return ".".join(parts + [f"{b:X}" for b in constraints])


def av1_codecs(av1c):
    """The MSE codecs string of an av1C (the AV1 ISOBMFF binding, section 5)."""
    depth = 12 if av1c[2] & 0x20 else 10 if av1c[2] & 0x40 else 8
    tier = "H" if av1c[2] & 0x80 else "M"
    return f"av01.{av1c[1] >> 5}.{av1c[1] & 0x1f:02d}{tier}.{depth:02d}"


def make_clip(work, codec):
    path = os.path.join(work, f"{codec}.mp4")
    run(["env", "SVT_LOG=1", "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         f"testsrc2=size=320x240:rate={RATE}", "-frames:v", str(FRAMES)] + ENCODERS[codec] +
        ["-pix_fmt", "yuv420p", path])
    stream, packets = probe(path, "v:0")
    tb = Fraction(stream["time_base"])
    first = packets[0]["dts"]
    frames = [dict(p, pts=int((p["pts"] - first) * tb * RATE), dts=int((p["dts"] - first) * tb * RATE))
              for p in packets]
    config = hex_dump(stream["extradata"])
    return {"config": config, "frames": frames,
            "mse": hevc_codecs(config) if codec == "hevc" else av1_codecs(config)}


def mux(host, codec, clip, form):
    """Both forms of the configuration: the record as the encoder gave it, or its Annex B or
    OBU form (and, for HEVC, the frames with start codes)."""
    config, frames = clip["config"], clip["frames"]
    if form == "annexb":
        config = hvcc_to_annexb(config)
        frames = [dict(f, data=to_annexb(f["data"])) for f in frames]
    elif form == "obu":
        config = config[4:]  # the av1C's configOBUs: the sequence header
    video = {"avcc": config, "rate": (RATE, 1), "size": (320, 240)}
    m = Muxer(host, video=video, parameters=[(FRAGMUX_PARAM_VIDEO_CODEC, CODEC_IDS[codec])])
    problems = [f"parameter refused: {r}" for r in m.set_results if r != 0]
    if m.header() != 0:
        problems.append("header refused")
    for i, f in enumerate(frames):
        if i > 0 and f["key"] and m.close_at(f["dts"]) != 1:
            problems.append(f"close before frame {i} refused")
        if m.frame(False, f["data"], f["pts"], f["dts"], 1 if f["key"] else 0) != 0:
            problems.append(f"frame {i} refused")
    if m.end() != 0:
        problems.append("trailer refused")
    return m, problems


def main():
    work = os.path.join(work_dir(), "codecs")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    host = Host(load(sys.argv[1]))
    cases = []
    for codec, forms in (("hevc", ["hvcc", "annexb"]), ("av1", ["av1c", "obu"])):
        clip = make_clip(work, codec)
        for form in forms:
            m, problems = mux(host, codec, clip, form)
            out = os.path.join(work, f"{codec}-{form}.mp4")
            with open(out, "wb") as f:
                f.write(m.sink.stream)
            cases.append({"case": f"{codec}/{form}", "codec": codec, "file": out,
                          "problems": problems, "mse": clip["mse"], "rate": RATE,
                          "size": [320, 240], "segments": len(m.segments),
                          "frames": [[f["pts"], f["dts"], f["key"]] for f in clip["frames"]]})
    with open(os.path.join(work, "cases.json"), "w") as f:
        json.dump(cases, f, indent=1)
    for c in cases:
        print(c["case"], c["mse"], "problems:", c["problems"] or "none")
    sys.exit(1 if any(c["problems"] for c in cases) else 0)


if __name__ == "__main__":
    main()
