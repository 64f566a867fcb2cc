#!/usr/bin/env python3
"""The fragmux tool against the ffmpeg command on the same files, in one run: each pair is
run alternately (fragmux, ffmpeg, fragmux, ...), and the table gives the median wall time of
each and their ratio, and how the peak memory of a one-fragment run grows with the fragment.
A live camera-like feed (RTSP from GStreamer's server, H.264 with G.711 A-law sound, in real
time) gives the CPU time the tool spends turning the sound into AAC, beyond writing the feed
without it.

usage: cli_bench.py FRAGMUX WORKDIR [REPS]

The inputs are made once with ffmpeg (libx264) in WORKDIR and kept there for later runs."""

import os
import shutil
import statistics
import subprocess
import sys
import time

FFMPEG = ["ffmpeg", "-nostdin", "-v", "error", "-y"]


def make_input(path, size, seconds, crf, sound=()):
    """sound: ffmpeg's arguments for the sound's codec (a 48 kHz stereo tone), or none."""
    if os.path.exists(path):
        return
    tmp = path + ".part" + os.path.splitext(path)[1]
    tone = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000,pan=stereo|c0=c0|c1=c0"]
    subprocess.run(FFMPEG + ["-f", "lavfi", "-i", "testsrc2=size=%s:rate=30" % size] +
                   (tone if sound else []) +
                   ["-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                    "-crf", str(crf), "-g", "60", "-bf", "2", "-pix_fmt", "yuv420p"] +
                   list(sound) + [tmp], check=True)
    os.rename(tmp, path)


def cpu_of_feed(args):
    """CPU seconds (user and system) of one run that reads a feed to its end."""
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        raise RuntimeError("%s failed (%d)" % (" ".join(args), status))
    return usage.ru_utime + usage.ru_stime


def live_sound_cost(fragmux, work, seconds=30):
    """The tool's CPU time on an RTSP feed with G.711 sound, with and without the sound."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                    "cli"))
    import feed_servers  # noqa: E402  (the tests' RTSP server on the loopback)
    camera = os.path.join(work, "camera-alaw.mov")
    make_input(camera, "1280x720", seconds, 23, ["-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1"])
    cpu = {}
    for mode in ("none", "auto"):
        with feed_servers.RtspServer(camera, "--alaw") as server:
            cpu[mode] = cpu_of_feed([fragmux, "-q", "--audio", mode, "-o", "-", server.url])
    extra = cpu["auto"] - cpu["none"]
    print()
    print("| live RTSP feed, 720p H.264 + G.711 A-law, %d s | CPU (s) | %% of one core |" % seconds)
    print("|---|---|---|")
    print("| video only (--audio none) | %.2f | %.2f |" % (cpu["none"], 100 * cpu["none"] / seconds))
    print("| sound turned into AAC | %.2f | %.2f |" % (cpu["auto"], 100 * cpu["auto"] / seconds))
    print("| the sound's cost | %.2f | %.2f |" % (extra, 100 * extra / seconds))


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
    sound = os.path.join(work, "1080p-aac.mp4")
    make_input(sound, "1920x1080", 120, 8, ["-c:a", "aac", "-b:a", "128k"])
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
    # With sound: both tracks into one file, as ffmpeg -c copy keeps them.
    ours, theirs = alternate([fragmux, "-q", "-o", out, sound],
                             FFMPEG + ["-i", sound, "-map", "0", "-c", "copy", "-movflags", frag,
                                       out], [out], reps)
    rows.append(("-o, 1080p with AAC sound, %d MB" % (os.path.getsize(sound) // 1000000),
                 "ffmpeg -c copy -movflags " + frag, ours, theirs))
    # And into segments: the tool writes each track in its own files, ffmpeg both in one.
    ours, theirs = alternate(
        [fragmux, "-q", "--segments", seg, sound],
        FFMPEG + ["-i", sound, "-map", "0", "-c", "copy", "-f", "hls", "-hls_time", "2",
                  "-hls_playlist_type", "vod", "-hls_segment_type", "fmp4",
                  "-hls_segment_filename", seg + "seg-%05d.m4s", seg + "index.m3u8"],
        [seg], reps)
    rows.append(("--segments, 1080p with AAC sound", "ffmpeg -f hls (fmp4, 2 s)", ours, theirs))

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
    live_sound_cost(fragmux, work)


if __name__ == "__main__":
    main()
