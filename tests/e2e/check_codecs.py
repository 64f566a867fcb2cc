#!/usr/bin/env python3
"""Reads the HEVC and AV1 cases (codec_prepare.py) back: ffprobe's sample entry, size and
per-packet times against what was fed in, and GStreamer's decode (qtdemux, the codec's parser
and decoder: avdec_h265 for HEVC, av1dec for AV1) of every frame at its presentation time."""

import concurrent.futures
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_common import Checker, Results, work_dir  # noqa: E402

TAG = {"hevc": "hvc1", "av1": "av01"}
DECODERS = {"hevc": ["h265parse", "!", "avdec_h265"], "av1": ["av1parse", "!", "av1dec"]}
CHAIN = re.compile(r"last-message = chain .*\(fakesink0:sink\) \((\d+) bytes, dts: [^,]*, "
                   r"pts: (\d+):(\d\d):(\d\d)\.(\d{9}),")
TICKS = 12800  # the track timescale: 512 ticks a frame at 25 fps


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace", timeout=600)


def check_ffprobe(k, case):
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_streams",
               "-show_packets", "-of", "json", case["file"]])
    k.equal("ffprobe exit status", out.returncode, 0)
    info = json.loads(out.stdout)
    stream = info["streams"][0]
    k.equal("codec", (stream["codec_name"], stream["codec_tag_string"]),
            (case["codec"], TAG[case["codec"]]))
    k.equal("size", [stream["width"], stream["height"]], case["size"])
    got = [(int(p["pts"]), int(p["dts"]), "K" in p["flags"]) for p in info["packets"]]
    scale = TICKS // case["rate"]
    want = [(pts * scale, dts * scale, key) for pts, dts, key in case["frames"]]
    k.equal("packets", len(got), len(want))
    wrong = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), None)
    k.equal("first packet whose pts, dts or key flag differs from what was fed", wrong, None)


def check_gstreamer(k, case):
    out = run(["gst-launch-1.0", "-v", "filesrc", f"location={case['file']}", "!", "qtdemux", "!"]
              + DECODERS[case["codec"]] + ["!", "fakesink", "silent=false", "sync=false"]).stdout
    k.true("pipeline reached end of stream", 'Got EOS from element "pipeline0"' in out)
    errors = [line for line in out.splitlines() if line.startswith(("ERROR:", "WARNING:"))]
    k.equal("errors and warnings", errors[:3], [])
    buffers = CHAIN.findall(out)
    k.equal("decoded pictures", len(buffers), len(case["frames"]))
    width, height = case["size"]
    k.equal("decoded picture sizes", {int(b[0]) for b in buffers}, {width * height * 3 // 2})
    got = sorted((int(h) * 3600 + int(m) * 60 + int(s)) * 10**9 + int(ns)
                 for _, h, m, s, ns in buffers)
    want = sorted(pts * 10**9 // case["rate"] for pts, _, _ in case["frames"])
    wrong = next((i for i, (g, w) in enumerate(zip(got, want)) if abs(g - w) > 1), None)
    k.equal("first presentation time off what was fed", wrong, None)


def check(case):
    k = Checker()
    k.equal("muxing problems", case["problems"], [])
    for step in (check_ffprobe, check_gstreamer):
        try:
            step(k, case)
        except Exception as e:  # a reader that cannot be run is a failed case, not a crash
            k.failures.append(f"{step.__name__} failed: {e!r}")
    return k.failures


def main():
    work = work_dir()
    with open(os.path.join(work, "codecs", "cases.json")) as f:
        cases = json.load(f)
    results = Results(work, "codecs-readers")
    subprocess.run(["gst-inspect-1.0", "qtdemux"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        for case, failures in zip(cases, pool.map(check, cases)):
            results.add(f"video {case['case']}", failures)
    sys.exit(results.save())


if __name__ == "__main__":
    main()
