#!/usr/bin/env python3
"""Many paced live feeds side by side on one machine: `fragmux --live` once per feed, each fed
its own copy of a 30 fps MPEG-TS source (320x240, a key frame every 2 s) in real time, frame by
frame, from one writer thread. Measured:
  - on time: for each segment, from the moment the key frame that closes it was written to the
    moment a poll of the feed's playlist (every 0.25 s, so up to that much late) first lists it;
    median, 99th percentile and the share within 1 s;
  - CPU per feed: each process's user + system time over the run, as a share of one core;
  - memory per feed: each process's own resident memory (anonymous: its heap and stacks, not
    the shared libraries) at the end of the input (median, largest).
usage: live_feeds.py FRAGMUX [FEEDS] [SECONDS]
"""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FPS = 30
GOP = 60
POLL = 0.25


def split_frames(ts):
    """The MPEG-TS cut at each start of a video PES (PID 0x100) and its random access flags."""
    frames, keys, start = [], [], 0
    for at in range(0, len(ts), 188):
        packet = ts[at:at + 188]
        pid = ((packet[1] & 0x1f) << 8) | packet[2]
        if pid == 0x100 and packet[1] & 0x40:
            if keys:
                frames.append(ts[start:at])
                start = at
            keys.append(bool(packet[3] & 0x20 and packet[4] > 0 and packet[5] & 0x40))
    frames.append(ts[start:])
    return frames, keys


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    fragmux = sys.argv[1]
    feeds = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4 * feeds + 64)), hard))
    work = tempfile.mkdtemp(prefix="fragmux-bench-feeds-", dir="/dev/shm"
                            if os.path.isdir("/dev/shm") else None)
    procs = []
    try:
        source = os.path.join(work, "source.ts")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=320x240:rate=%d" % FPS, "-t", str(seconds), "-c:v",
                        "libx264", "-preset", "veryfast", "-g", str(GOP), "-sc_threshold", "0",
                        "-bf", "2", "-f", "mpegts", source], check=True)
        with open(source, "rb") as f:
            frames, keys = split_frames(f.read())
        closing = [i for i, k in enumerate(keys) if k][1:]  # key frame n + 1 closes segment n
        dirs = [os.path.join(work, "feed%04d" % n) for n in range(feeds)]
        for d in dirs:
            procs.append(subprocess.Popen([fragmux, "-q", "--live", "--segments", d, "-"],
                                          stdin=subprocess.PIPE, stderr=subprocess.DEVNULL))
        written = {}  # frame index -> monotonic time it was written to every feed
        seen = [dict() for _ in range(feeds)]  # segment number -> first seen listed
        done = threading.Event()

        def poll():
            while not done.is_set():
                now = time.monotonic()
                for n, d in enumerate(dirs):
                    try:
                        with open(os.path.join(d, "index.m3u8")) as f:
                            text = f.read()
                    except FileNotFoundError:
                        continue
                    for line in text.splitlines():
                        if line.startswith("seg-"):
                            seen[n].setdefault(int(line[4:9]), now)
                done.wait(POLL)

        poller = threading.Thread(target=poll, daemon=True)
        poller.start()
        cpu0 = [cpu_seconds(p.pid) for p in procs]
        start = time.monotonic()
        late_writes = 0
        for i, frame in enumerate(frames):
            due = start + i / FPS
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            elif now - due > 0.1:
                late_writes += 1
            written[i] = time.monotonic()
            for p in procs:
                p.stdin.write(frame)
                p.stdin.flush()
        elapsed = time.monotonic() - start
        cpu = [cpu_seconds(p.pid) - c for p, c in zip(procs, cpu0)]
        rss = [rss_bytes(p.pid) for p in procs]
        time.sleep(1)
        done.set()
        poller.join()
        for p in procs:
            p.stdin.close()
        for p in procs:
            p.wait(timeout=120)
        lags = []
        for n in range(feeds):
            for segment, when in seen[n].items():
                if segment < len(closing):
                    lags.append(when - written[closing[segment]])
        lags.sort()
        print("%d feeds of %d s (%d frames, 320x240 at %d fps, a key frame every %d frames), "
              "%d frames written more than 0.1 s late by the feeder" %
              (feeds, seconds, len(frames), FPS, GOP, late_writes))
        print()
        print("| feeds | on time: closing key frame written, segment seen listed | "
              "within 1 s | CPU per feed | memory per feed |")
        print("|---|---|---|---|---|")
        print("| %d | %.2f s median, %.2f s p99 (%d segments, polled every %.2f s) | %.1f %% | "
              "%.2f %% of a core median, %.2f %% max | %.1f MiB median, %.1f MiB max |" % (
                  feeds, statistics.median(lags), lags[int(0.99 * (len(lags) - 1))], len(lags),
                  POLL, 100.0 * sum(1 for x in lags if x <= 1.0) / len(lags),
                  100 * statistics.median(cpu) / elapsed, 100 * max(cpu) / elapsed,
                  statistics.median(rss) / 2**20, max(rss) / 2**20))
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
