"""--serve: the output served over HTTP from memory. A file's output (the same bytes as
--segments writes), the names and requests the server refuses, its limits; a live feed in
low-latency parts: playlists read by an independent HLS parser at every version, blocking
reloads and preload hints, parts joined equal to their segment, a segment sent in chunks while
it grows, the low-latency DASH manifest."""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest
import xml.etree.ElementTree as ET
from datetime import datetime, timezone

import browsers
from cli_support import FRAGMUX, CliTestCase, make_clip
from test_cli_live import Server

SOURCE_DIR = os.path.dirname(os.path.abspath(__file__))
NODE_MODULES = os.environ.get("FRAGMUX_NODE_MODULES", "")
# How long a wait may last before it counts as a hang (never a measure of speed).
PATIENCE = 60
MPD = {"d": "urn:mpeg:dash:schema:mpd:2011"}


def start_server(args, stdin=subprocess.DEVNULL):
    """fragmux --serve 127.0.0.1:0 ARGS, and the port it reports."""
    run = subprocess.Popen([FRAGMUX, "--serve", "127.0.0.1:0"] + list(args), stdin=stdin,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = run.stderr.readline().decode()
    match = re.match(r"serving +http://127\.0\.0\.1:(\d+)/$", line.strip())
    if not match:
        run.kill()
        raise AssertionError("no serving line: %r %r" % (line, run.communicate()))
    return run, int(match.group(1))


def stop_server(run):
    """SIGINT, then its exit status, standard output and error."""
    run.send_signal(signal.SIGINT)
    out, err = run.communicate(timeout=PATIENCE)
    return run.returncode, out.decode(), err.decode()


def get(port, path, method="GET", headers=None, timeout=PATIENCE):
    """(status, headers as a dict with lower-case names, body, seconds taken)."""
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, headers=headers or {})
        response = connection.getresponse()
        body = response.read()
        heads = {k.lower(): v for k, v in response.getheaders()}
        return response.status, heads, body, time.monotonic() - started
    finally:
        connection.close()


def wait_for(port, path, pattern=b""):
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        status, _, body, _ = get(port, path)
        if status == 200 and pattern in body:
            return body
        time.sleep(0.05)
    raise AssertionError("%s never came" % path)


def parse_playlists(texts):
    """The playlists as the npm package hls-parser reads them, in its strict mode."""
    node = os.environ.get("NODE", "node")
    run = subprocess.run([node, os.path.join(SOURCE_DIR, "parse_playlists.js")],
                         input=json.dumps(texts), capture_output=True, text=True, check=True)
    return json.loads(run.stdout)


class ServeFileTest(CliTestCase):
    """One file's output, served until a signal."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.clip = os.path.join(cls.clips, "clip.mp4")
        make_clip(cls.clip, frames=90, rate="30", gop=30, bframes=2)
        cls.dir = os.path.join(cls.clips, "segments")
        cls.proc, cls.port = start_server(["--segments", cls.dir, "--max-connections", "8",
                                          cls.clip])
        wait_for(cls.port, "/index.m3u8", b"#EXT-X-ENDLIST")

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.kill()
            cls.proc.communicate()
        super().tearDownClass()

    def test_every_file_as_written_to_the_folder(self):
        names = sorted(os.listdir(self.dir))
        self.assertIn("seg-00002.m4s", names)
        for name in names:
            with self.subTest(name=name), open(os.path.join(self.dir, name), "rb") as f:
                status, heads, body, _ = get(self.port, "/" + name)
                self.assertEqual(status, 200)
                self.assertEqual(body, f.read())
                self.assertEqual(int(heads["content-length"]), len(body))
                self.assertNotIn("access-control-allow-origin", heads)
        status, _, body, _ = get(self.port, "/")
        self.assertEqual((status, body[:15]), (200, b"<!doctype html>"))
        status, heads, body, _ = get(self.port, "/seg-00000.m4s", method="HEAD")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(heads["content-length"], str(os.path.getsize(
            os.path.join(self.dir, "seg-00000.m4s"))))

    def test_cache_control_and_types(self):
        cases = [
            ("/index.m3u8", "application/vnd.apple.mpegurl", "no-cache"),
            ("/manifest.mpd", "application/dash+xml", "no-cache"),
            ("/player.html", "text/html; charset=utf-8", "no-cache"),
            ("/init.mp4", "video/mp4", "max-age=31536000, immutable"),
            ("/seg-00001.m4s", "video/iso.segment", "max-age=31536000, immutable"),
        ]
        for path, kind, cache in cases:
            with self.subTest(path=path):
                status, heads, _, _ = get(self.port, path)
                self.assertEqual(status, 200)
                self.assertEqual(heads["content-type"], kind)
                self.assertEqual(heads["cache-control"], cache)

    def raw(self, request):
        """The status line of the answer to bytes sent as they are (no client tidies them)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE) as s:
            s.sendall(request)
            answer = b""
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        return answer.split(b"\r\n")[0].decode()

    def test_only_the_streams_own_names(self):
        for path in ["/../index.m3u8", "/%2e%2e/index.m3u8", "/%2E%2E%2Findex.m3u8",
                     "/..%2findex.m3u8", "/./index.m3u8", "//index.m3u8", "/index.m3u8/",
                     "/INDEX.M3U8", "/etc/passwd", "/%2fetc%2fpasswd", "/.seg-00000.m4s.tmp",
                     "/seg-00000.m4s%00", "/seg-99999.m4s", "/part-00000.0.m4s", "/time/"]:
            with self.subTest(path=path):
                line = self.raw(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertRegex(line, r"^HTTP/1\.1 404 ")

    def test_requests_refused(self):
        big = b"X-Filler: " + b"a" * 64 * 1024 + b"\r\n"
        cases = [
            ("POST", b"POST /index.m3u8 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
             r" 405 "),
            ("PUT", b"PUT /seg-00000.m4s HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
             r" 405 "),
            ("header too large", b"GET /index.m3u8 HTTP/1.1\r\nHost: x\r\n" + big + b"\r\n",
             r" 4\d\d "),
            ("line too long", b"GET /" + b"a" * 64 * 1024 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
             r" 4\d\d "),
            ("malformed msn", b"GET /index.m3u8?_HLS_msn=x1 HTTP/1.1\r\nHost: x\r\n\r\n",
             r" 400 "),
            ("part without msn", b"GET /index.m3u8?_HLS_part=1 HTTP/1.1\r\nHost: x\r\n\r\n",
             r" 400 "),
        ]
        for name, request, status in cases:
            with self.subTest(case=name):
                self.assertRegex(self.raw(request), "^HTTP/1\\.1" + status)
        # Still serving.
        self.assertEqual(get(self.port, "/index.m3u8")[0], 200)

    def test_a_client_that_stops_reading(self):
        # Many pipelined requests for the largest file, never read: the server's sending
        # stalls on that one connection only.
        largest = max((n for n in os.listdir(self.dir) if n.endswith(".m4s")),
                      key=lambda n: os.path.getsize(os.path.join(self.dir, n)))
        stuck = socket.create_connection(("127.0.0.1", self.port))
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        request = ("GET /%s HTTP/1.1\r\nHost: x\r\n\r\n" % largest).encode()
        stuck.setblocking(False)
        try:
            for _ in range(200):
                try:
                    stuck.send(request)
                except BlockingIOError:
                    break
            for _ in range(20):
                status, _, body, _ = get(self.port, "/" + largest)
                self.assertEqual(status, 200)
                self.assertEqual(len(body), os.path.getsize(os.path.join(self.dir, largest)))
        finally:
            stuck.close()

    def test_the_connection_cap(self):
        # Eight connections at most (--max-connections 8): held open by requests never ended.
        held = []
        try:
            for _ in range(8):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE)
                s.sendall(b"GET /index.m3u8 HTTP/1.1\r\n")
                held.append(s)
            time.sleep(0.5)
            refused = socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE)
            refused.sendall(b"GET /index.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n")
            try:
                answer = refused.recv(4096)
            except ConnectionResetError:
                answer = b""
            refused.close()
            self.assertEqual(answer, b"")
        finally:
            for s in held:
                s.close()
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            try:
                if get(self.port, "/index.m3u8", timeout=5)[0] == 200:
                    break
            except OSError:
                time.sleep(0.1)
        self.assertEqual(get(self.port, "/index.m3u8")[0], 200)

    def test_zz_signal_ends_the_server(self):
        # Last (by name): the other tests need the server.
        status, out, err = stop_server(self.proc)
        self.assertEqual(status, 0, err)
        self.assertIn("frames     90", out)
        self.assertIn("connections open, the most the server takes", err)


class ServeCorsTest(CliTestCase):
    def test_cors_header_only_for_the_origin_named(self):
        clip = os.path.join(self.clips, "short.mp4")
        make_clip(clip, frames=30, rate="30", gop=30, bframes=0)
        for args, expected in [([], None), (["--cors", "http://127.0.0.1:9"],
                                            "http://127.0.0.1:9"), (["--cors", "*"], "*")]:
            with self.subTest(args=args):
                run, port = start_server(args + [clip])
                try:
                    wait_for(port, "/index.m3u8", b"#EXT-X-ENDLIST")
                    for path in ["/index.m3u8", "/seg-00000.m4s", "/nothing"]:
                        heads = get(port, path)[1]
                        self.assertEqual(heads.get("access-control-allow-origin"), expected)
                finally:
                    status, _, err = stop_server(run)
                self.assertEqual(status, 0, err)


def paced(clip):
    return subprocess.Popen(["ffmpeg", "-v", "error", "-re", "-i", clip, "-map", "0:v", "-c",
                             "copy", "-f", "mpegts", "pipe:1"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)


class LiveFeed:
    """A feed paced in real time: 1 s segments of 200 ms parts."""

    ARGS = []

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.clip = os.path.join(cls.clips, "live.mp4")
        make_clip(cls.clip, frames=360, rate="30", gop=30, bframes=2)

    def setUp(self):
        super().setUp()
        self.feed = paced(self.clip)
        self.proc, self.port = start_server(
            ["--live", "--fragment", "ms:1000", "--part", "ms:200", "--segments",
             self.path("live")] + self.ARGS + ["-"], stdin=self.feed.stdout)
        self.feed.stdout.close()

    def tearDown(self):
        for proc in (self.feed, self.proc):
            if proc.poll() is None:
                proc.kill()
        self.feed.wait()
        self.proc.communicate()  # its pipes closed too
        super().tearDown()

    def follow(self, directives=""):
        """Every version of the playlist, each asked for by a blocking reload of the part
        after the last one listed (with more DIRECTIVES), until the ended one."""
        texts = [wait_for(self.port, "/index.m3u8", b"#EXT-X-PART:").decode()]
        while "#EXT-X-ENDLIST" not in texts[-1]:
            hint = re.search(r'PRELOAD-HINT:TYPE=PART,URI="part-(\d+)\.(\d+)\.m4s"', texts[-1])
            path = "/index.m3u8?_HLS_msn=%d&_HLS_part=%d%s" % (int(hint[1]), int(hint[2]),
                                                              directives)
            status, _, body, _ = get(self.port, path)
            self.assertEqual(status, 200, path)
            texts.append(body.decode())
        return texts

    def check_rules(self, playlist, part_target):
        self.assertNotIn("error", playlist)
        self.assertGreaterEqual(playlist["version"], 9)
        self.assertAlmostEqual(playlist["partTargetDuration"], part_target)
        low = playlist["lowLatencyCompatibility"]
        self.assertTrue(low["canBlockReload"])
        self.assertGreaterEqual(low["partHoldBack"], 3 * part_target - 1e-9)
        segments = playlist["segments"]
        for segment in segments:
            parts = segment.get("parts", [])
            for i, part in enumerate(parts):
                if part.get("hint"):
                    self.assertIs(segment, segments[-1])
                    self.assertEqual(i, len(parts) - 1)
                    continue
                self.assertLessEqual(part["duration"], part_target + 1e-9)
                # Each segment starts with an IDR picture: its first part, and only that one.
                self.assertEqual(bool(part.get("independent")), i == 0, part)
            if segment["uri"] and parts:
                self.assertAlmostEqual(sum(p["duration"] for p in parts), segment["duration"],
                                       places=4)
        hints = [p for s in segments for p in s.get("parts", []) if p.get("hint")]
        self.assertEqual(len(hints), 0 if playlist["endlist"] else 1)


class ServeLiveTest(LiveFeed, CliTestCase):
    def test_low_latency_playlists_and_blocking(self):
        waits = {}
        threads = [threading.Thread(target=self.blocking_cases, args=(waits,))]
        threads[0].start()
        texts = self.follow()
        threads[0].join(PATIENCE)
        self.assertGreater(len(texts), 40)
        for i, playlist in enumerate(parse_playlists(texts)):
            with self.subTest(version=i):
                self.check_rules(playlist, 0.2)
        # Each blocking reload's answer lists the part asked for (or a later one).
        for before, after in zip(texts, texts[1:]):
            hint = re.search(r'PRELOAD-HINT:TYPE=PART,URI="([^"]+)"', before)[1]
            self.assertTrue(hint in after or "#EXT-X-ENDLIST" in after, (before, after))
        self.assertEqual(waits["too far"], 400)
        self.assertEqual(waits["ahead"][0], 200)
        # Two segments ahead: held for about a segment at least.
        self.assertGreater(waits["ahead"][1], 0.3)
        self.assertIn(waits["ahead"][2], waits["ahead"][3])
        status, part_time, playlist_time, listed = waits["hint"]
        self.assertEqual(status, 200)
        self.assertTrue(listed)
        # Both were answered as the part came (a generous bound, not a measure of speed).
        self.assertLess(abs(part_time - playlist_time), 1.0)
        status, out, err = stop_server(self.proc)
        self.assertEqual(status, 0, err)

    def blocking_cases(self, waits):
        text = wait_for(self.port, "/index.m3u8", b"seg-00001.m4s").decode()
        last = int(re.findall(r"^seg-(\d+)\.m4s$", text, re.M)[-1])
        waits["too far"] = get(self.port, "/index.m3u8?_HLS_msn=%d" % (last + 3))[0]
        status, _, body, seconds = get(self.port, "/index.m3u8?_HLS_msn=%d" % (last + 2))
        waits["ahead"] = (status, seconds, "seg-%05d.m4s" % (last + 2), body.decode())
        # The preload-hinted part and a blocking reload for it, at once.
        text = get(self.port, "/index.m3u8")[2].decode()
        hint = re.search(r'PRELOAD-HINT:TYPE=PART,URI="(part-(\d+)\.(\d+)\.m4s)"', text)
        done = {}

        def fetch(key, path):
            status, _, body, _ = get(self.port, path)
            done[key] = (status, time.monotonic(), body)

        fetches = [threading.Thread(target=fetch, args=("part", "/" + hint[1])),
                   threading.Thread(target=fetch, args=(
                       "list", "/index.m3u8?_HLS_msn=%s&_HLS_part=%s" % (hint[2], hint[3])))]
        for thread in fetches:
            thread.start()
        for thread in fetches:
            thread.join(PATIENCE)
        waits["hint"] = (done["part"][0], done["part"][1], done["list"][1],
                         hint[1].encode() in done["list"][2])

    def test_parts_joined_and_the_growing_segment(self):
        wait_for(self.port, "/index.m3u8", b"seg-00002.m4s")
        # Right after segment 3 is whole, segment 4 is being written or about to be.
        self.assertEqual(get(self.port, "/index.m3u8?_HLS_msn=3")[0], 200)
        next_segment = 4
        name = "seg-%05d.m4s" % next_segment
        # Asked for before it begins: held, then sent in chunks as its fragments come.
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        connection.request("GET", "/" + name)
        response = connection.getresponse()
        self.assertEqual(response.status, 200)
        self.assertEqual(response.getheader("Transfer-Encoding"), "chunked")
        self.assertIsNone(response.getheader("Content-Length"))
        growing = response.read()
        connection.close()
        whole = get(self.port, "/" + name)
        self.assertEqual(whole[0], 200)
        self.assertEqual(whole[1]["content-length"], str(len(growing)))
        self.assertEqual(whole[2], growing)
        text = get(self.port, "/index.m3u8")[2].decode()
        for segment in range(next_segment - 1, next_segment + 1):
            with self.subTest(segment=segment):
                parts = re.findall(r'URI="(part-%05d\.\d+\.m4s)"' % segment, text)
                self.assertGreater(len(parts), 2)
                joined = b"".join(get(self.port, "/" + p)[2] for p in parts)
                self.assertEqual(joined, get(self.port, "/seg-%05d.m4s" % segment)[2])
                # The folder holds the same files.
                with open(self.path("live", "seg-%05d.m4s" % segment), "rb") as f:
                    self.assertEqual(f.read(), joined)

    def test_low_latency_dash_manifest(self):
        wait_for(self.port, "/index.m3u8", b"seg-00001.m4s")
        root = ET.fromstring(get(self.port, "/manifest.mpd")[2])
        self.assertEqual(root.get("type"), "dynamic")
        latency = root.find("d:ServiceDescription/d:Latency", MPD)
        self.assertIsNotNone(latency)
        self.assertGreater(int(latency.get("target")), 0)
        template = root.find("d:Period/d:AdaptationSet/d:Representation/d:SegmentTemplate", MPD)
        self.assertEqual(template.get("availabilityTimeComplete"), "false")
        # A segment can be read from its first part on: 1 s segments, 200 ms parts.
        self.assertAlmostEqual(float(template.get("availabilityTimeOffset")), 0.8, places=2)
        timing = root.find("d:UTCTiming", MPD)
        self.assertEqual(timing.get("schemeIdUri"), "urn:mpeg:dash:utc:http-iso:2014")
        status, _, body, _ = get(self.port, "/" + timing.get("value"))
        self.assertEqual(status, 200)
        clock = datetime.strptime(body.decode(), "%Y-%m-%dT%H:%M:%S.%fZ")
        now = datetime.now(timezone.utc).replace(tzinfo=None)
        self.assertLess(abs((clock - now).total_seconds()), 60)
        # The last segment listed is the one being written (the newest whole one in the
        # playlist is listed before it): a few tries, as the two are rewritten one after the
        # other.
        for _ in range(10):
            numbers = [int(s) for s in re.findall(rb"seg-(\d+)",
                                                  get(self.port, "/index.m3u8")[2])]
            template = ET.fromstring(get(self.port, "/manifest.mpd")[2]).find(
                "d:Period/d:AdaptationSet/d:Representation/d:SegmentTemplate", MPD)
            last = int(template.get("startNumber")) - 1 + sum(
                int(s.get("r", "0")) + 1 for s in template.findall("d:SegmentTimeline/d:S", MPD))
            if last >= max(numbers) + 1:
                break
        self.assertGreaterEqual(last, max(numbers) + 1)


class ServeDeltaTest(LiveFeed, CliTestCase):
    """Ten segments listed: delta updates leave the oldest out."""

    ARGS = ["--window", "10"]

    def test_delta_updates(self):
        compared = []
        thread = threading.Thread(target=self.compare_with_full, args=(compared,))
        thread.start()
        texts = self.follow("&_HLS_skip=YES")
        thread.join(PATIENCE)
        skipped = []
        known = set(re.findall(r"^seg-\d+\.m4s$", texts[0], re.M))
        for text, playlist in zip(texts[1:], parse_playlists(texts[1:])):
            before = set(known)
            known.update(re.findall(r"^seg-\d+\.m4s$", text, re.M))
            with self.subTest(text=text):
                self.check_rules(playlist, 0.2)
                self.assertEqual(playlist["lowLatencyCompatibility"]["canSkipUntil"],
                                 6 * playlist["targetDuration"])
                skip = playlist.get("skip", 0)
                skipped.append(skip)
                if skip == 0:
                    continue
                # What a delta leaves out, the reader has from the versions before.
                first = int(re.search(r"#EXT-X-MEDIA-SEQUENCE:(\d+)", text)[1])
                for sequence in range(first, first + skip):
                    self.assertIn("seg-%05d.m4s" % sequence, before)
                self.assertNotIn("seg-%05d.m4s\n" % (first + skip - 1), text)
                # At least six target durations (1 s segments) stay.
                self.assertGreaterEqual(len(re.findall(r"^seg-", text, re.M)), 6)
        self.assertGreaterEqual(max(skipped), 3, skipped)
        self.assertGreater(len(compared), 0)
        for delta, full in compared:
            with self.subTest(delta=delta):
                shown = re.search(r"#EXT-X-PROGRAM-DATE-TIME:.*\n", delta)[0]
                self.assertEqual(delta[delta.index(shown):], full[full.index(shown):])
                self.assertLess(len(delta), len(full))

    def compare_with_full(self, compared):
        """Delta updates (YES and v2 alike) with the playlist of the same version (the same
        preload hint), once the playlist is long enough for them."""
        wait_for(self.port, "/index.m3u8", b"seg-00008.m4s")
        self.assertEqual(get(self.port, "/index.m3u8?_HLS_skip=NO")[0], 400)
        for directive in ["YES", "v2"] * 3:
            delta = get(self.port, "/index.m3u8?_HLS_skip=" + directive)[2].decode()
            full = get(self.port, "/index.m3u8")[2].decode()
            hint = re.search(r"#EXT-X-PRELOAD-HINT:.*\n", delta)
            if hint and hint[0] in full and "#EXT-X-SKIP:" in delta:
                compared.append((delta, full))


class ServeMemoryTest(CliTestCase):
    def test_memory_stays_flat_for_an_hour_of_parts(self):
        # One hour at 30 fps in 1 s segments of 200 ms parts (18000 parts), fed as fast as the
        # tool takes it, with a viewer following the playlist part by part. Resident memory
        # after the first minute of input stays within 1 MiB: the server holds the window.
        one_second = self.path("second.h264")
        make_clip(one_second, frames=30, rate="30", size="64x64", gop=30, bframes=0,
                  extra=["-f", "h264"])
        with open(one_second, "rb") as f:
            block = f.read()
        proc, port = start_server(["--live", "--fragment", "ms:1000", "--part", "ms:200",
                                   "-"], stdin=subprocess.PIPE)
        stop = threading.Event()
        seen = []

        def follow():
            while not stop.is_set():
                status, _, body, _ = get(port, "/index.m3u8")
                hint = re.search(rb'PRELOAD-HINT:TYPE=PART,URI="([^"]+)"', body)
                if status == 200 and hint:
                    seen.append(get(port, "/" + hint[1].decode())[0])

        viewer = threading.Thread(target=follow)
        samples = []
        try:
            for second in range(3600):
                proc.stdin.write(block)
                if second == 60:
                    viewer.start()
                if second % 60 == 59:
                    proc.stdin.flush()
                    with open("/proc/%d/status" % proc.pid) as f:
                        rss = re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M)
                    samples.append(int(rss.group(1)) * 1024)
            proc.stdin.close()
            proc.stdin = None  # closed: not written again at the end
            # The tool's end of the input, then a signal ends the serving.
            wait_for(port, "/index.m3u8", b"#EXT-X-ENDLIST")
        finally:
            stop.set()
            if viewer.is_alive():
                viewer.join(PATIENCE)
            status, _, err = stop_server(proc)
        self.assertEqual(status, 0, err)
        self.assertIn(200, seen)
        growth = max(samples) - samples[0]
        self.assertLessEqual(growth, 1 << 20, "grew %d bytes after the first minute: %s"
                             % (growth, samples))


class ServePlayersTest(CliTestCase):
    """hls.js in its low-latency mode in Chromium and Firefox, dash.js in its low-latency mode
    in Chromium, following one live feed that the tool serves, from a page of another origin.
    Ten segments listed: hls.js plays on through delta updates."""

    def test_low_latency_players(self):
        if not os.path.isdir(NODE_MODULES):
            raise RuntimeError("set FRAGMUX_NODE_MODULES to the e2e suite's node_modules "
                               "(CTest does)")
        clip = self.path("clip.mp4")
        make_clip(clip, frames=900, rate="30", gop=30, bframes=2)
        os.mkdir(self.path("page"))
        os.mkdir(self.path("page", "lib"))
        shutil.copy(os.path.join(NODE_MODULES, "hls.js", "dist", "hls.min.js"),
                    self.path("page", "lib"))
        shutil.copy(os.path.join(NODE_MODULES, "dashjs", "dist", "modern", "umd",
                                 "dash.all.min.js"), self.path("page", "lib"))
        shutil.copy(os.path.join(SOURCE_DIR, "serve_players.html"), self.path("page"))
        feed = paced(clip)
        with Server(self.path("page")) as pages:
            proc, port = start_server(["--live", "--fragment", "ms:1000", "--window", "10",
                                       "--cors", pages.base.rstrip("/"), "-"],
                                      stdin=feed.stdout)
            feed.stdout.close()
            try:
                wait_for(port, "/index.m3u8", b"seg-00001.m4s")
                stream = "http://127.0.0.1:%d/" % port
                report = "window.report"

                def page(kind, src):
                    until = "report.state === 'error' || report.latencies.length >= 40"
                    if kind == "hls":
                        until += " && report.deltas >= 10"
                    return browsers.page(pages.base + "serve_players.html?%s&src=%s" % (
                        kind, stream + src), until, report, PATIENCE)

                results = browsers.browse({
                    "chromium": [page("hls", "index.m3u8"), page("dash", "manifest.mpd")],
                    "firefox": [page("hls", "index.m3u8")]})
            finally:
                feed.kill()
                feed.wait()
                proc.kill()
                proc.communicate()
        cases = [("chromium", 0, "hls.js"), ("chromium", 1, "dash.js"), ("firefox", 0, "hls.js")]
        for browser, index, player in cases:
            with self.subTest(browser=browser, player=player):
                result = results[browser][index]
                self.assertIsNone(result["error"], result)
                got = result["report"]
                self.assertEqual(got["errors"], [], got)
                self.assertTrue(got["lowLatency"], got)
                self.assertGreaterEqual(len(got["latencies"]), 40, got)
                self.assertGreater(got["decoded"], 0, got)
                requests = result["requests"]
                if player == "hls.js":
                    # Blocking reloads and parts, not whole segments only.
                    self.assertTrue(any("_HLS_msn=" in r for r in requests), requests)
                    self.assertTrue(any("/part-" in r for r in requests), requests)
                    self.assertTrue(any("_HLS_skip=YES" in r for r in requests), requests)
                    self.assertGreaterEqual(got["deltas"], 10, got)
                    self.assertEqual(got["deltasFailed"], 0, got)
                else:
                    self.assertTrue(any(r.endswith("/time") for r in requests), requests)
                latencies = sorted(got["latencies"])
                print("%s %s: median latency %.2f s, %d stalls, %d delta updates" % (
                    browser, player, latencies[len(latencies) // 2], got["stalls"],
                    got["deltas"]))


if __name__ == "__main__":
    unittest.main()
