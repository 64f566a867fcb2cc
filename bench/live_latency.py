#!/usr/bin/env python3
"""Live latency of `fragmux --live` beside FFmpeg's own live HLS muxer, on one feed.

A 30 fps MPEG-TS source (libx264, a key frame every 2 s) is written in real time, frame by
frame, into two pipes at once: one into `fragmux --live --segments A -`, one into
`ffmpeg -f mpegts -i - -c copy -f hls ... B/index.m3u8` (fMP4 segments of 2 s, the same
window). Measured for each:
  - listing: for each segment, from the moment the frame that closes it (the next key frame)
    starts to arrive on standard input to the moment the segment is listed in the playlist
    (inotify on the rename of the playlist); median and 99th percentile; and the same from the
    second frame after that key frame, when FFmpeg's reader hands the key frame over;
  - start: from the first input byte to the first listed segment;
  - hls.js (npm, pinned) in headless Chromium following the playlist: its reported latency
    behind the live edge (median, 99th percentile, sampled each second after the first 30 s)
    and the stalls ('waiting' events after playback started) over the run.
usage: live_latency.py FRAGMUX NODE_MODULES [SECONDS]
"""

import ctypes
import http.server
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "cli"))
import cdp_pipe  # noqa: E402

FPS = 30
GOP = 60
IN_MOVED_TO = 0x80
IN_CLOSE_WRITE = 0x8


def ffmpeg(args):
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + args, check=True, stdin=subprocess.DEVNULL)


def make_source(path, seconds):
    """seconds of 1280x720 at 30 fps as MPEG-TS: 60 s encoded once, repeated."""
    minute = path + ".minute.ts"
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=%d" % FPS, "-t", "60",
            "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-bf", "2",
            "-g", str(GOP), "-sc_threshold", "0", "-b:v", "2M", "-f", "mpegts", minute])
    ffmpeg(["-stream_loop", "-1", "-i", minute, "-t", str(seconds), "-c", "copy",
            "-f", "mpegts", path])


def split_frames(ts):
    """The TS cut before each video PES start (PID 0x100), with random access flags."""
    frames, keys, start = [], [], 0
    for at in range(0, len(ts), 188):
        pid = ((ts[at + 1] & 0x1f) << 8) | ts[at + 2]
        if pid == 0x100 and ts[at + 1] & 0x40:
            if keys:
                frames.append(ts[start:at])
                start = at
            adaptation = ts[at + 3] & 0x20 and ts[at + 4] > 0
            keys.append(bool(adaptation and ts[at + 5] & 0x40))
    frames.append(ts[start:])
    return frames, keys


class PlaylistWatch:
    """Notes the time each segment name first appears in DIR/index.m3u8 (watched with
    inotify: the playlist is renamed into place or, for FFmpeg, rewritten)."""

    def __init__(self, directory):
        self.directory = directory
        self.listed = {}  # segment name -> monotonic time first listed
        self.order = []
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, directory.encode(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return
            now = time.monotonic()
            at, seen = 0, False
            while at + 16 <= len(data):
                _, _, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
                at += 16 + length
                seen = seen or name == "index.m3u8"
            if seen:
                self.read(now)

    def read(self, now):
        try:
            with open(os.path.join(self.directory, "index.m3u8")) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return
        for line in lines:
            if line and not line.startswith("#") and line not in self.listed:
                self.listed[line] = now
                self.order.append(line)


def percentile(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    k = (len(values) - 1) * p / 100
    lo = int(k)
    hi = min(lo + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def main():
    fragmux, node_modules = sys.argv[1], sys.argv[2]
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 600
    work = tempfile.mkdtemp(prefix="fragmux-bench-live-")
    try:
        source = os.path.join(work, "source.ts")
        print("making %d s of 1280x720 at %d fps ..." % (seconds, FPS), flush=True)
        make_source(source, seconds)
        with open(source, "rb") as f:
            frames, keys = split_frames(f.read())
        key_frames = [i for i, k in enumerate(keys) if k]

        root = os.path.join(work, "www")
        dirs = {"fragmux": os.path.join(root, "fragmux"), "ffmpeg": os.path.join(root, "ffmpeg")}
        for d in dirs.values():
            os.makedirs(d)
        os.makedirs(os.path.join(root, "lib"))
        shutil.copy(os.path.join(node_modules, "hls.js", "dist", "hls.min.js"),
                    os.path.join(root, "lib"))
        shutil.copy(os.path.join(HERE, "..", "tests", "cli", "live_players.html"), root)
        watches = {name: PlaylistWatch(d) for name, d in dirs.items()}
        procs = {
            "fragmux": subprocess.Popen(
                [fragmux, "-q", "--live", "--window", "6", "--segments", dirs["fragmux"], "-"],
                stdin=subprocess.PIPE),
            "ffmpeg": subprocess.Popen(
                ["ffmpeg", "-v", "error", "-f", "mpegts", "-i", "pipe:0", "-map", "0:v", "-c",
                 "copy", "-f", "hls", "-hls_time", "2", "-hls_list_size", "6",
                 "-hls_segment_type", "fmp4", "-hls_flags",
                 "delete_segments+program_date_time+independent_segments",
                 os.path.join(dirs["ffmpeg"], "index.m3u8")], stdin=subprocess.PIPE),
        }
        httpd = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a, **k: cdp_pipe.Quiet(*a, directory=root, **k))
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        base = "http://127.0.0.1:%d/" % httpd.server_address[1]

        arrival = []  # monotonic time each frame's first byte was written
        start = time.monotonic()
        browser = cdp_pipe.Chromium(cdp_pipe.find_chromium()).__enter__()
        sessions = {}
        samples = {name: [] for name in dirs}
        next_sample = start + 1
        print("feeding %d frames in real time ..." % len(frames), flush=True)
        for i, frame in enumerate(frames):
            due = start + i / FPS
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            arrival.append(time.monotonic())
            for proc in procs.values():
                proc.stdin.write(frame)
                proc.stdin.flush()
            now = time.monotonic()
            # The players start once a few segments are listed; then a sample each second.
            if not sessions and all(len(w.order) >= 3 for w in watches.values()):
                sessions = {name: cdp_pipe.open_window(
                    browser, base + "live_players.html?hls&src=" + name + "/index.m3u8")
                    for name in dirs}
                players_started = now
            if sessions and now >= next_sample:
                next_sample = now + 1
                for name, session in sessions.items():
                    report = json.loads(browser.evaluate(session, "JSON.stringify(window.report)"))
                    if now - players_started >= 30 and report["latency"]:
                        samples[name].append(report["latency"])
        end_of_input = time.monotonic()
        reports = {name: json.loads(browser.evaluate(s, "JSON.stringify(window.report)"))
                   for name, s in sessions.items()}
        for proc in procs.values():
            proc.stdin.close()
        for proc in procs.values():
            proc.wait(timeout=60)
        browser.__exit__(None, None, None)
        httpd.shutdown()

        print()
        print("feed: %d frames (%d s) of 1280x720 at %d fps, a key frame every %d frames; "
              "segments of 2 s, a window of 6" % (len(frames), seconds, FPS, GOP))
        print()
        print("| | fragmux --live | ffmpeg -f hls (fMP4) |")
        print("|---|---|---|")
        rows = {}
        for name, watch in watches.items():
            latencies, own = [], []
            for n, segment in enumerate(watch.order[:-1]):
                # Segment n is closed by key frame n + 1. FFmpeg's MPEG-TS reader ends a frame
                # when the next one starts, and its H.264 parser hands a frame on when it sees
                # the next one start: the key frame leaves the reader when the second frame
                # after it starts to arrive. From then on the time is the tool's own.
                k = key_frames[n + 1] if n + 1 < len(key_frames) else None
                if k is not None and segment in watch.listed:
                    latencies.append((watch.listed[segment] - arrival[k]) * 1000)
                    if k + 2 < len(arrival):
                        own.append((watch.listed[segment] - arrival[k + 2]) * 1000)
            first = (watch.listed[watch.order[0]] - arrival[0]) if watch.order else float("nan")
            report = reports.get(name, {})
            rows[name] = {
                "segments": len(latencies),
                "listing": "%.1f ms median, %.1f ms p99 (%d segments)" % (
                    statistics.median(latencies), percentile(latencies, 99), len(latencies)),
                "own": "%.1f ms median, %.1f ms p99" % (statistics.median(own),
                                                          percentile(own, 99)),
                "first": "%.2f s" % first,
                "latency": "%.2f s median, %.2f s p99, %.2f s max (%d samples)" % (
                    statistics.median(samples[name]), percentile(samples[name], 99),
                    max(samples[name]), len(samples[name])) if samples[name] else "none",
                "stalls": "%d (%s)" % (report.get("stalls", -1),
                                       ", ".join(sorted(set(report.get("warnings", [])))) or
                                       "no warnings"),
            }
        for key, title in (("listing", "closing key frame in, segment listed"),
                           ("own", "the second frame after it in, segment listed"),
                           ("first", "first input byte to first listed segment"),
                           ("latency", "hls.js latency behind the live edge"),
                           ("stalls", "hls.js stalls over the run")):
            print("| %s | %s | %s |" % (title, rows["fragmux"][key], rows["ffmpeg"][key]))
        print()
        print("input fed in %.1f s" % (end_of_input - start))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
