#!/usr/bin/env python3
"""Many live feeds publishing to one origin: FEEDS paced feeds (ffmpeg -re, MPEG-TS on a pipe),
each its own `fragmux --live --publish` process, all to one nginx (its WebDAV module) on a
loopback port. Reports the upload latency (a segment complete to its 2xx answer, as each tool
measures it), the tools' CPU per feed and nginx's CPU.

usage: publish_feeds.py FRAGMUX [FEEDS [SECONDS]]     (50 feeds, 60 s by default)
Never part of `make test`: it runs in real time and measures."""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "cli"))
from origin import Nginx  # noqa: E402


def cpu_seconds(pid):
    """User and system CPU of a running process, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def nginx_cpu(master):
    """The master's and its workers' CPU."""
    total = cpu_seconds(master)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid == master:
                total += cpu_seconds(int(entry))
        except (OSError, ValueError):
            pass
    return total


def main():
    fragmux = sys.argv[1]
    feeds = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    work = tempfile.mkdtemp(prefix="fragmux-bench-publish-")
    clip = os.path.join(work, "feed.ts")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=1280x720:rate=30", "-t", str(seconds), "-c:v", "libx264",
                    "-preset", "veryfast", "-b:v", "2M", "-g", "60", "-bf", "2", "-f", "mpegts",
                    clip], check=True)
    with Nginx(work, os.path.join(work, "origin")) as nginx:
        start_cpu = nginx_cpu(nginx.process.pid)
        started = time.monotonic()
        runs = []
        for n in range(feeds):
            feed = subprocess.Popen(["ffmpeg", "-v", "error", "-re", "-i", clip, "-c", "copy",
                                     "-f", "mpegts", "pipe:1"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE)
            tool = subprocess.Popen([fragmux, "--live", "--publish", nginx.url("feed%d/" % n),
                                     "-"], stdin=feed.stdout, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            feed.stdout.close()
            runs.append((feed, tool))
        results = []
        deadline = time.monotonic() + seconds * 3 + 120
        for feed, tool in runs:
            # Paced feeds end about SECONDS after their start; a tool still running long
            # after that has hung.
            while time.monotonic() < deadline:
                pid, status, usage = os.wait4(tool.pid, os.WNOHANG)
                if pid:
                    break
                time.sleep(0.1)
            else:
                tool.kill()
                pid, status, usage = os.wait4(tool.pid, 0)
            tool.returncode = os.waitstatus_to_exitcode(status)
            feed.wait()
            results.append((tool.returncode, tool.stdout.read(), tool.stderr.read(),
                            usage.ru_utime + usage.ru_stime))
        wall = time.monotonic() - started
        origin_cpu = nginx_cpu(nginx.process.pid) - start_cpu
    report(results, feeds, seconds, wall, origin_cpu)


def report(results, feeds, seconds, wall, origin_cpu):
    medians, p99s, cpus, lost, failed = [], [], [], 0, 0
    for status, out, err, cpu in results:
        cpus.append(cpu)
        if status != 0:
            failed += 1
            sys.stderr.write(err)
            continue
        match = re.search(r"latency median (\d+) ms, p99 (\d+) ms", out)
        origin = re.search(r": (\d+) sent, (\d+) not", out)
        if match:
            medians.append(int(match.group(1)))
            p99s.append(int(match.group(2)))
        if origin:
            lost += int(origin.group(2))
    print("publish: %d paced feeds of %d s (1280x720, 2 Mb/s, 2 s segments), each its own "
          "tool, to one nginx on the loopback" % (feeds, seconds))
    print("  runs failed %d, files not sent %d, wall %.1f s" % (failed, lost, wall))
    if medians:
        print("  upload latency (segment complete to 2xx, as each tool measured it): median of "
              "the feeds' medians %d ms; the feeds' p99: median %d ms, highest %d ms"
              % (statistics.median(medians), statistics.median(p99s), max(p99s)))
    print("  tool CPU per feed: median %.2f s (%.2f%% of one core), highest %.2f s"
          % (statistics.median(cpus), 100 * statistics.median(cpus) / wall, max(cpus)))
    print("  nginx CPU: %.2f s in all (%.2f%% of one core)" % (origin_cpu,
                                                             100 * origin_cpu / wall))


if __name__ == "__main__":
    main()
