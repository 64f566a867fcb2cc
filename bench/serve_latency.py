#!/usr/bin/env python3
"""Low-latency rows of `make bench-live`: `fragmux --live --serve` with 200 ms parts.

One 1280x720 30 fps MPEG-TS feed (libx264, a key frame every second) is written in real time,
frame by frame, into `fragmux --live --serve --fragment ms:1000 --part ms:200 -` and into
`ffmpeg -f hls` (plain HLS, fMP4 segments of 1 s, served from a folder). Headless Chromium
plays hls.js in its low-latency mode and dash.js in its low-latency mode from the tool, and
hls.js in its ordinary mode from FFmpeg's folder, side by side. Measured:
  - glass to glass: each picture carries its frame number as a row of black and white
    blocks (and the row inverted beneath, a check); the page reads it from the frame being
    shown (requestVideoFrameCallback, 4 times a second) and the latency is the wall clock of
    its display against the wall clock at which that frame was written to the feeds;
    median and 99th percentile, after the first 20 s;
  - each player's own estimate of its latency (hls.js: hls.latency; dash.js:
    getCurrentLiveLatency()), and its stalls ('waiting' events after playback started);
  - in the middle third of the run, VIEWERS loopback viewers (asyncio, one connection each)
    make blocking playlist reloads for the next part and fetch each part, as hls.js does:
    the players' latency then, the tool's CPU time per viewer and its resident memory;
  - held reloads: from the first byte of the frame that closes a part (the part ends when the
    next frame begins) to the held playlist request being answered, for one viewer alone in
    the first third and for one of the viewers under load;
  - the tool's resident memory at 60 s and at the end.
The feed is written by the main thread alone; the pages are read by another, so that a slow
answer from the browser never holds a frame back. With --browsers each (the default: one),
every player has a Chromium process of its own.
usage: serve_latency.py [--browsers one|each] FRAGMUX NODE_MODULES [SECONDS] [VIEWERS]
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


# The frame number in the minute, as BITS blocks of 64x32 pixels at the top left, each white
# for a 1 bit, with the row inverted beneath it (a check). A minute is 1800 frames, fewer than
# 2^11: a number read is a frame of the last minute.
BITS = 11
MINUTE = 60 * FPS
STAMP = ("color=black:size=%dx2:rate=%d,format=gray,"
         "geq=lum='255*abs(Y-mod(floor(mod(N\\,%d)/pow(2\\,X))\\,2))',"
         "scale=%dx64:flags=neighbor,format=yuv420p" % (BITS, FPS, MINUTE, 64 * BITS))


def make_source(path, seconds):
    """Encoded whole rather than a minute repeated: a repeat's timestamps step at each seam,
    and the media timeline would run ahead of the frames' pace."""
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=%d" % FPS, "-f", "lavfi",
            "-i", STAMP, "-filter_complex", "[0:v][1:v]overlay=0:0:shortest=1",
            "-t", str(seconds), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
            "-bf", "2", "-g", str(GOP), "-sc_threshold", "0", "-b:v", "2M", "-f", "mpegts", path])


def display_numbers(frames):
    """Each TS frame's picture number in display order, from its PES header's PTS."""
    pts = []
    for frame in frames:
        at = 0  # the frame's video PES start (the first frame has the tables before it)
        while not (frame[at + 1] & 0x40 and ((frame[at + 1] & 0x1f) << 8 | frame[at + 2])
                   == 0x100):
            at += 188
        at += 4 + (1 + frame[at + 4] if frame[at + 3] & 0x20 else 0)  # its adaptation field
        p = frame[at + 9:at + 14]
        pts.append(((p[0] >> 1) & 7) << 30 | p[1] << 22 | (p[2] >> 1) << 15 | p[3] << 7
                   | p[4] >> 1)
    first = min(pts)
    return [round((t - first) * FPS / 90000) for t in pts]


# Read into each page: window.stamps, [frame number, wall clock ms of its display] pairs.
READ_STAMPS = """(function () {
  var video = document.querySelector("video");
  if (window.stamps || !video || !video.requestVideoFrameCallback) return;
  window.stamps = [];
  var canvas = document.createElement("canvas");
  canvas.width = %(width)d;
  canvas.height = 64;
  var context = canvas.getContext("2d", { willReadFrequently: true });
  var due = 0;
  function shown(now, frame) {
    if (now >= due && video.videoWidth >= canvas.width) {
      due = now + 250;
      context.drawImage(video, 0, 0, canvas.width, 64, 0, 0, canvas.width, 64);
      var pixels = context.getImageData(0, 0, canvas.width, 64).data;
      var number = 0, checked = true;
      for (var k = 0; k < %(bits)d; k++) {
        var x = k * 64 + 32;
        var bit = pixels[(16 * canvas.width + x) * 4] > 128;
        if (bit === pixels[(48 * canvas.width + x) * 4] > 128) checked = false;
        if (bit) number |= 1 << k;
      }
      if (checked) window.stamps.push([number, performance.timeOrigin + frame.expectedDisplayTime]);
    }
    video.requestVideoFrameCallback(shown);
  }
  video.requestVideoFrameCallback(shown);
})()""" % {"width": 64 * BITS, "bits": BITS}
TAKE_STAMPS = "JSON.stringify([window.report, (window.stamps || []).splice(0)])"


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


class Pages(threading.Thread):
    """Opens the players' pages at 5 s and reads them every 250 ms until stopped, on a thread
    of its own: browsers[name] is the Chromium of each page."""

    def __init__(self, browsers, urls, start, load_from, load_to):
        super().__init__(daemon=True)
        self.browsers, self.urls, self.start_time = browsers, urls, start
        self.load_from, self.load_to = load_from, load_to
        self.stop = threading.Event()
        self.samples = {name: {"before": [], "load": [], "after": []} for name in urls}
        self.stamps = {name: [] for name in urls}  # (frame number in the minute, shown, phase)
        self.reports = {}

    def phase(self, t):
        return "before" if t < self.load_from else "load" if t <= self.load_to else "after"

    def run(self):
        self.stop.wait(max(0, self.start_time + 5 - time.monotonic()))
        sessions = {name: cdp_pipe.open_window(self.browsers[name], url)
                    for name, url in self.urls.items()}
        while not self.stop.wait(0.25):
            t = time.monotonic() - self.start_time
            for name, session in sessions.items():
                browser = self.browsers[name]
                browser.evaluate(session, READ_STAMPS)
                report, stamps = json.loads(browser.evaluate(session, TAKE_STAMPS))
                self.reports[name] = report
                if t < 20:
                    continue
                value = report.get("latency") if "latency" in report else (
                    report.get("latencies") or [None])[-1]
                if value:
                    self.samples[name][self.phase(t)].append(value)
                self.stamps[name] += [(n, at, self.phase(t)) for n, at in stamps]


def glass_to_glass(stamps, numbers, sent):
    """Latency of each stamp read: from the writing of the latest frame with that number in
    the minute written before it was shown; by phase."""
    latest = {}  # frame number in the minute -> the times it was written, in order
    for n, at in zip(numbers, sent):
        latest.setdefault(n % MINUTE, []).append(at)
    out = {"before": [], "load": [], "after": []}
    for number, shown, phase in stamps:
        times = latest.get(number, [])
        k = bisect.bisect_right(times, shown / 1000) - 1
        if k >= 0:
            out[phase].append(shown / 1000 - times[k])
    return out


def open_browsers(names, each):
    """One Chromium for every page, or one each."""
    chromium = cdp_pipe.find_chromium()
    if not each:
        browser = cdp_pipe.Chromium(chromium).__enter__()
        return {name: browser for name in names}
    return {name: cdp_pipe.Chromium(chromium).__enter__() for name in names}


def start_outputs(fragmux, port, root, base):
    tool = subprocess.Popen(
        [fragmux, "-q", "--live", "--serve", "127.0.0.1:%d" % port, "--fragment", "ms:1000",
         "--part", "ms:200", "--cors", base.rstrip("/"), "-"], stdin=subprocess.PIPE)
    plain = subprocess.Popen(
        ["ffmpeg", "-v", "error", "-f", "mpegts", "-i", "pipe:0", "-map", "0:v", "-c", "copy",
         "-f", "hls", "-hls_time", "1", "-hls_list_size", "6", "-hls_segment_type", "fmp4",
         "-hls_flags", "delete_segments+independent_segments",
         os.path.join(root, "ffmpeg", "index.m3u8")], stdin=subprocess.PIPE)
    return tool, plain


def prepare_pages(work, node_modules):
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
    return root, httpd, "http://127.0.0.1:%d/" % httpd.server_address[1]


def feed(frames, outputs, tool, port, seconds, viewers, run):
    """Writes each frame at its time into every output; starts and reads the viewers."""
    load_from, load_to = seconds / 3, 2 * seconds / 3
    start = run["start"]
    for i, frame in enumerate(frames):
        due = start + i / FPS
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        run["late"].append(time.monotonic() - due)
        run["arrival"].append(time.monotonic())
        run["sent"].append(time.time())
        for proc in outputs:
            proc.stdin.write(frame)
            proc.stdin.flush()
        t = time.monotonic() - start
        if run["rss60"] is None and t >= 60:
            run["rss60"] = proc_stat(tool.pid)[1]
        if run["probe"] is None and t >= 20:
            run["probe"] = start_viewers(port, 1, load_from - 21)
        if run["load"] is None and t >= load_from:
            run["probe"] = json.loads(run["probe"].communicate()[0])
            run["stat"] = (time.monotonic(), proc_stat(tool.pid)[0])
            run["load"] = start_viewers(port, viewers, load_to - load_from)
        if run["load"] is not None and "cpu" not in run and t >= load_to + 1:
            run.update(json.loads(run["load"].communicate()[0]))
            began, cpu0 = run["stat"]
            run["cpu"] = (proc_stat(tool.pid)[0] - cpu0) / (time.monotonic() - began)
            run["rss"] = proc_stat(tool.pid)[1]


def held_times(answers, arrival):
    held = []
    for answered in answers:
        k = bisect.bisect_right(arrival, answered) - 1
        if k >= 0:
            held.append((answered - arrival[k]) * 1000)
    return held


def print_report(pages, run, numbers, seconds, viewers, each):
    print()
    print("feed: %d s of 1280x720 at %d fps, a key frame every second; fragmux: 1 s segments"
          " of 200 ms parts; %s" % (seconds, FPS, "a Chromium for each player" if each else
                                    "the players in one Chromium"))
    print()
    print("| player | glass to glass, before | %d viewers | after | player's own estimate, "
          "before | %d viewers | after | stalls |" % (viewers, viewers))
    print("|---|---|---|---|---|---|---|---|")
    for name in pages.urls:
        glass = glass_to_glass(pages.stamps[name], numbers, run["sent"])
        own = pages.samples[name]
        print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name, summary(glass["before"]), summary(glass["load"]), summary(glass["after"]),
            summary(own["before"]), summary(own["load"]), summary(own["after"]),
            pages.reports.get(name, {}).get("stalls")))
    late = [x * 1000 for x in run["late"]]
    print("feed: each frame written %.1f ms after its time (median), %.1f ms p99, %.0f ms at "
          "most; %d frames 50 ms late or more" % (statistics.median(late), percentile(late, 99),
                                                  max(late), sum(x >= 50 for x in late)))
    probe = run["probe"] if isinstance(run["probe"], dict) else {}
    for what, answers in (("one viewer alone", probe.get("answers", [])),
                          ("one of %d viewers" % viewers, run.get("answers", []))):
        held = held_times(answers, run["arrival"])
        print("held reload answered after the frame that closes the part, %s: %.1f ms "
              "median, %.1f ms p99 (%d reloads)" % (
                  what, statistics.median(held) if held else float("nan"),
                  percentile(held, 99), len(held)))
    if "cpu" in run:
        print("%d viewers: the tool used %.1f%% of a core (%.3f%% per viewer), %d failed %s;"
              " resident %d KiB" % (viewers, 100 * run["cpu"], 100 * run["cpu"] / viewers,
                                    run["failed"], run["first"], run["rss"]))
    print("tool resident memory: %s KiB at 60 s, %s KiB at the end" % (run["rss60"],
                                                                       run.get("rss_end")))


def main():
    if sys.argv[1] == "--viewers":
        run_viewers(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
        return
    args = sys.argv[1:]
    each = False
    if args[0] == "--browsers":
        each = args[1] == "each"
        args = args[2:]
    fragmux, node_modules = args[0], args[1]
    seconds = int(args[2]) if len(args) > 2 else 600
    viewers = int(args[3]) if len(args) > 3 else 500
    work = tempfile.mkdtemp(prefix="fragmux-bench-serve-")
    try:
        source = os.path.join(work, "source.ts")
        print("making %d s of 1280x720 at %d fps ..." % (seconds, FPS), flush=True)
        make_source(source, seconds)
        with open(source, "rb") as f:
            frames, _ = split_frames(f.read())
        numbers = display_numbers(frames)
        root, httpd, base = prepare_pages(work, node_modules)
        port = free_port()
        stream = "http://127.0.0.1:%d/" % port
        tool, plain = start_outputs(fragmux, port, root, base)
        urls = {
            "hls.js low-latency, fragmux --serve": base + "serve_players.html?hls&src=%sindex.m3u8"
                                                   % stream,
            "dash.js low-latency, fragmux --serve": base + "serve_players.html?dash&src=%s"
                                                    "manifest.mpd" % stream,
            "hls.js, ffmpeg -f hls (1 s segments)": base + "live_players.html?hls&src=ffmpeg/"
                                                    "index.m3u8",
        }
        browsers = open_browsers(urls, each)
        run = {"start": time.monotonic(), "arrival": [], "sent": [], "late": [], "rss60": None,
               "probe": None, "load": None}
        pages = Pages(browsers, urls, run["start"], seconds / 3, 2 * seconds / 3)
        pages.start()
        print("feeding %d frames in real time ..." % len(frames), flush=True)
        feed(frames, (tool, plain), tool, port, seconds, viewers, run)
        pages.stop.set()
        pages.join(60)
        run["rss_end"] = proc_stat(tool.pid)[1]
        for proc in (tool, plain):
            proc.stdin.close()
        plain.wait(timeout=60)
        tool.send_signal(2)
        tool.wait(timeout=60)
        for browser in set(browsers.values()):
            browser.__exit__(None, None, None)
        httpd.shutdown()
        print_report(pages, run, numbers, seconds, viewers, each)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
