"""--publish: the segments sent to an HTTP origin, Debian's nginx with its WebDAV module on a
loopback port. A file run and a live run leave the origin's folder equal to the local one; the
order of the requests (recorded by a proxy between the tool and nginx) is one players can
trust; the faults of an origin (refused connections, 503, 507, 401, 403, slow answers, a
restart) each do what the tool promises; TLS is checked; the credentials of the header file
never show; hls.js in Chromium plays the live stream from nginx to its end."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import cdp_pipe
from cli_support import (FRAGMUX, CliTestCase, make_clip, read_mpd, run_fragmux, summary_field)
from origin import PATIENCE, FaultProxy, Nginx
from test_cli_live import (NODE_MODULES, PAGE_REPORT, SOURCE_DIR, finish, live_run, paced_ts,
                           parse_live_playlist, wait_for_segments, wait_until_idle)

SECRET = "Bearer tok-8c1f0e2d4b"
KEY = "ingest-71a9c3"
WINDOW = 3


def folder(path):
    """{name: bytes} of the files in path (none if it is missing)."""
    if not os.path.isdir(path):
        return {}
    files = {}
    for name in os.listdir(path):
        with open(os.path.join(path, name), "rb") as f:
            files[name] = f.read()
    return files


def names_in_list(name, body, scratch):
    """The files a playlist or manifest names (init.mp4 and segments)."""
    if name == "index.m3u8":
        lines = body.decode().splitlines()
        return {"init.mp4"} | {line for line in lines if line and not line.startswith("#")}
    path = os.path.join(scratch, "names.mpd")
    with open(path, "wb") as f:
        f.write(body)
    return {"init.mp4"} | {"seg-%05d.m4s" % n for n, _, _ in read_mpd(path)["segments"]}


def needs_credentials(request, tries):
    """The origin's check: both headers of the header file, or 401."""
    ok = (request.headers.get("Authorization") == SECRET and
          request.headers.get("X-Ingest-Key") == KEY)
    return None if ok else 401


class PublishCase(CliTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # 6 s at 30 fps, a key frame each second, B-frames: 6 segments of 1 s.
        cls.clip = os.path.join(cls.clips, "clip.mp4")
        make_clip(cls.clip, frames=180, rate="30", gop=30, bframes=2)

    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        self.headers = self.path("headers.txt")
        with open(self.headers, "w") as f:
            f.write("# the origin's credentials\nAuthorization: %s\nX-Ingest-Key:  %s\n" %
                    (SECRET, KEY))

    def assertNoSecret(self, *texts):
        for text in texts:
            self.assertNotIn(SECRET.split()[1], text)
            self.assertNotIn(KEY, text)

    def live(self, url, seg=None, extra=()):
        """A paced live run of the clip publishing to url: (exit status, stdout, stderr)."""
        feed = paced_ts(self.clip)
        args = ["--live", "--window", str(WINDOW), "--fragment", "ms:1000", "--publish", url,
                "--publish-header-file", self.headers] + list(extra)
        if seg:
            args += ["--segments", seg]
        run = live_run(args + ["-"], feed.stdout)
        feed.stdout.close()
        try:
            out, err = finish(run)
        finally:
            feed.kill()
            feed.wait()
            run.kill()
            run.wait()
        return run.returncode, out, err

    def file(self, url, seg=None, extra=()):
        args = ["--publish", url, "--publish-header-file", self.headers] + list(extra)
        if seg:
            args += ["--segments", seg]
        run = run_fragmux(args + [self.clip], cwd=self.work)
        return run.returncode, run.stdout, run.stderr

    def assertOrderTrusted(self, requests, prefix):
        """Each list went out only after every file it names was answered 2xx; each file
        was deleted only after the lists the origin held no longer named it, and no list
        sent after that names it."""
        held = {}  # list name -> files named by the newest list answered 2xx
        answered = {}  # file -> when its PUT was answered 2xx
        events = sorted([(r.began, "begin", r) for r in requests] +
                        [(r.answered, "answer", r) for r in requests if r.answered])
        deleted = set()
        for _, what, r in events:
            name = r.path[len(prefix):]
            ok = r.status is not None and 200 <= r.status < 300
            if r.method == "PUT" and name in ("index.m3u8", "manifest.mpd"):
                named = names_in_list(name, r.body, self.work)
                if what == "begin":
                    for n in named:
                        self.assertIn(n, answered, "%s sent before %s was in place" % (name, n))
                    self.assertFalse(named & deleted, "%s names a deleted file" % name)
                elif ok:
                    held[name] = named
            elif r.method == "PUT" and what == "answer" and ok:
                answered[name] = r.answered
            elif r.method == "DELETE" and what == "begin" and name.endswith(".m4s"):
                for list_name, named in held.items():
                    self.assertNotIn(name, named, "%s deleted while %s names it" %
                                     (name, list_name))
                deleted.add(name)


class PublishRunsTest(PublishCase):
    def test_file_run_leaves_the_origin_equal_to_the_folder(self):
        with Nginx(self.work, self.root) as nginx, FaultProxy(nginx, needs_credentials) as proxy:
            status, out, err = self.file(proxy.url("vod/"), seg=self.path("seg"))
            self.assertEqual(status, 0, err)
            self.assertEqual(err, "")
            local = folder(self.path("seg"))
            self.assertEqual(sorted(local), ["index.m3u8", "init.mp4", "manifest.mpd",
                                             "player.html"] +
                             ["seg-%05d.m4s" % n for n in range(6)])
            self.assertEqual(folder(os.path.join(self.root, "vod")), local)
            self.assertEqual(summary_field(out, "origin"), proxy.url("vod/") + ": 10 sent, 0 not")
            self.assertOrderTrusted(proxy.requests, "/vod/")
            # Without a local folder the origin gets the same files.
            status, out, err = self.file(nginx.url("only/"), extra=["-q"])
            self.assertEqual((status, out, err), (0, "", ""))
            self.assertEqual(folder(os.path.join(self.root, "only")), local)
            self.assertNoSecret(out, err)
            # HTTP/1.1 here: no TLS, no HTTP/2.
            self.assertTrue(all(line[3] == "HTTP/1.1" for line in nginx.access_log()))

    def test_live_run_in_an_order_players_trust(self):
        # Every other segment answered 2 s late: later files overtake it, and lists wait.
        def slow(request, tries):
            if request.method == "PUT" and request.path[-6:-4] in ("01", "03"):
                return ("delay", 2)
            return needs_credentials(request, tries)

        with Nginx(self.work, self.root) as nginx, FaultProxy(nginx, slow) as proxy:
            status, out, err = self.live(proxy.url("live/"), seg=self.path("seg"))
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "")
        self.assertNoSecret(out, err)
        local = folder(self.path("seg"))
        self.assertEqual(sorted(local), ["index.m3u8", "init.mp4", "manifest.mpd",
                                         "player.html"] + ["seg-%05d.m4s" % n for n in range(6)])
        self.assertEqual(folder(os.path.join(self.root, "live")), local)
        last = parse_live_playlist(local["index.m3u8"].decode())
        self.assertTrue(last["ended"])
        self.assertOrderTrusted(proxy.requests, "/live/")
        # The lists followed the stream, not only its end.
        lists = [r for r in proxy.requests if r.path == "/live/index.m3u8" and r.method == "PUT"]
        self.assertGreater(len(lists), 2)

    def test_live_run_without_a_folder_deletes_what_left_the_window(self):
        with Nginx(self.work, self.root) as nginx:
            status, out, err = self.live(nginx.url("live/"))
        self.assertEqual(status, 0, err)
        origin = folder(os.path.join(self.root, "live"))
        # The window rule: the last 2K segments stay.
        self.assertEqual(sorted(origin), ["index.m3u8", "init.mp4", "manifest.mpd",
                                          "player.html"] +
                         ["seg-%05d.m4s" % n for n in range(6 - 2 * WINDOW, 6)])
        self.assertEqual(summary_field(out, "segments"), "6 made, the last 3 listed")
        deletes = [line[1] for line in nginx.access_log() if line[0] == "DELETE"]
        self.assertEqual(deletes, ["/live/index.m3u8", "/live/manifest.mpd"])

    def test_signal_sends_the_final_playlist(self):
        clip = self.path("clip.ts")
        make_clip(clip, frames=90, rate="30", gop=30, bframes=2, extra=["-f", "mpegts"])
        with open(clip, "rb") as f:
            ts = f.read()
        # Each answer a second late: the final playlist is still under way when the input ends.
        slow = lambda request, tries: ("delay", 1) if request.method == "PUT" else None
        with Nginx(self.work, self.root) as nginx, FaultProxy(nginx, slow) as proxy:
            run = live_run(["--live", "--fragment", "ms:1000", "--publish", proxy.url("live/"),
                            "-"], subprocess.PIPE)
            try:
                run.stdin.write(ts)
                run.stdin.flush()
                wait_for_segments(os.path.join(self.root, "live", "index.m3u8"), 2, run)
                wait_until_idle(run)
                run.send_signal(signal.SIGINT)
                out, err = finish(run)
            finally:
                run.kill()
                run.wait()
            self.assertEqual(run.returncode, 0, err)
            with open(os.path.join(self.root, "live", "index.m3u8")) as f:
                last = parse_live_playlist(f.read())
            self.assertTrue(last["ended"])
            self.assertEqual(len(last["segments"]), int(summary_field(out, "fragments")))
            # The tool waited for the answer (the proxy passes on what it took in any case).
            final = [r for r in proxy.requests
                     if r.path == "/live/index.m3u8" and b"#EXT-X-ENDLIST" in r.body]
            self.assertTrue(final)
            self.assertTrue(all(r.status in (201, 204) for r in final), final)


# name, run ("file" or "live"), the proxy's rule (None: straight to nginx), what the proxy or
# nginx does meanwhile, then what must come out: exit status, the lines on standard error
# (regular expressions), the files of the local folder that the origin lacks (None: not
# compared).
def refused_for_a_while(seconds):
    def meanwhile(proxy, nginx, run):
        time.sleep(seconds)
        proxy.listen()
    meanwhile.refusing = True
    return meanwhile


def restart_after_two_segments(proxy, nginx, run):
    wait_for_segments(os.path.join(nginx.root, "live", "index.m3u8"), 2)
    nginx.stop()
    time.sleep(1.5)
    nginx.start()


def status_for(status, test=lambda request, tries: True):
    def rule(request, tries):
        return status if test(request, tries) else needs_credentials(request, tries)
    return rule


def segment(n):
    return lambda request, tries: request.path.endswith("seg-%05d.m4s" % n)


SEG4_GONE = (r"fragmux: could not send seg-00004\.m4s to the origin in time \(HTTP 507\): the "
             r"playlists leave it out")
FAULTS = [
    ("refused at the start", "file", needs_credentials, refused_for_a_while(1), 0, [], []),
    # The live run's first files come once its input is probed, a second or so in.
    ("refused at the start", "live", needs_credentials, refused_for_a_while(3), 0, [], []),
    ("503 twice for each file", "live",
     status_for(503, lambda request, tries: tries < 2 and request.method == "PUT"), None, 0, [],
     []),
    # The last one but one: the final lists would name it.
    ("507 for one segment", "live", status_for(507, segment(4)), None, 0, [SEG4_GONE],
     ["seg-00004.m4s"]),
    ("507 for one segment", "file", status_for(507, segment(2)), None, 1,
     [r"fragmux: could not send 1 file\(s\) to the origin %(url)s: seg-00002\.m4s \(HTTP 507\)"],
     None),
    ("401", "live", status_for(401), None, 1,
     [r"fragmux: the origin refused (PUT|DELETE) %(url)s[a-z0-9.-]+ \(HTTP 401\): check the "
      r"credentials"],
     None),
    ("403 for one segment", "file", status_for(403, segment(3)), None, 1,
     [r"fragmux: the origin refused PUT %(url)sseg-00003\.m4s \(HTTP 403\): check the "
      r"credentials"],
     None),
    ("2 s for each answer", "live",
     lambda request, tries: ("delay", 2) if request.method == "PUT" else None, None, 0, [], []),
    ("a restart", "live", None, restart_after_two_segments, 0, [], []),
]


class PublishFaultsTest(PublishCase):
    def test_faults_of_the_origin(self):
        for name, kind, rule, meanwhile, status, lines, missing in FAULTS:
            with self.subTest(fault=name, run=kind):
                self.check_fault(kind, rule, meanwhile, status, lines, missing)

    def check_fault(self, kind, rule, meanwhile, status, lines, missing):
        root = tempfile.mkdtemp(dir=self.work)
        seg = tempfile.mkdtemp(dir=self.work)
        with Nginx(root, os.path.join(root, "files")) as nginx:
            proxy = FaultProxy(nginx, rule, listen=not hasattr(meanwhile, "refusing"))
            url = (proxy if rule else nginx).url(kind + "/")
            result = {}
            worker = threading.Thread(target=lambda: result.update(
                zip(("status", "out", "err"), getattr(self, kind)(url, seg=seg))))
            worker.start()
            try:
                if meanwhile:
                    meanwhile(proxy, nginx, worker)
            finally:
                worker.join(PATIENCE * 2)
                proxy.close()
            origin = folder(os.path.join(nginx.root, kind))
        err = result["err"]
        self.assertNoSecret(result["out"], err)
        self.assertEqual(result["status"], status, err)
        self.assertEqual(len(err.splitlines()), len(lines), err)
        for line, pattern in zip(err.splitlines(), lines):
            self.assertRegex(line, "^%s$" % (pattern % {"url": re.escape(url)}))
        if missing is None:
            return
        local = folder(seg)
        self.assertEqual(sorted(origin), sorted(set(local) - set(missing)))
        for name in origin:
            self.assertEqual(origin[name], local[name], name)
        if kind == "live":
            last = parse_live_playlist(origin["index.m3u8"].decode())
            self.assertTrue(last["ended"])
            listed = {s[0] for s in last["segments"]}
            self.assertFalse(listed & set(missing))
        if rule and kind == "live":
            self.assertOrderTrusted(proxy.requests, "/live/")


    def test_a_full_queue_gives_up_the_oldest_waiting_files(self):
        # One upload at a time, each segment answered 4 s late: segments (about 40 KB each)
        # come faster than they go, and a queue of 64 KiB holds one or two of them.
        def slow(request, tries):
            return ("delay", 4) if request.path.endswith(".m4s") else None

        with Nginx(self.work, self.root) as nginx, FaultProxy(nginx, slow) as proxy:
            status, out, err = self.live(proxy.url("live/"), extra=[
                "--publish-queue", "64K", "--publish-connections", "1"])
        self.assertEqual(status, 0, err)
        lines = err.splitlines()
        self.assertTrue(lines, "no file was given up")
        for line in lines:
            self.assertRegex(line, r"^fragmux: could not send seg-\d{5}\.m4s to the origin in "
                             r"time \(the queue of --publish-queue bytes is full\): the "
                             r"playlists leave it out$")
        given_up = {line.split()[4] for line in lines}
        self.assertRegex(summary_field(out, "origin"), r": \d+ sent, %d not$" % len(given_up))
        origin = folder(os.path.join(self.root, "live"))
        self.assertFalse(given_up & set(origin))
        last = parse_live_playlist(origin["index.m3u8"].decode())
        self.assertTrue(last["ended"])
        self.assertTrue({s[0] for s in last["segments"]} <= set(origin))
        self.assertOrderTrusted(proxy.requests, "/live/")


class PublishHeadersTest(PublishCase):
    def test_credentials_from_the_environment_or_a_file_never_shown(self):
        with Nginx(self.work, self.root) as nginx, FaultProxy(nginx, needs_credentials) as proxy:
            env = dict(os.environ, FRAGMUX_PUBLISH_HEADERS="Authorization: %s\nX-Ingest-Key: %s"
                       % (SECRET, KEY))
            run = subprocess.run([FRAGMUX, "--publish", proxy.url("env/"), self.clip],
                                 capture_output=True, text=True, env=env, timeout=PATIENCE)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertNoSecret(run.stdout, run.stderr)
            self.assertIn("index.m3u8", os.listdir(os.path.join(self.root, "env")))
            # Without them the origin refuses, and the tool says so without showing any header.
            run = run_fragmux(["--publish", proxy.url("none/"), self.clip], cwd=self.work)
            self.assertEqual(run.returncode, 1)
            self.assertRegex(run.stderr, r"^fragmux: the origin refused PUT %s[a-z0-9.-]+ "
                             r"\(HTTP 401\): check the credentials\n$" %
                             re.escape(proxy.url("none/")))
        # A bad header file is named with its line, never its text.
        cases = [
            ("a line without a colon", "# comment\nAuthorization %s\n" % SECRET, 2),
            ("a control character", "X-Ingest-Key: %s\x01\n" % KEY, 1),
            ("no value", "\n\nX-Ingest-Key:\n", 3),
            ("no name", "Authorization: %s\n: %s\n" % (SECRET, KEY), 2),
        ]
        for what, text, line in cases:
            with self.subTest(bad=what):
                with open(self.headers, "w") as f:
                    f.write(text)
                status, out, err = self.file("http://127.0.0.1:9/bad/")
                self.assertEqual(status, 1, err)
                self.assertEqual(err, "fragmux: --publish-header-file '%s' line %d: not a "
                                 "'Name: value' header line\n" % (self.headers, line))
                self.assertNoSecret(out, err)
        os.remove(self.headers)
        status, out, err = self.file("http://127.0.0.1:9/bad/")
        self.assertEqual((status, err), (1, "fragmux: cannot read --publish-header-file '%s': "
                                         "No such file or directory\n" % self.headers))


class PublishTlsTest(PublishCase):
    def test_certificate_checked_and_http2(self):
        cert, key = self.path("cert.pem"), self.path("key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        with Nginx(self.work, self.root, tls=(cert, key)) as nginx:
            url = nginx.url("tls/")
            status, out, err = self.file(url)
            self.assertEqual(status, 1)
            self.assertRegex(err, r"^fragmux: cannot trust the origin %s: " % url)
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertFalse(os.path.exists(os.path.join(self.root, "tls")))
            status, out, err = self.file(url, extra=["--publish-ca", cert])
            self.assertEqual(status, 0, err)
            self.assertEqual(len(folder(os.path.join(self.root, "tls"))), 10)
            protocols = {line[3] for line in nginx.access_log() if line[0] == "PUT"}
            self.assertEqual(protocols, {"HTTP/2.0"})


class PublishPlayerTest(PublishCase):
    def test_hls_js_plays_the_live_stream_from_the_origin_to_its_end(self):
        chromium = cdp_pipe.require_chromium()
        if not os.path.isdir(NODE_MODULES):
            raise RuntimeError("set FRAGMUX_NODE_MODULES to the e2e suite's node_modules "
                               "(CTest does)")
        os.makedirs(os.path.join(self.root, "lib"))
        shutil.copy(os.path.join(NODE_MODULES, "hls.js", "dist", "hls.min.js"),
                    os.path.join(self.root, "lib"))
        shutil.copy(os.path.join(SOURCE_DIR, "live_players.html"), self.root)
        feed = paced_ts(self.clip)
        report = {}
        with Nginx(self.work, self.root) as nginx:
            run = live_run(["--live", "--window", "20", "--fragment", "ms:1000", "--publish",
                            nginx.url("live/"), "-"], feed.stdout)
            feed.stdout.close()
            try:
                with cdp_pipe.Chromium(chromium) as browser:
                    wait_for_segments(os.path.join(self.root, "live", "index.m3u8"), 2, run)
                    self.assertIsNone(run.poll(), "the live run ended before the player started")
                    session = cdp_pipe.open_window(
                        browser, nginx.url("live_players.html?hls&src=live/index.m3u8"))
                    deadline = time.monotonic() + PATIENCE
                    while time.monotonic() < deadline and report.get("state") not in ("ended",
                                                                                      "error"):
                        time.sleep(0.25)
                        report = json.loads(browser.evaluate(session, PAGE_REPORT))
                out, err = finish(run)
            finally:
                feed.kill()
                feed.wait()
                run.kill()
                run.wait()
        self.assertEqual(run.returncode, 0, err)
        self.assertEqual(report["state"], "ended", report)
        self.assertEqual(report["errors"], [], report)
        self.assertTrue(report["live"], report)
        self.assertEqual(report["corrupted"], 0, report)
        # From where it started (at most the first two segments before the live edge) to the
        # end, every frame decoded.
        self.assertGreaterEqual(report["decoded"], 180 - 30 * 2 - 30, report)


if __name__ == "__main__":
    unittest.main()
