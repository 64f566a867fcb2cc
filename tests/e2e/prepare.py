#!/usr/bin/env python3
"""Makes the clips with libx264, splits them into frames, muxes every case through the C host
and records what was fed in (the readers compare against that, never against the output).

usage: prepare.py HOST_EXECUTABLE   (E2E_WORK names the work directory; it is made afresh)
"""

import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_common import TIMESCALE, work_dir  # noqa: E402

# name, frame rate, frames, B-frames, GOP, size, policies, policies played in the browser
CLIPS = [
    ("c25", "25/1", 75, 0, 25, "320x240", ["key", "every", "whole"], ["key", "every"]),
    ("c25b", "25/1", 75, 2, 25, "320x240", ["key", "every", "whole"], ["key", "every"]),
    ("c30", "30/1", 90, 0, 30, "320x240", ["key", "every", "whole"], ["key"]),
    ("c2997", "30000/1001", 90, 2, 30, "320x240", ["key", "every", "whole"], ["key"]),
    ("c60", "60/1", 180, 0, 60, "320x240", ["key", "every", "whole"], ["key"]),
    ("hd720", "25/1", 250, 2, 50, "1280x720", ["key", "every"], ["key"]),
    ("long", "60/1", 3000, 2, 250, "320x240", ["whole", "key"], ["whole"]),
]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kw)


def parse_extradata(probe_text):
    """ffprobe -show_data prints the extradata as a hex dump below 'extradata='."""
    lines = probe_text.splitlines()
    start = lines.index("extradata=") + 1
    out = bytearray()
    for line in lines[start:]:
        if ":" not in line or not line[:8].strip().isalnum():
            break
        hex_part = line.split(":", 1)[1][1:].split("  ")[0]
        out += bytes.fromhex(hex_part.replace(" ", ""))
    return bytes(out)


def make_clip(work, row):
    name, rate, count, bframes, gop, size, _, _ = row
    clip_dir = os.path.join(work, "clips", name)
    os.makedirs(clip_dir)
    source = os.path.join(clip_dir, "source.mp4")
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi",
         "-i", f"testsrc2=size={size}:rate={rate}", "-frames:v", str(count),
         "-c:v", "libx264", "-preset", "veryfast", "-bf", str(bframes), "-g", str(gop),
         "-keyint_min", str(gop), "-sc_threshold", "0", "-pix_fmt", "yuv420p",
         "-threads", "2", source])
    probe = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_streams",
                 "-show_data", source]).stdout
    extradata = parse_extradata(probe)
    fields = dict(line.split("=", 1) for line in probe.splitlines() if "=" in line)
    assert int(fields["extradata_size"]) == len(extradata) and extradata[0] == 1, name
    tb_num, tb_den = map(int, fields["time_base"].split("/"))
    width, height = int(fields["width"]), int(fields["height"])
    packets = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "packet=pts,dts,size,pos,flags", "-of", "csv=p=0", source]).stdout.split()

    rate_num, rate_den = map(int, rate.split("/"))
    frame_in_tb = Fraction(tb_den * rate_den, tb_num * rate_num)  # one frame, in source ticks
    frames = []
    with open(source, "rb") as f:
        data = f.read()
    first_dts = None
    payload = bytearray()
    for line in packets:
        pts, dts, psize, pos, flags = line.split(",")
        pts, dts, psize, pos = int(pts), int(dts), int(psize), int(pos)
        if first_dts is None:
            first_dts = dts
        # Decoding timestamps count frames from 0; presentation keeps its distance to them.
        f_pts, f_dts = Fraction(pts - first_dts) / frame_in_tb, Fraction(dts - first_dts) / frame_in_tb
        assert f_pts.denominator == 1 and f_dts == len(frames), (name, line)
        frames.append((psize, int(f_pts), int(f_dts), 1 if "K" in flags else 0))
        payload += data[pos:pos + psize]
    assert len(frames) == count, (name, len(frames))
    with open(os.path.join(clip_dir, "avcc.bin"), "wb") as f:
        f.write(extradata)
    with open(os.path.join(clip_dir, "frames.bin"), "wb") as f:
        f.write(payload)
    with open(os.path.join(clip_dir, "clip.txt"), "w") as f:
        f.write(f"{rate_num} {rate_den} {width} {height} {count}\n")
        for frame in frames:
            f.write("%d %d %d %d\n" % frame)
    return {"clip": name, "rate_num": rate_num, "rate_den": rate_den, "width": width,
            "height": height, "frames": frames, "avcc": extradata.hex(),
            "codec": "avc1.%02x%02x%02x" % (extradata[1], extradata[2], extradata[3])}


def fragment_starts(frames, policy):
    if policy == "every":
        return list(range(len(frames)))
    if policy == "key":
        return [0] + [i for i, f in enumerate(frames) if i > 0 and f[3] == 1]
    return [0]


def mux_case(work, host, clip, policy, browser):
    name = f"{clip['clip']}/{policy}"
    rel = os.path.join("out", f"{clip['clip']}-{policy}")
    out = os.path.join(work, rel)
    os.makedirs(out)
    result = subprocess.run([host, os.path.join(work, "clips", clip["clip"]), policy, out],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0 or result.stderr:
        raise SystemExit(f"{name}: host exit {result.returncode}\n{result.stdout}{result.stderr}")
    starts = fragment_starts(clip["frames"], policy)
    files = ["init.mp4"] + [f"frag-{i:05d}.m4s" for i in range(1, len(starts) + 1)]
    on_disk = sorted(n for n in os.listdir(out) if n.startswith("frag-"))
    if on_disk != files[1:]:
        raise SystemExit(f"{name}: fragment files {on_disk[:3]}... != {len(starts)} expected")
    joined = b"".join(open(os.path.join(out, n), "rb").read() for n in files)
    if joined != open(os.path.join(out, "stream.mp4"), "rb").read():
        raise SystemExit(f"{name}: init segment and fragments do not add up to the stream")

    period = Fraction(TIMESCALE * clip["rate_den"], clip["rate_num"])
    samples = [{"size": s, "dts": float(dts * period), "cto": float((pts - dts) * period),
                "key": k} for s, pts, dts, k in clip["frames"]]
    return {
        "case": name, "clip": clip["clip"], "policy": policy, "dir": rel, "files": files,
        "browser": browser, "rate_num": clip["rate_num"], "rate_den": clip["rate_den"],
        "width": clip["width"], "height": clip["height"], "codec": clip["codec"],
        "avcc": clip["avcc"], "period": float(period), "samples": samples,
        "fragments": [{"first": i, "dts": float(clip["frames"][i][2] * period)} for i in starts],
        "first_pts": float(min(f[1] for f in clip["frames"]) * period),
        "end_pts": float((max(f[1] for f in clip["frames"]) + 1) * period),
    }


def main():
    host = os.path.abspath(sys.argv[1])
    work = work_dir()
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "results"))
    jobs = max(1, os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        clips = list(pool.map(lambda row: make_clip(work, row), CLIPS))
        wanted = [(clip, policy, policy in row[7])
                  for clip, row in zip(clips, CLIPS) for policy in row[6]]
        cases = list(pool.map(lambda w: mux_case(work, host, *w), wanted))
    with open(os.path.join(work, "cases.json"), "w") as f:
        json.dump(cases, f)
    for case in cases:
        print(f"{case['case']}: {len(case['samples'])} frames, {len(case['fragments'])} fragments, "
              f"{os.path.getsize(os.path.join(work, case['dir'], 'stream.mp4'))} bytes")


if __name__ == "__main__":
    main()
