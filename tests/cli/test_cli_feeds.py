"""--live with the feeds users have: real servers from Debian on loopback ports (GStreamer's RTSP
server, nginx with its RTMP module, ffmpeg's SRT listener), and the faults of real feeds (a clock
that steps, key frames a tick early, a paused sender, a source that ends or comes back, a full
disk, lost packets). Each case runs the tool as a user would, reads what its playlist and
manifest held at every version, and checks the frames written against the frames sent; in the
cases that end or break (a clock step over RTSP, an RTMP publisher that comes back, an SRT
sender that hangs up, a feed that fails) hls.js and dash.js in Chromium follow the stream to
its end.

FRAGMUX_SOAK=1 repeats the join cases 20 times each (make test-live-soak)."""

import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

import cdp_pipe
import feed_servers
from cli_support import (FRAGMUX, CliTestCase, decodes_cleanly, frame_hashes, make_clip,
                         read_mpd, stream_info, summary_field)
from test_cli_live import (NODE_MODULES, PAGE_REPORT, PATIENCE, SOURCE_DIR, Server, Watcher,
                           join_segments, media_playlist, parse_live_playlist, presentation_times,
                           split_ts_frames, ts_packets, video_pes)

JOINS = 20 if os.environ.get("FRAGMUX_SOAK") else 3


def live(args, stdin=subprocess.DEVNULL):
    return subprocess.Popen([FRAGMUX, "--live"] + args, stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def communicate(run, data=None):
    """The run's standard output and error, as text, once it has ended."""
    if run.stdin and run.stdin.closed:
        run.stdin = None
    out, err = run.communicate(data, timeout=PATIENCE)
    return out.decode(), err.decode()


class Players:
    """hls.js and dash.js in headless Chromium, following a live run's playlist and manifest in
    seg from when the playlist appears (start() opens the pages) to the end: ENDLIST, the
    static manifest."""

    PAGES = {"hls.js": "hls", "dash.js": "dash"}

    def __init__(self, test, seg):
        self.test, self.seg, self.sessions = test, seg, {}
        if not os.path.isdir(NODE_MODULES):
            raise RuntimeError("set FRAGMUX_NODE_MODULES to the e2e suite's node_modules "
                               "(CTest does)")
        lib = os.path.join(test.work, "lib")
        os.makedirs(lib, exist_ok=True)
        for parts in (("hls.js", "dist", "hls.min.js"),
                      ("dashjs", "dist", "modern", "umd", "dash.all.min.js")):
            shutil.copy(os.path.join(NODE_MODULES, *parts), lib)
        shutil.copy(os.path.join(SOURCE_DIR, "live_players.html"), test.work)

    def __enter__(self):
        self.server = Server(self.test.work).__enter__()
        self.browser = cdp_pipe.Chromium(cdp_pipe.require_chromium()).__enter__()
        return self

    def __exit__(self, *exc):
        self.browser.__exit__(*exc)
        self.server.__exit__(*exc)
        return False

    def start(self):
        """Opens the pages once the playlist is there (at once when called again)."""
        if self.sessions or not os.path.exists(os.path.join(self.seg, "index.m3u8")):
            return
        src = os.path.relpath(self.seg, self.test.work)
        for name, player in self.PAGES.items():
            manifest = "index.m3u8" if player == "hls" else "manifest.mpd"
            self.sessions[name] = cdp_pipe.open_window(
                self.browser, "%slive_players.html?%s&src=%s/%s"
                % (self.server.base, player, src, manifest))

    def reports(self):
        return {name: json.loads(self.browser.evaluate(session, PAGE_REPORT))
                for name, session in self.sessions.items()}

    def wait_live(self, run):
        """Waits until both players have loaded the live playlist or manifest of run."""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline and run.poll() is None:
            self.start()
            if self.sessions and all(r.get("live") is not None
                                     for r in self.reports().values()):
                return
            time.sleep(0.1)
        self.test.fail("the players did not load the live stream")

    def played_to_the_end(self, playlist, paused_before=None):
        """Once the run has ended: both players, having started while the stream was live,
        play on to its end, every frame from where each started (times as in the listed
        segments). paused_before: the listed segment the sender came back at after a pause;
        dash.js takes the live edge from the wall clock, which the paused media fell behind,
        and may seek towards it as the stream resumes, so it must decode every frame from
        there on."""
        self.test.assertTrue(self.sessions, "the players never saw a playlist")
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            reports = self.reports()
            if all(r["state"] in ("ended", "error") for r in reports.values()):
                break
            time.sleep(0.25)
        segments = [sorted(presentation_times(read(self.seg, init), read(self.seg, name)))
                    for init, name in segment_inits(self.seg, playlist)]
        times = sorted(t for segment in segments for t in segment)
        for name, report in reports.items():
            with self.test.subTest(player=name):
                self.test.assertEqual(report["state"], "ended", report)
                self.test.assertEqual(report["errors"], [], report)
                self.test.assertTrue(report["ended"], report)
                self.test.assertTrue(report.get("live"), report)
                self.test.assertEqual(report["corrupted"], 0, report)
                start = report["start"]
                self.test.assertIsNotNone(start, report)
                if name == "dash.js" and paused_before is not None:
                    start = max(start, segments[paused_before][0])
                expected = sum(1 for t in times if t >= start - 1 / 60)
                self.test.assertGreater(expected, 0, report)
                self.test.assertGreaterEqual(report["decoded"], expected, report)


def read(seg, name):
    with open(os.path.join(seg, name), "rb") as f:
        return f.read()


def segment_inits(seg, playlist):
    """[(init segment, segment)] of the playlist's segments, as its EXT-X-MAP tags map them."""
    with open(media_playlist(seg)) as f:
        text = f.read()
    inits, init = {}, None
    for line in text.splitlines():
        if line.startswith("#EXT-X-MAP:"):
            init = re.fullmatch(r'#EXT-X-MAP:URI="(.*)"', line).group(1)
        elif line and not line.startswith("#"):
            inits[line] = init
    return [(inits[name], name) for name, _, _ in playlist["segments"]]


def follow(test, run, seg, window=6, players=None):
    """Watches seg while run goes on: every playlist valid (parse_live_playlist), each target
    duration and manifest seen; opens the players' pages once the playlist is there. Returns
    (watcher, targets, manifests, out, err)."""
    os.makedirs(seg, exist_ok=True)
    watcher = Watcher(test, seg, window)
    targets, manifests = [], []
    try:
        while run.poll() is None:
            if players:
                players.start()
            watcher.check()
            playlist = watcher.read_playlist()
            if playlist:
                targets.append(playlist["target"])
            mpd = os.path.join(seg, "manifest.mpd")
            if os.path.exists(mpd):
                try:
                    manifests.append(read_mpd(mpd))
                except FileNotFoundError:
                    pass
            time.sleep(0.05)
        watcher.check()
        mpd = os.path.join(seg, "manifest.mpd")
        if os.path.exists(mpd):
            manifests.append(read_mpd(mpd))
        out, err = communicate(run)
    finally:
        run.kill()
        run.wait()
    return watcher, targets, manifests, out, err


def final(seg):
    with open(media_playlist(seg)) as f:
        return parse_live_playlist(f.read())


def written_hashes(test, seg, playlist):
    whole = test.path("written-%d.mp4" % len(os.listdir(test.work)))
    join_segments(seg, playlist["segments"], whole)
    return frame_hashes(whole)


def frames_of(out):
    return int(summary_field(out, "frames").split()[0])


class FeedFaultsTest(CliTestCase):
    """Faults of the feed itself, sent by the test over a pipe."""

    def test_target_duration_is_fixed_and_key_frames_a_tick_early_cut(self):
        # 30 fps, ms:2000. Key frames every 2 s, each one 90 kHz tick early (as FFmpeg's RTSP
        # reader gives them): each still ends a segment. One GOP of 4 s later on: the target
        # duration stays what the first segment set, and the segment is cut between key frames
        # before it would exceed it, with a note (parse_live_playlist checks every version).
        # The encoder's time base is the 90 kHz of MPEG-TS, so that the filter's one tick is
        # one on both ffmpeg 5.1 and 7.1 (7.1 runs it in the encoder's time base).
        early = "if(eq(mod(N\\,60)\\,0)*gt(N\\,0)\\,%s-1\\,%s)"
        cases = [("a tick early", 360, ["-g", "60", "-enc_time_base:v", "1:90000",
                                         "-bsf:v", "setts=pts=%s:dts=%s"
                                         % (early % ("PTS", "PTS"), early % ("DTS", "DTS"))],
                  [2.0] * 6, ""),
                 ("a longer GOP", 300, ["-g", "600", "-force_key_frames", "0,2,4,8"],
                  None, "seg-00002.m4s is cut between key frames, at frame 194")]
        for name, frames, options, durations, note in cases:
            with self.subTest(name):
                clip = self.path(name + ".ts")
                make_clip(clip, frames=frames, rate="30", extra=options + ["-f", "mpegts"])
                seg = self.path(name, "seg")
                run = live(["--fragment", "ms:2000", "--segments", seg, clip])
                watcher, targets, manifests, out, err = follow(self, run, seg)
                self.assertEqual(run.returncode, 0, err)
                self.assertIn(note, err)
                self.assertEqual(set(targets), {2}, targets)
                last = final(seg)
                if durations:
                    self.assertEqual([round(e, 3) for _, e, _ in last["segments"]], durations)
                # The last segment was listed in a dynamic manifest before the static one.
                number = last["sequence"] + len(last["segments"]) - 1
                dynamic = [m for m in manifests if m["mpd"]["type"] == "dynamic"]
                self.assertIn(number, [n for m in dynamic for n, _, _ in m["segments"]])
                self.assertEqual(manifests[-1]["mpd"]["type"], "static")

    def test_dates_follow_the_media_after_a_pause(self):
        # Two seconds, a pause of the sender, two seconds more: the dates of the segments
        # after the pause follow the media, not the arrivals (parse_live_playlist checks it).
        clip = self.path("clip.ts")
        make_clip(clip, frames=120, rate="30", gop=30, extra=["-f", "mpegts"])
        with open(clip, "rb") as f:
            frames, keys = split_ts_frames(f.read())
        seg = self.path("seg")
        run = live(["--fragment", "ms:1000", "--segments", seg, "-"], subprocess.PIPE)
        try:
            run.stdin.write(b"".join(frames[:61]))
            run.stdin.flush()
            time.sleep(2.5)
            run.stdin.write(b"".join(frames[61:]))
            run.stdin.close()
            out, err = communicate(run)
        finally:
            run.kill()
            run.wait()
        self.assertEqual(run.returncode, 0, err)
        last = final(seg)
        self.assertEqual(len(last["segments"]), 4)
        self.assertEqual(last["discontinuities"], [])

    def test_every_end_closes_the_playlist(self):
        # A feed that breaks at frame 100 (a PES packet that does not begin a picture): the run
        # fails, and the frames before are the last segment of an ended playlist and a static
        # manifest, which the players following it play to the end.
        clip = self.path("clip.ts")
        make_clip(clip, frames=150, rate="30", gop=30, bframes=0,
                  extra=["-x264-params", "slices=2", "-f", "mpegts"])
        with open(clip, "rb") as f:
            ts = f.read()
        broken, index, cut = bytearray(), 0, 0
        for packet, pes in video_pes(ts):
            if pes is None:
                broken += packet
                continue
            if index == 100:
                cut = len(broken)
                at = [a for a in range(len(pes) - 3)
                      if pes[a:a + 3] == b"\0\0\1" and 1 <= pes[a + 3] & 0x1f <= 5][1]
                broken += ts_packets(pes[:at]) + ts_packets(b"\0\0\1\xe0\0\0\x80\0\0" + pes[at:])
            else:
                broken += ts_packets(pes)
            index += 1
        seg = self.path("seg")
        with Players(self, seg) as players:
            run = live(["--fragment", "ms:1000", "--segments", seg, "-"], subprocess.PIPE)
            try:
                # The frames before the fault, then the rest once the players follow.
                run.stdin.write(bytes(broken[:cut]))
                run.stdin.flush()
                players.wait_live(run)
                out, err = communicate(run, bytes(broken[cut:]))
            finally:
                run.kill()
                run.wait()
            self.assertEqual(run.returncode, 1, err)
            self.assertIn("does not begin a picture", err)
            last = final(seg)
            self.assertTrue(last["ended"])
            self.assertEqual(read_mpd(os.path.join(seg, "manifest.mpd"))["mpd"]["type"],
                             "static")
            # Frame 100 is written as far as it came (its first slice), as before the failure.
            written = written_hashes(self, seg, last)
            self.assertEqual(len(written), 101)
            self.assertEqual(written[:100], frame_hashes(clip)[:100])
            players.played_to_the_end(last)

    def test_feed_that_ends_before_its_video_says_so(self):
        # A sender that hangs up after the parameter sets, inside the first picture (here its
        # long encoder SEI), or before any video, while the tool still probes the feed.
        clip, sound = self.path("clip.ts"), self.path("sound.ts")
        make_clip(clip, frames=30, rate="30", gop=30, extra=["-f", "mpegts"])
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:a", "aac", "-f",
                        "mpegts", sound], check=True)
        with open(clip, "rb") as f:
            ts = f.read()
        video = [at for at in range(0, len(ts), 188)
                 if ((ts[at + 1] & 0x1f) << 8 | ts[at + 2]) == 0x100]
        with open(sound, "rb") as f:
            cases = [("parameter sets only", ts[:video[1] + 188],
                      "fragmux: '-' ended before its first frame\n"),
                     ("no video", f.read(), "fragmux: '-' has no H.264, HEVC or AV1 video "
                      "stream (it ended before one appeared)\n")]
        for name, data, message in cases:
            with self.subTest(name):
                # Sound alone is packaged as it is; left out, nothing is left to write.
                run = live(["--audio", "none", "--segments", self.path(name), "-"],
                           subprocess.PIPE)
                out, err = communicate(run, data)
                self.assertEqual(run.returncode, 1, err)
                self.assertEqual(err, message)

    def test_window_below_three_is_raised(self):
        clip = self.path("clip.ts")
        make_clip(clip, frames=150, rate="30", gop=30, extra=["-f", "mpegts"])
        for window in ("1", "2"):
            with self.subTest(window=window):
                seg = self.path("seg" + window)
                run = live(["--window", window, "--fragment", "ms:1000", "--segments", seg, clip])
                out, err = communicate(run)
                self.assertEqual(run.returncode, 0, err)
                self.assertIn("--window is raised to 3", err)
                self.assertEqual(len(final(seg)["segments"]), 3)

    def test_full_disk_is_ridden_out(self):
        # The segments go to a small tmpfs that the test fills while the feed goes on, then
        # frees: the segments meanwhile are left out with a note, every playlist stays valid,
        # and writing resumes with a discontinuity.
        disk = self.path("disk")
        os.mkdir(disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", disk],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a tmpfs here (needs root)")
        try:
            self.full_disk_run(disk)
        finally:
            subprocess.run(["umount", "-l", disk])

    def full_disk_run(self, disk):
        clip = self.path("clip.ts")
        make_clip(clip, frames=300, rate="30", gop=30, extra=["-f", "mpegts"])
        with open(clip, "rb") as f:
            frames, keys = split_ts_frames(f.read())
        seg = os.path.join(disk, "seg")
        run = live(["--fragment", "ms:1000", "--window", "20", "--segments", seg, "-"],
                   subprocess.PIPE)
        filler = os.path.join(disk, "filler")

        def send():
            # A second of frames at a time; the disk fills after 3 s and is freed after 6 s.
            for second in range(10):
                if second == 3:
                    subprocess.run(["fallocate", "-l", "4m", filler], capture_output=True)
                    with open(filler, "ab") as f:
                        try:
                            f.write(b"\0" * (4 << 20))
                        except OSError:
                            pass
                if second == 6:
                    os.remove(filler)
                run.stdin.write(b"".join(frames[30 * second:30 * second + 30]))
                run.stdin.flush()
                time.sleep(0.6)
            run.stdin.close()

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        watcher, targets, manifests, out, err = follow(self, run, seg, 20)
        sender.join()
        self.assertEqual(run.returncode, 0, err)
        self.assertIn("segments are left out until there is room again", err)
        self.assertIn("there is room again", err)
        last = final(seg)
        self.assertTrue(last["ended"])
        # The listing starts again after the hole, at a discontinuity (counted in the
        # discontinuity sequence when that segment is the first listed).
        self.assertTrue(last["discontinuities"] or "#EXT-X-DISCONTINUITY-SEQUENCE" in last["tags"],
                        last)
        # What is listed follows the hole and decodes.
        self.assertTrue(decodes_cleanly(self.joined_listed(seg, last)))

    def joined_listed(self, seg, playlist):
        whole = self.path("listed.mp4")
        join_segments(seg, playlist["segments"], whole)
        return whole

    def test_lost_udp_packets_are_counted(self):
        # A relay in the test loses one datagram in 100 on the way: the damaged frames get a
        # note (at most one a second) and a count at the end.
        clip = self.path("clip.mp4")
        make_clip(clip, frames=150, rate="30", gop=30, bframes=0)
        port = feed_servers.free_port(feed_servers.socket.SOCK_DGRAM)
        seg = self.path("seg")
        run = live(["--fragment", "ms:1000", "--segments", seg,
                    "udp://127.0.0.1:%d?localaddr=127.0.0.1" % port])
        try:
            with feed_servers.LossyRelay(port, 100) as relay:
                time.sleep(1)
                sender = feed_servers.publish(clip, "udp://127.0.0.1:%d?pkt_size=1316"
                                              % relay.port)
                self.assertEqual(sender.wait(timeout=PATIENCE), 0)
                time.sleep(1)
            run.send_signal(signal.SIGINT)
            out, err = communicate(run)
        finally:
            run.kill()
            run.wait()
        self.assertEqual(run.returncode, 0, err)
        self.assertGreater(relay.dropped, 0)
        self.assertRegex(err, r"frame \d+ is damaged \(data lost on the way\)")
        self.assertRegex(err, r"\d+ of the \d+ frames read were damaged")


@unittest.skipIf(feed_servers.missing("nginx", feed_servers.RTMP_MODULE),
                 "nginx with its RTMP module is missing (scripts/install-deps.sh live-servers)")
class RtmpTest(CliTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Sound, and a key frame every 4 s: joined between two, the server sends the sound at
        # once and the video only from the next key frame.
        cls.clip = os.path.join(cls.clips, "av.mp4")
        feed_servers.subprocess.run(
            ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
             # Long enough for every join: each one waits for up to two key frames, and longer
             # on a busy machine; a publisher that ends during a join's probe fails that join.
             "-t", str(20 + 30 * JOINS),
             "-c:v", "libx264", "-preset", "veryfast", "-g", "120", "-bf", "2",
             "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", cls.clip], check=True)

    def test_joins_wait_for_the_video(self):
        with feed_servers.Nginx(self.path("nginx")) as nginx:
            sender = feed_servers.publish(self.clip, nginx.url("joins"))
            try:
                time.sleep(1)
                for join in range(JOINS):
                    self.assertIsNone(sender.poll(), "the publisher ended before join %d" % join)
                    with self.subTest(join=join):
                        seg = self.path("join%d" % join)
                        run = live(["--segments", seg, nginx.url("joins")])
                        watcher, _, _, out, err = self.until_listed(run, seg)
                        self.assertEqual(run.returncode, 0, err)
                        self.assertTrue(final(seg)["ended"])
                    time.sleep(0.37)
            finally:
                feed_servers.stop(sender)

    def until_listed(self, run, seg):
        """Ends run with a signal once its playlist lists a segment."""
        deadline = time.monotonic() + PATIENCE
        playlist = os.path.join(seg, "index.m3u8")
        while time.monotonic() < deadline and run.poll() is None:
            if os.path.exists(playlist):
                break
            time.sleep(0.05)
        if run.poll() is None:
            run.send_signal(signal.SIGINT)
        return follow(self, run, seg)

    def test_republished_stream_is_joined(self):
        # The publisher stops and comes back: the same size goes on after a discontinuity;
        # another size goes on under a new init segment, from the discontinuity on.
        # Key frames every second: the playlist lists two segments while the first publisher
        # is on.
        first, other = self.path("first.mp4"), self.path("other.mp4")
        make_clip(first, frames=120, rate="30", gop=30)
        make_clip(other, frames=150, rate="30", size="640x480", gop=30)
        for name, second, sizes in [("same-size", first, ["320x240"]),
                                    ("other-size", other, ["320x240", "640x480"])]:
            seg = self.path(name, "seg")
            with self.subTest(name), feed_servers.Nginx(self.path(name, "nginx")) as nginx, \
                    Players(self, seg) as players:
                url = nginx.url("again")
                run = live(["--fragment", "ms:1000", "--window", "20", "--segments", seg, url])
                time.sleep(0.5)
                feed_servers.publish(first, url).wait(timeout=PATIENCE)
                # The players follow the stream before its publisher comes back.
                players.wait_live(run)
                time.sleep(1)
                feed_servers.publish(second, url).wait(timeout=PATIENCE)
                time.sleep(1)
                if run.poll() is None:
                    run.send_signal(signal.SIGINT)
                watcher, targets, _, out, err = follow(self, run, seg, 20, players)
                self.assertEqual(run.returncode, 0, err)
                last = final(seg)
                self.assertTrue(last["ended"])
                self.assertEqual(len(last["discontinuities"]), 1, last)
                self.assertGreaterEqual(frames_of(out), 200)
                # Each init segment's listed segments decode, at its picture size; the second
                # one's begin at the discontinuity.
                inits = segment_inits(seg, last)
                names = [init for init, _ in inits]
                self.assertEqual(sorted(set(names), key=names.index),
                                 ["init.mp4", "init-1.mp4"][:len(sizes)])
                if len(sizes) > 1:
                    self.assertEqual(names.index("init-1.mp4"), last["discontinuities"][0])
                for init, size in zip(sorted(set(names), key=names.index), sizes):
                    whole = self.path(name, init + ".whole.mp4")
                    with open(whole, "wb") as f:
                        f.write(read(seg, init))
                        for segment in [n for i, n in inits if i == init]:
                            f.write(read(seg, segment))
                    self.assertTrue(decodes_cleanly(whole), init)
                    info = stream_info(whole)
                    self.assertEqual("%sx%s" % (info["width"], info["height"]), size)
                players.played_to_the_end(last, last["discontinuities"][0])


@unittest.skipIf(feed_servers.missing("/usr/bin/python3", "gst-inspect-1.0"),
                 "GStreamer's RTSP server is missing (scripts/install-deps.sh live-servers)")
class RtspTest(CliTestCase):
    def test_pulls_with_sound(self):
        clip = self.path("av.mp4")
        feed_servers.subprocess.run(
            ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "4",
             "-c:v", "libx264", "-preset", "veryfast", "-g", "30", "-bf", "2",
             "-pix_fmt", "yuv420p", "-c:a", "aac", clip], check=True)
        with feed_servers.RtspServer(clip, "--sound") as server:
            for pull in range(JOINS):
                with self.subTest(pull=pull):
                    seg = self.path("pull%d" % pull)
                    run = live(["--fragment", "ms:1000", "--segments", seg, server.url])
                    watcher, _, _, out, err = follow(self, run, seg)
                    self.assertEqual(run.returncode, 0, err)
                    self.assertEqual(frames_of(out), 120)
                    self.assertTrue(final(seg)["ended"])

    def test_clock_step_is_joined(self):
        # MPEG-TS over RTP whose timestamps step back 2 s at frame 90, as a source's clock may:
        # joined on with a note and a discontinuity, not a failure.
        parts = [self.path("a.ts"), self.path("b.ts")]
        make_clip(parts[0], frames=90, rate="30", gop=30, extra=["-f", "mpegts"])
        make_clip(parts[1], frames=90, rate="30", gop=30,
                  extra=["-output_ts_offset", "1", "-f", "mpegts"])
        clip = self.path("step.ts")
        with open(clip, "wb") as out:
            for part in parts:
                with open(part, "rb") as f:
                    out.write(f.read())
        seg = self.path("seg")
        with feed_servers.RtspServer(clip) as server, Players(self, seg) as players:
            run = live(["--fragment", "ms:1000", "--window", "20", "--segments", seg, server.url])
            watcher, _, _, out, err = follow(self, run, seg, 20, players)
            self.assertEqual(run.returncode, 0, err)
            self.assertRegex(err, r"the timestamps jump by -2\.\d+ s at frame 90")
            last = final(seg)
            self.assertEqual(len(last["discontinuities"]), 1, last)
            self.assertGreaterEqual(frames_of(out), 175)
            players.played_to_the_end(last)


class SrtTest(CliTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Six seconds: the players start while it is live.
        cls.clip = os.path.join(cls.clips, "clip.ts")
        make_clip(cls.clip, frames=180, rate="30", gop=30, extra=["-f", "mpegts"])

    def listener(self, port):
        return feed_servers.publish(self.clip, "srt://127.0.0.1:%d?mode=listener" % port)

    def test_sender_that_ends_ends_the_stream(self):
        port = feed_servers.free_port(feed_servers.socket.SOCK_DGRAM)
        seg = self.path("seg")
        with Players(self, seg) as players:
            sender = self.listener(port)
            try:
                time.sleep(0.5)
                run = live(["--fragment", "ms:1000", "--segments", seg,
                            "srt://127.0.0.1:%d" % port])
                watcher, _, _, out, err = follow(self, run, seg, 6, players)
            finally:
                feed_servers.stop(sender)
            self.assertEqual(run.returncode, 0, err)
            last = final(seg)
            self.assertTrue(last["ended"])
            players.played_to_the_end(last)
        # The frames written are the sender's in order, to its last second (its SRT close
        # drops what it had not sent yet, for ffmpeg's own reader too).
        clip = frame_hashes(self.clip)
        at = [clip.index(h) for h in written_hashes(self, seg, last)]
        self.assertGreater(len(at), 60)
        self.assertEqual(at, sorted(set(at)))
        self.assertGreaterEqual(at[-1], len(clip) - 10)

    def test_reconnect_joins_the_next_sender(self):
        port = feed_servers.free_port(feed_servers.socket.SOCK_DGRAM)
        seg = self.path("seg")
        sender = self.listener(port)
        time.sleep(0.5)
        run = live(["--fragment", "ms:1000", "--window", "20", "--reconnect", "5",
                    "--segments", seg, "srt://127.0.0.1:%d" % port])

        def again():
            sender.wait(timeout=PATIENCE)
            time.sleep(1)
            self.second = self.listener(port)
            self.second.wait(timeout=PATIENCE)

        thread = threading.Thread(target=again, daemon=True)
        thread.start()
        watcher, _, _, out, err = follow(self, run, seg, 20)
        thread.join()
        self.assertEqual(run.returncode, 0, err)
        self.assertIn("is back: its frames follow on after a discontinuity", err)
        self.assertIn("did not come back: the stream ends", err)
        last = final(seg)
        self.assertEqual(len(last["discontinuities"]), 1, last)
        self.assertGreater(frames_of(out), 150)


if __name__ == "__main__":
    unittest.main()
