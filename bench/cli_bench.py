#!/usr/bin/env python3
"""The fragmux tool against the ffmpeg command on the same files, in one run: each pair is
run alternately (fragmux, ffmpeg, fragmux, ...), and the table gives the median wall time of
each and their ratio, and how the peak memory of a one-fragment run grows with the fragment.

usage: cli_bench.py FRAGMUX WORKDIR [REPS]

The inputs are made once with ffmpeg (libx264) in WORKDIR and kept there for later runs."""

import os
import shutil
import statistics
import subprocess
import sys
import time

FFMPEG = ["ffmpeg", "-nostdin", "-v", "error", "-y"]


def make_input(path, size, seconds, crf):
    if os.path.exists(path):
        return
    tmp = path + ".part.mp4"
    subprocess.run(FFMPEG + ["-f", "lavfi", "-i", "testsrc2=size=%s:rate=30" % size,
                             "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                             "-crf", str(crf), "-g", "60", "-bf", "2", "-pix_fmt", "yuv420p", tmp],
                   check=True)
    os.rename(tmp, path)


def run(args):
    """(wall seconds, peak resident memory in bytes) of one command."""
    start = time.monotonic()
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        raise RuntimeError("%s failed (%d)" % (" ".join(args), status))
    return wall, usage.ru_maxrss * 1024


def clean(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)


def alternate(ours, theirs, outputs, reps):
    """Median wall times of the two commands, run one after the other reps times each."""
    times = ([], [])
    for _ in range(reps):
        for i, args in enumerate((ours, theirs)):
            for path in outputs:
                clean(path)
            if outputs[-1].endswith("/"):
                os.makedirs(outputs[-1])
            times[i].append(run(args)[0])
    return statistics.median(times[0]), statistics.median(times[1])


def main():
    fragmux, work = sys.argv[1], sys.argv[2]
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    os.makedirs(work, exist_ok=True)
    big = os.path.join(work, "1080p-long.mp4")
    uhd = os.path.join(work, "2160p.mp4")
    short = os.path.join(work, "1080p-short.mp4")
    print("making the inputs (once) ...", flush=True)
    make_input(big, "1920x1080", 360, 8)
    make_input(uhd, "3840x2160", 20, 12)
    make_input(short, "1920x1080", 20, 8)
    out = os.path.join(work, "out.mp4")
    seg = os.path.join(work, "seg/")
    frag = "frag_keyframe+empty_moov+default_base_moof"

    rows = []
    for name, path in (("1080p", big), ("2160p", uhd)):
        size = os.path.getsize(path)
        ours, theirs = alternate([fragmux, "-q", "-o", out, path],
                                 FFMPEG + ["-i", path, "-map", "0:v", "-c", "copy", "-movflags",
                                           frag, out], [out], reps)
        rows.append(("-o, %s, %d MB" % (name, size // 1000000), "ffmpeg -c copy -movflags " + frag,
                     ours, theirs))
        ours, theirs = alternate(
            [fragmux, "-q", "--segments", seg, path],
            FFMPEG + ["-i", path, "-map", "0:v", "-c", "copy", "-f", "hls", "-hls_time", "2",
                      "-hls_playlist_type", "vod", "-hls_segment_type", "fmp4",
                      "-hls_segment_filename", seg + "seg-%05d.m4s", seg + "index.m3u8"],
            [seg], reps)
        rows.append(("--segments, %s" % name, "ffmpeg -f hls (fmp4, 2 s)", ours, theirs))

    print()
    print("| run | ffmpeg's command | fragmux (s) | ffmpeg (s) | ratio |")
    print("|---|---|---|---|---|")
    for what, other, ours, theirs in rows:
        print("| %s | `%s` | %.3f | %.3f | %.2f |" % (what, other, ours, theirs, ours / theirs))

    # One fragment of the whole file: how much the peak memory grows per byte of the fragment,
    # from a short and a long input (the fixed cost drops out).
    print()
    print("| one fragment of the whole input | peak memory, short (MB) | long (MB) | "
          "growth per byte of the fragment |")
    print("|---|---|---|---|")
    growth = {}
    for tool in ("fragmux", "ffmpeg"):
        peaks, sizes = [], []
        for path in (short, big):
            clean(out)
            if tool == "fragmux":
                args = [fragmux, "-q", "-o", out, "--fragment", "frames:1000000000", path]
            else:
                args = FFMPEG + ["-i", path, "-map", "0:v", "-c", "copy", "-movflags",
                                 "frag_custom+empty_moov+default_base_moof", out]
            peaks.append(statistics.median(run(args)[1] for _ in range(3)))
            sizes.append(os.path.getsize(out))
        growth[tool] = (peaks[1] - peaks[0]) / (sizes[1] - sizes[0])
        print("| %s | %.0f | %.0f | %.2f |" % (tool, peaks[0] / 1e6, peaks[1] / 1e6, growth[tool]))
    clean(out)
    clean(seg)


if __name__ == "__main__":
    main()
