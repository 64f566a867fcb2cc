#!/usr/bin/env python3
"""Decodes every case's stream with GStreamer (qtdemux, avdec_h264, fakesink), counts the decoded
buffers and compares their presentation times and sizes with what was fed in."""

import concurrent.futures
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_common import Checker, Results, case_path, load_cases, work_dir  # noqa: E402

CHAIN = re.compile(r"last-message = chain .*\(fakesink0:sink\) \((\d+) bytes, dts: [^,]*, "
                   r"pts: (\d+):(\d\d):(\d\d)\.(\d{9}),")
SRC_CAPS = re.compile(r"avdec_h264-0\.GstPad:src: caps = video/x-raw, format=\(string\)(\w+), "
                      r"width=\(int\)(\d+), height=\(int\)(\d+)")


def decode(case, stream):
    return subprocess.run(
        ["gst-launch-1.0", "-v", "filesrc", f"location={stream}", "!", "qtdemux", "!",
         "avdec_h264", "!", "fakesink", "silent=false", "sync=false"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
        timeout=600)


def check(work, case):
    k = Checker()
    run = decode(case, case_path(work, case, "stream.mp4"))
    out = run.stdout
    k.equal("gst-launch exit status", run.returncode, 0)
    k.true("pipeline reached end of stream", 'Got EOS from element "pipeline0"' in out)
    errors = [line for line in out.splitlines() if line.startswith(("ERROR:", "WARNING:"))]
    k.equal("errors and warnings", errors[:3], [])
    caps = SRC_CAPS.search(out)
    k.equal("decoded format and size", caps.groups() if caps else None,
            ("I420", str(case["width"]), str(case["height"])))
    frame_bytes = case["width"] * case["height"] * 3 // 2
    buffers = CHAIN.findall(out)
    k.equal("decoded buffers", len(buffers), len(case["samples"]))
    sizes = {int(b[0]) for b in buffers}
    k.equal("decoded buffer sizes", sizes, {frame_bytes})
    got = sorted((int(h) * 3600 + int(m) * 60 + int(s)) * 1e9 + int(ns)
                 for _, h, m, s, ns in buffers)
    timescale = case.get("timescale", 12800)
    # With signed offsets qtdemux (1.22 and 1.26) moves each fragment's frames later by that
    # fragment's most negative offset (so the stream no longer starts at 0).
    starts = [f["first"] for f in case["fragments"]] + [len(case["samples"])]
    want = []
    for begin, end in zip(starts, starts[1:]):
        part = case["samples"][begin:end]
        later = -min(0, min(s["cto"] for s in part))
        want += [(s["dts"] + s["cto"] + later) * 1e9 / timescale for s in part]
    want.sort()
    # A presentation time is a decode time plus a composition offset, each within a tick; the
    # host's own are exact, to GStreamer's nanosecond.
    tolerance = 1 if case.get("exact") else 2 * 1e9 / timescale
    for i, (g, w) in enumerate(zip(got, want)):
        k.near(f"presentation time {i} (ns)", g, w, tolerance)
    return k.failures, f"{len(buffers)} frames decoded"


def main():
    work = work_dir()
    results = Results(work, "gstreamer")
    cases = load_cases(work)
    # One plugin scan before the parallel runs (a fresh machine has no registry yet).
    subprocess.run(["gst-inspect-1.0", "qtdemux"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)

    def one(case):
        try:
            return check(work, case)
        except Exception as e:  # a reader that cannot be run is a failed case, not a crash
            return [f"reader failed: {e!r}"], ""

    with concurrent.futures.ThreadPoolExecutor(max(1, os.cpu_count() or 1)) as pool:
        for case, (failures, note) in zip(cases, pool.map(one, cases)):
            results.add(case["case"], failures, note)
    sys.exit(results.save())


if __name__ == "__main__":
    main()
