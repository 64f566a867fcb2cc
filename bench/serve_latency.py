#!/usr/bin/env python3
"""Low-latency rows of `make bench-live`: `fragmux --live --serve` with 200 ms parts.

One 1280x720 30 fps MPEG-TS feed (libx264, a key frame every second) is written in real time,
frame by frame, into `fragmux --live --serve --fragment ms:1000 --part ms:200 -` and into
`ffmpeg -f hls` (plain HLS, fMP4 segments of 1 s, served from a folder). Headless Chromium
plays hls.js in its low-latency mode and dash.js in its low-latency mode from the tool, and
hls.js in its ordinary mode from FFmpeg's folder. Measured:
  - each player's own latency behind the live edge (hls.js: hls.latency; dash.js:
    getCurrentLiveLatency()), median and 99th percentile, sampled every 250 ms after the
    first 20 s, and its stalls;
  - hls.js from the tool: the wall clock when a picture is shown against the wall clock at
    which its frame reached the tool (the playlist's PROGRAM-DATE-TIME is the arrival of each
    segment's first frame);
  - in the middle third of the run, VIEWERS loopback viewers (asyncio, one connection each)
    make blocking playlist reloads for the next part and fetch each part, as hls.js does:
    the players' latency then, the tool's CPU time per viewer and its resident memory;
  - held reloads: from the first byte of the frame that closes a part (the part ends when the
    next frame begins) to the held playlist request being answered, for one viewer alone in
    the first third and for one of the viewers under load;
  - the tool's resident memory at 60 s and at the end.
usage: serve_latency.py FRAGMUX NODE_MODULES [SECONDS] [VIEWERS]
"""

import asyncio
import bisect
import http.server
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "cli"))
sys.path.insert(0, HERE)
import cdp_pipe  # noqa: E402
from live_latency import percentile, split_frames  # noqa: E402

FPS = 30
GOP = 30


def ffmpeg(args):
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + args, check=True, stdin=subprocess.DEVNULL)


def make_source(path, seconds):
    minute = path + ".minute.ts"
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=%d" % FPS, "-t", "60",
            "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-bf", "2",
            "-g", str(GOP), "-sc_threshold", "0", "-b:v", "2M", "-f", "mpegts", minute])
    ffmpeg(["-stream_loop", "-1", "-i", minute, "-t", str(seconds), "-c", "copy",
            "-f", "mpegts", path])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_stat(pid):
    """(CPU seconds, resident KiB) of a process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    with open("/proc/%d/status" % pid) as f:
        rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
    return cpu, rss


async def http_get(reader, writer, path):
    writer.write(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = re.search(rb"(?i)content-length: *(\d+)", head)
    if length:
        return status, await reader.readexactly(int(length.group(1)))
    body = b""  # chunked
    while True:
        size = int((await reader.readuntil(b"\r\n")).strip(), 16)
        body += await reader.readexactly(size + 2)
        if size == 0:
            return status, body


HINT = re.compile(rb'PRELOAD-HINT:TYPE=PART,URI="(part-(\d+)\.(\d+)\.m4s)"')


async def viewer(port, deadline, answers):
    """Blocking reloads for the next part and the parts, as hls.js does; answers: the time
    each held reload was answered (monotonic)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        status, text = await http_get(reader, writer, "/index.m3u8")
        while time.monotonic() < deadline:
            hint = HINT.search(text)
            if not hint:
                return
            status, text = await http_get(reader, writer, "/index.m3u8?_HLS_msn=%d&_HLS_part=%d"
                                          % (int(hint[2]), int(hint[3])))
            if answers is not None:
                answers.append(time.monotonic())
            await http_get(reader, writer, "/" + hint[1].decode())
    finally:
        writer.close()


def run_viewers(port, count, seconds):
    """In a process of its own (so that the feed keeps its pace): prints the answer times of
    one viewer's held reloads (CLOCK_MONOTONIC, shared by processes) and the failures."""
    async def main():
        answers = []
        deadline = time.monotonic() + seconds
        tasks = [viewer(port, deadline, answers if i == 0 else None) for i in range(count)]
        results = await asyncio.gather(*tasks, return_exceptions=True)
        failed = [repr(r) for r in results if isinstance(r, Exception)]
        print(json.dumps({"answers": answers, "failed": len(failed), "first": failed[:3]}))
    asyncio.run(main())


def start_viewers(port, count, seconds):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), "--viewers", str(port),
                             str(count), str(seconds)], stdout=subprocess.PIPE, text=True)


def summary(values):
    if not values:
        return "none"
    return "%.2f s median, %.2f s p99 (%d samples)" % (
        statistics.median(values), percentile(values, 99), len(values))


def main():
    if sys.argv[1] == "--viewers":
        run_viewers(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
        return
    fragmux, node_modules = sys.argv[1], sys.argv[2]
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 600
    viewers = int(sys.argv[4]) if len(sys.argv) > 4 else 500
    work = tempfile.mkdtemp(prefix="fragmux-bench-serve-")
    try:
        source = os.path.join(work, "source.ts")
        print("making %d s of 1280x720 at %d fps ..." % (seconds, FPS), flush=True)
        make_source(source, seconds)
        with open(source, "rb") as f:
            frames, _ = split_frames(f.read())
        root = os.path.join(work, "www")
        os.makedirs(os.path.join(root, "lib"))
        os.makedirs(os.path.join(root, "ffmpeg"))
        shutil.copy(os.path.join(node_modules, "hls.js", "dist", "hls.min.js"),
                    os.path.join(root, "lib"))
        shutil.copy(os.path.join(node_modules, "dashjs", "dist", "modern", "umd",
                                 "dash.all.min.js"), os.path.join(root, "lib"))
        for page in ("serve_players.html", "live_players.html"):
            shutil.copy(os.path.join(HERE, "..", "tests", "cli", page), root)
        httpd = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a, **k: cdp_pipe.Quiet(*a, directory=root, **k))
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        base = "http://127.0.0.1:%d/" % httpd.server_address[1]
        port = free_port()
        stream = "http://127.0.0.1:%d/" % port
        tool = subprocess.Popen(
            [fragmux, "-q", "--live", "--serve", "127.0.0.1:%d" % port, "--fragment", "ms:1000",
             "--part", "ms:200", "--cors", base.rstrip("/"), "-"], stdin=subprocess.PIPE)
        plain = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-f", "mpegts", "-i", "pipe:0", "-map", "0:v", "-c", "copy",
             "-f", "hls", "-hls_time", "1", "-hls_list_size", "6", "-hls_segment_type", "fmp4",
             "-hls_flags", "delete_segments+independent_segments",
             os.path.join(root, "ffmpeg", "index.m3u8")], stdin=subprocess.PIPE)
        pages = {
            "hls.js low-latency, fragmux --serve": "serve_players.html?hls&src=%sindex.m3u8"
                                                   % stream,
            "dash.js low-latency, fragmux --serve": "serve_players.html?dash&src=%smanifest.mpd"
                                                    % stream,
            "hls.js, ffmpeg -f hls (1 s segments)": "live_players.html?hls&src=ffmpeg/index.m3u8",
        }
        browser = cdp_pipe.Chromium(cdp_pipe.find_chromium()).__enter__()
        sessions = {}
        arrival = []
        samples = {name: {"before": [], "load": [], "after": []} for name in pages}
        load_from, load_to = seconds / 3, 2 * seconds / 3
        load = {"proc": None, "stat": None}
        probe = {"proc": None}
        rss60 = None
        start = time.monotonic()
        next_sample = start + 1
        print("feeding %d frames in real time ..." % len(frames), flush=True)
        for i, frame in enumerate(frames):
            due = start + i / FPS
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            arrival.append(time.monotonic())
            for proc in (tool, plain):
                proc.stdin.write(frame)
                proc.stdin.flush()
            t = time.monotonic() - start
            if not sessions and t >= 5:
                sessions = {name: cdp_pipe.open_window(browser, base + url)
                            for name, url in pages.items()}
            if rss60 is None and t >= 60:
                rss60 = proc_stat(tool.pid)[1]
            if probe["proc"] is None and t >= 20:
                probe["proc"] = start_viewers(port, 1, load_from - 21)
            if load["proc"] is None and t >= load_from:
                probe.update(json.loads(probe["proc"].communicate()[0]))
                load["stat"] = (time.monotonic(), proc_stat(tool.pid)[0])
                load["proc"] = start_viewers(port, viewers, load_to - load_from)
            if sessions and time.monotonic() >= next_sample and t >= 20:
                next_sample = time.monotonic() + 0.25
                phase = "before" if t < load_from else "load" if t <= load_to else "after"
                for name, session in sessions.items():
                    r = json.loads(browser.evaluate(session, "JSON.stringify(window.report)"))
                    samples[name]["report"] = r
                    value = r.get("latency") if "latency" in r else (r.get("latencies") or
                                                                    [None])[-1]
                    if value:
                        samples[name][phase].append(value)
                    if r.get("behindInput"):
                        samples[name].setdefault("behind", []).append(r["behindInput"][-1])
            if load["proc"] is not None and "cpu" not in load and t >= load_to + 1:
                load.update(json.loads(load["proc"].communicate()[0]))
                began, cpu0 = load["stat"]
                load["cpu"] = (proc_stat(tool.pid)[0] - cpu0) / (time.monotonic() - began)
                load["rss"] = proc_stat(tool.pid)[1]
        rss_end = proc_stat(tool.pid)[1]
        for proc in (tool, plain):
            proc.stdin.close()
        plain.wait(timeout=60)
        tool.send_signal(2)
        tool.wait(timeout=60)
        browser.__exit__(None, None, None)
        httpd.shutdown()

        def held_times(answers):
            held = []
            for answered in answers:
                k = bisect.bisect_right(arrival, answered) - 1
                if k >= 0:
                    held.append((answered - arrival[k]) * 1000)
            return held
        print()
        print("feed: %d s of 1280x720 at %d fps, a key frame every second; fragmux: 1 s segments"
              " of 200 ms parts" % (seconds, FPS))
        print()
        print("| player | latency, before | latency, %d viewers | latency, after | stalls |"
              % viewers)
        print("|---|---|---|---|---|")
        for name in pages:
            r = samples[name].get("report", {})
            print("| %s | %s | %s | %s | %s |" % (
                name, summary(samples[name]["before"]), summary(samples[name]["load"]),
                summary(samples[name]["after"]), r.get("stalls")))
        behind = samples["hls.js low-latency, fragmux --serve"].get("behind", [])
        print()
        print("hls.js from fragmux, picture shown against its frame's arrival: %s" %
              summary(behind))
        for what, answers in (("one viewer alone", probe.get("answers", [])),
                              ("one of %d viewers" % viewers, load.get("answers", []))):
            held = held_times(answers)
            print("held reload answered after the frame that closes the part, %s: %.1f ms "
                  "median, %.1f ms p99 (%d reloads)" % (
                      what, statistics.median(held) if held else float("nan"),
                      percentile(held, 99), len(held)))
        if "cpu" in load:
            print("%d viewers: the tool used %.1f%% of a core (%.3f%% per viewer), %d failed %s;"
                  " resident %d KiB" % (viewers, 100 * load["cpu"], 100 * load["cpu"] / viewers,
                                        load["failed"], load["first"], load["rss"]))
        print("tool resident memory: %s KiB at 60 s, %d KiB at the end" % (rss60, rss_end))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
