#!/usr/bin/env python3
"""Makes the clips with libx264, splits them into frames, muxes every case through the C host
and records what was fed in (the readers compare against that, never against the output).

usage: prepare.py HOST_EXECUTABLE   (E2E_WORK names the work directory; it is made afresh)
"""

import concurrent.futures
import json
import os
import re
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

# Version 1.1 cases: a clip above muxed with parameters (by number, as the header gives them)
# and its timestamps changed. Retiming: None, ("jitter", timescale, ticks) for a variable rate
# in the host's own timescale (each frame up to that many ticks off its nominal time), or
# ("gap", timescale, units) for a gap from the second key frame on (timescale 0: frames).
# name, clip, parameters, retiming, policies, policies played in the browser
VARIANTS = [
    ("c25-vfr90k", "c25", {1: 90000}, ("jitter", 90000, 900), ["key", "every"], ["key", "every"]),
    ("c25b-vfr90k-zero", "c25b", {1: 90000, 6: 1}, ("jitter", 90000, 1200), ["key"], ["key"]),
    ("c25b-zero", "c25b", {6: 1}, None, ["key"], ["key"]),
    ("c25-gap", "c25", {}, ("gap", 0, 1), ["key", "every"], ["key"]),
    ("c25b-gap1ms", "c25b", {1: 1000}, ("gap", 1000, 40), ["key", "every"], ["key"]),
    ("c2997-vfr30k", "c2997", {1: 30000}, ("jitter", 30000, 300), ["every"], ["every"]),
    ("c30-sar", "c30", {2: 16, 3: 15}, None, ["key"], ["key"]),
    ("c30-rot90", "c30", {4: 90}, None, ["key"], ["key"]),
    ("c60-noindex", "c60", {5: 0}, None, ["key"], []),
]
JITTER = [0, 3, -2, 1, -3, 2, -1]  # repeats every seven frames; keeps the order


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
    starts = fragment_starts(clip["frames"], policy)
    # The library prints nothing here. FFmpeg logs one "out of range" line for each fragment
    # that starts before the previous one's end, about the empty packet that makes it start
    # there, and with signed offsets one warning that the track starts at a dts other than 0
    # when the first frame's pts is not its dts (the output starts at 0 all the same).
    expected = []
    if "timescale" in clip:
        first = clip["frames"][0]
        if clip["parameters"].get(6) and first[1] != first[2]:
            expected.append(NONZERO_START)
        expected += [OUT_OF_RANGE] * early_starts(clip, starts)
    logged = result.stderr.splitlines()
    if (result.returncode != 0 or len(logged) != len(expected) or
            not all(want.match(line) for want, line in zip(expected, logged))):
        raise SystemExit(f"{name}: host exit {result.returncode}, FFmpeg lines expected "
                         f"{len(expected)}\n{result.stdout}{result.stderr}")
    files = ["init.mp4"] + [f"frag-{i:05d}.m4s" for i in range(1, len(starts) + 1)]
    on_disk = sorted(n for n in os.listdir(out) if n.startswith("frag-"))
    if on_disk != files[1:]:
        raise SystemExit(f"{name}: fragment files {on_disk[:3]}... != {len(starts)} expected")
    joined = b"".join(open(os.path.join(out, n), "rb").read() for n in files)
    if joined != open(os.path.join(out, "stream.mp4"), "rb").read():
        raise SystemExit(f"{name}: init segment and fragments do not add up to the stream")

    if "timescale" in clip:
        return variant_case(clip, policy, starts, name, rel, files, browser)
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


def retime(clip, how):
    """The clip's frames with host timestamps (in frames, or ticks of the host's timescale)."""
    frames = clip["frames"]
    if how is None:
        return frames, 0
    kind, timescale, amount = how
    rate = Fraction(clip["rate_num"], clip["rate_den"])
    gap_from = next((f[2] for i, f in enumerate(frames) if i > 0 and f[3] == 1), None)
    def time(k):
        base = k if timescale == 0 else int(k * timescale / rate)
        if kind == "jitter":
            return base + JITTER[k % 7] * amount // 3
        return base + (amount if k >= gap_from else 0)
    return [(size, time(pts), time(dts), key) for size, pts, dts, key in frames], timescale


def make_variant(work, clips, row):
    name, base, parameters, how, _, _ = row
    clip = dict(clips[base])
    frames, timescale = retime(clip, how)
    clip_dir = os.path.join(work, "clips", name)
    os.makedirs(clip_dir)
    for shared in ("avcc.bin", "frames.bin"):
        os.symlink(os.path.join("..", base, shared), os.path.join(clip_dir, shared))
    with open(os.path.join(clip_dir, "clip.txt"), "w") as f:
        f.write(f"{clip['rate_num']} {clip['rate_den']} {clip['width']} {clip['height']} "
                f"{len(frames)}\n")
        for frame in frames:
            f.write("%d %d %d %d\n" % frame)
    with open(os.path.join(clip_dir, "params.txt"), "w") as f:
        for number, value in parameters.items():
            f.write(f"{number} {value}\n")
    clip.update(clip=name, frames=frames, timescale=timescale, parameters=parameters,
                exact=how is not None)
    return clip


OUT_OF_RANGE = re.compile(r"^\[mp4 @ 0x[0-9a-f]+\] .*out of range")
NONZERO_START = re.compile(r"^\[mp4 @ 0x[0-9a-f]+\] Track 0 starts with a nonzero dts")


def early_starts(clip, starts):
    """Fragments whose first dts lies before the previous fragment's end (its last dts plus the
    nominal period, rounded down to the tick)."""
    frames = clip["frames"]
    scale = 1 if clip["timescale"] else Fraction(TIMESCALE * clip["rate_den"], clip["rate_num"])
    nominal = int(Fraction((clip["timescale"] or TIMESCALE) * clip["rate_den"], clip["rate_num"]))
    return sum(1 for i in starts[1:]
               if frames[i][2] * scale < frames[i - 1][2] * scale + nominal)


def variant_case(clip, policy, starts, name, rel, files, browser):
    """What a version 1.1 case must read back as: every time the host's own (counted from the
    first dts), each fragment starting at its first frame, the last sample of a fragment
    lasting the nominal period rounded down."""
    timescale = clip["timescale"] or TIMESCALE
    scale = 1 if clip["timescale"] else Fraction(TIMESCALE * clip["rate_den"], clip["rate_num"])
    nominal = Fraction(timescale * clip["rate_den"], clip["rate_num"])
    frames = clip["frames"]
    origin = frames[0][2]
    ends = set(i - 1 for i in starts[1:]) | {len(frames) - 1}
    samples = []
    for i, (size, pts, dts, key) in enumerate(frames):
        duration = int(nominal) if i in ends else (frames[i + 1][2] - dts) * scale
        samples.append({"size": size, "dts": float((dts - origin) * scale),
                        "cto": float((pts - dts) * scale), "key": key,
                        "duration": float(duration)})
    parameters = clip["parameters"]
    shift = 0
    if parameters.get(6):  # signed offsets: the first frame is shown at 0
        shift = min(s["dts"] + s["cto"] for s in samples)
        for s in samples:
            s["cto"] -= shift
    shown = [s["dts"] + s["cto"] for s in samples]
    sar = (parameters.get(2, 0), parameters.get(3, 0))
    width = clip["width"] * sar[0] / sar[1] if all(sar) else clip["width"]
    display = (round(width), clip["height"])
    if parameters.get(4) in (90, 270):
        display = display[::-1]
    return {
        "case": name, "clip": clip["clip"], "policy": policy, "dir": rel, "files": files,
        "browser": browser, "rate_num": clip["rate_num"], "rate_den": clip["rate_den"],
        "width": clip["width"], "height": clip["height"], "codec": clip["codec"],
        "avcc": clip["avcc"], "period": float(nominal), "samples": samples,
        "fragments": [{"first": i, "dts": samples[i]["dts"]} for i in starts],
        "first_pts": min(shown),
        "end_pts": max(t + s["duration"] for t, s in zip(shown, samples)),
        "timescale": timescale, "parameters": {str(k): v for k, v in parameters.items()},
        "index": parameters.get(5, 1) == 1, "exact": clip["exact"],
        "sar": list(sar) if all(sar) else None, "rotation": parameters.get(4, 0),
        "display": list(display),
        # FFmpeg's random access index keeps the times of unsigned offsets.
        "index_shift": shift,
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
        by_name = {clip["clip"]: clip for clip in clips}
        variants = [make_variant(work, by_name, row) for row in VARIANTS]
        wanted += [(clip, policy, policy in row[5])
                   for clip, row in zip(variants, VARIANTS) for policy in row[4]]
        cases = list(pool.map(lambda w: mux_case(work, host, *w), wanted))
    with open(os.path.join(work, "cases.json"), "w") as f:
        json.dump(cases, f)
    for case in cases:
        print(f"{case['case']}: {len(case['samples'])} frames, {len(case['fragments'])} fragments, "
              f"{os.path.getsize(os.path.join(work, case['dir'], 'stream.mp4'))} bytes")


if __name__ == "__main__":
    main()
