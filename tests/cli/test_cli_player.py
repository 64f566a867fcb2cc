"""player.html plays the --segments output in headless Chromium and Firefox, served the way the
docs/tool.md says: python3 -m http.server -d DIR."""

import json
import os
import re
import subprocess
import sys
import time
import unittest

import browsers
import cdp_pipe
from cli_support import (CliTestCase, iso_duration, make_av1, make_clip, packets, probe, read_mpd,
                         read_playlist, summary_field)
from test_cli_segments import two_sizes

# Playback is over when the page says so.
DONE = """window.fragmuxPlayer && ["ended", "error"].includes(window.fragmuxPlayer.state)"""

# What the page shows once playback is over. Firefox counts no corrupted frames (null there): a
# frame it cannot decode is a MediaError, which ends the page in "error".
REPORT = """(() => {
  const v = document.querySelector("video");
  const q = v.getVideoPlaybackQuality();
  const ranges = [];
  for (let i = 0; i < v.buffered.length; i++) ranges.push([v.buffered.start(i), v.buffered.end(i)]);
  const tracks = [];
  for (const buffer of window.fragmuxPlayer.media.sourceBuffers) {
    const r = [];
    for (let i = 0; i < buffer.buffered.length; i++) r.push([buffer.buffered.start(i), buffer.buffered.end(i)]);
    tracks.push(r);
  }
  return JSON.stringify({player: window.fragmuxPlayer, ended: v.ended, ranges: ranges, tracks: tracks,
    muted: v.muted, unmute: !document.getElementById("unmute").hidden,
    decoded: q.totalVideoFrames, dropped: q.droppedVideoFrames,
    corrupted: "corruptedVideoFrames" in q ? q.corruptedVideoFrames : null,
    width: v.videoWidth, height: v.videoHeight, currentTime: v.currentTime,
    status: document.getElementById("status").textContent});
})()"""


class Server:
    """python3 -m http.server on 127.0.0.1, on a port it picks."""

    def __init__(self, directory):
        self.directory = directory

    def __enter__(self):
        self.proc = subprocess.Popen(
            [sys.executable, "-u", "-m", "http.server", "--bind", "127.0.0.1", "-d",
             self.directory, "0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        match = re.search(r"port (\d+)", line)
        if not match:
            self.proc.kill()
            raise RuntimeError("http.server did not start: %r" % line)
        self.base = "http://127.0.0.1:%s/" % match.group(1)
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        return False


def play_directory(chromium, directory, timeout=90):
    """Serves directory, plays its player.html to the end; returns (base URL, the page's
    report, the URLs Chromium fetched)."""
    with Server(directory) as server, cdp_pipe.Chromium(chromium) as browser:
        session = browser.open_page(server.base + "player.html")
        deadline = time.monotonic() + timeout
        state = None
        while time.monotonic() < deadline:
            state = browser.evaluate(session,
                                     "window.fragmuxPlayer && window.fragmuxPlayer.state")
            if state in ("ended", "error"):
                break
            time.sleep(0.2)
        report = json.loads(browser.evaluate(session, REPORT))
        return server.base, report, browser.requested_urls()


def play_segments(chromium, directory):
    """What the page reports once directory's segments have played."""
    return play_directory(chromium, directory)[1]


class PlayerTest(CliTestCase):
    def play(self, directories, timeout=90):
        """Plays DIR/player.html of each directory (under self.work) in each browser, all pages
        at once; returns the server's base URL and {browser: [(report, fetched URLs), ...]}."""
        with Server(self.work) as server:
            pages = [browsers.page(server.base + os.path.relpath(d, self.work) + "/player.html",
                                   DONE, REPORT, timeout) for d in directories]
            # One browser after the other: both at once on two busy cores fall behind far
            # enough for Firefox to count fewer frames.
            results = {}
            for browser in browsers.BROWSERS:
                results.update(browsers.browse({browser: pages}))
        plays = {}
        for browser, runs in results.items():
            plays[browser] = []
            for run in runs:
                self.assertIsNone(run["error"], (browser, run))
                plays[browser].append((json.loads(run["report"]), run["requests"]))
        return server.base, plays

    def test_page_is_self_contained(self):
        self.fragmux_ok(["--segments", "seg", "--duration", "0.2", "--size", "64x48"])
        with open(self.path("seg", "player.html")) as f:
            page = f.read()
        self.assertNotRegex(page, r"<script[^>]*\ssrc\s*=")
        self.assertNotRegex(page, r"<link[^>]*\shref\s*=")
        self.assertNotRegex(page, r"https?://|//[a-z0-9.-]+\.[a-z]{2,}/")
        self.assertNotIn("@import", page)

    def test_plays_to_the_end(self):
        clip = os.path.join(self.clips, "clip.mp4")
        make_clip(clip, frames=75, rate="30000/1001", size="480x270", gop=30, bframes=3)
        av1 = os.path.join(self.clips, "av1.mp4")
        make_av1(av1)
        # (arguments, frames, width, height)
        cases = [
            (["--duration", "3", "--fps", "30"], 90, 1280, 720),
            (["--fragment", "frames:7", clip], 75, 480, 270),
            # The page takes the codecs string from the av1C.
            ([av1], 60, 320, 240),
        ]
        directories, runs = [], []
        for i, (args, _, _, _) in enumerate(cases):
            directories.append(self.path("seg%d" % i))
            runs.append(self.fragmux_ok(["-o", directories[i] + ".mp4", "--segments",
                                         directories[i]] + args))
        base, plays = self.play(directories)
        for browser, results in plays.items():
            for (args, frames, width, height), directory, run, (report, urls) in zip(
                    cases, directories, runs, results):
                with self.subTest(browser=browser, args=args):
                    self.check_played(directory, run, frames, width, height, report, base,
                                      base + os.path.basename(directory) + "/", urls)

    def test_plays_sound_and_picture(self):
        """With sound: both tracks in their own SourceBuffer, buffered where their timestamps
        say (the sound 120 ms after the first frame), muted at the start with the button to
        turn it on."""
        directory = self.path("seg")
        env = dict(os.environ, FRAGMUX_TEST_TONE="120")
        run = subprocess.run([os.environ["FRAGMUX"], "--segments", directory, "--duration", "3",
                              "--size", "640x360"], cwd=self.work, env=env, capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        sound_frames = int(re.search(r"(\d+) frames$", summary_field(run.stdout, "sound")).group(1))
        base, plays = self.play([directory])
        for browser, [(report, urls)] in plays.items():
            with self.subTest(browser=browser):
                player = report["player"]
                self.assertEqual(player["state"], "ended", report)
                self.assertTrue(report["ended"])
                self.assertEqual(player["sound"], "mp4a.40.2")
                self.assertEqual((player["appended"], player["soundAppended"]), (2, 2))
                self.assertEqual(report["decoded"], 90, report)
                self.assertEqual((report["width"], report["height"]), (640, 360))
                self.assertTrue(report["muted"] and report["unmute"], report)
                pictures, sound = report["tracks"]
                self.assertEqual(len(pictures), 1, pictures)
                self.assertAlmostEqual(pictures[0][0], 2 / 30, delta=0.001)
                self.assertAlmostEqual(pictures[0][1], 3 + 2 / 30, delta=0.001)
                self.assertEqual(len(sound), 1, sound)
                self.assertAlmostEqual(sound[0][0], 0.12, delta=0.001)
                self.assertAlmostEqual(sound[0][1], 0.12 + sound_frames * 1024 / 48000,
                                       delta=0.001)
                fetched = sorted(u[len(base) + 4:] for u in urls if u.startswith(base + "seg/"))
                self.assertEqual(fetched, sorted(
                    ["player.html", "index.m3u8", "video.m3u8", "audio.m3u8", "init.mp4",
                     "audio-init.mp4", "seg-00000.m4s", "seg-00001.m4s", "audio-00000.m4s",
                     "audio-00001.m4s"]))

    def test_plays_sound_alone(self):
        """Sound alone (AAC copied from an .m4a, Opus from .mkv): one audio/mp4 SourceBuffer
        with the codec its sample entry states, played to the end where its timestamps say."""
        cases = [("tone.m4a", ["-c:a", "aac"], "mp4a.40.2"),
                 ("tone.mkv", ["-c:a", "libopus", "-ar", "48000"], "opus")]
        directories, files = [], []
        for name, codec, _ in cases:
            clip = os.path.join(self.clips, name)
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=48000:duration=3"] + codec + [clip],
                           check=True, timeout=60)
            directories.append(self.path(name + ".seg"))
            files.append(directories[-1] + ".mp4")
            self.fragmux_ok(["-o", files[-1], "--segments", directories[-1], clip])
        _, plays = self.play(directories)
        for browser, results in plays.items():
            for (name, _, codec), directory, file, (report, _) in zip(cases, directories, files,
                                                                       results):
                with self.subTest(browser=browser, input=name):
                    player = report["player"]
                    self.assertEqual(player["state"], "ended", report)
                    self.assertIsNone(player["error"])
                    self.assertEqual(player["codec"], codec)
                    segments = read_playlist(os.path.join(directory, "index.m3u8"))["segments"]
                    self.assertEqual(player["appended"], len(segments))
                    # Every frame of these inputs lasts as long as the one before it.
                    starts = [float(p["pts_time"])
                              for p in probe(file, "packet=pts_time", "a:0")["packets"]]
                    end = 2 * starts[-1] - starts[-2]
                    self.assertEqual(len(report["ranges"]), 1, report["ranges"])
                    self.assertAlmostEqual(report["ranges"][0][0], starts[0], delta=0.001)
                    self.assertAlmostEqual(report["ranges"][0][1], end, delta=0.001)

    def check_played(self, directory, run, frames, width, height, report, root, base, urls):
        player = report["player"]
        self.assertEqual(player["state"], "ended", report)
        self.assertIsNone(player["error"])
        self.assertTrue(report["ended"])
        self.assertEqual(player["codec"], summary_field(run.stdout, "codec"))
        names = [s[0] for s in read_playlist(os.path.join(directory, "index.m3u8"))["segments"]]
        self.assertEqual(player["appended"], len(names))

        # Every frame decoded, none corrupted, one buffered range where the timestamps of the
        # stream say, starting at 0 (B-frames and all).
        self.assertEqual(report["decoded"], frames, report)
        if report["corrupted"] is not None:
            self.assertEqual(report["corrupted"], 0)
        self.assertEqual((report["width"], report["height"]), (width, height))
        samples = packets(directory + ".mp4")
        start = min(p[0] for p in samples)
        end = max(p[0] + p[2] for p in samples) - start
        self.assertEqual(len(report["ranges"]), 1, report["ranges"])
        self.assertAlmostEqual(report["ranges"][0][0], 0, delta=0.001)
        self.assertAlmostEqual(report["ranges"][0][1], end, delta=0.001)
        self.assertAlmostEqual(report["currentTime"], end, delta=0.05)

        # Nothing fetched but the page and the stream, each once, from the server.
        # (Browsers ask for the site's icon on their own.)
        fetched = [u for u in urls if not u.startswith("data:") and u != root + "favicon.ico"]
        self.assertTrue(all(u.startswith(base) for u in fetched), fetched)
        paths = [u[len(base):] for u in fetched]
        self.assertEqual(sorted(paths), sorted(["player.html", "index.m3u8", "init.mp4"] + names))

    def test_gaps_damage_and_new_sizes(self):
        """A gap in the timestamps is bridged by the frame before it; a frame the browser cannot
        decode ends the page in "error", saying so; a new init segment (another picture size)
        is appended where the playlist says, and plays on from where the first stopped."""
        gap = os.path.join(self.clips, "gap.ts")
        parts = []
        for name, extra in (("a", []), ("b", ["-output_ts_offset", "7"])):
            parts.append(os.path.join(self.clips, "gap_%s.ts" % name))
            make_clip(parts[-1], frames=50, rate="25", size="160x120", gop=25, bframes=2,
                      video_filter="negate" if extra else None, extra=extra)
        with open(gap, "wb") as out:
            for part in parts:
                with open(part, "rb") as f:
                    out.write(f.read())
        damaged = os.path.join(self.clips, "damaged.mp4")
        make_clip(damaged, frames=100, rate="25", gop=25, bframes=2,
                  extra=["-movflags", "faststart"])
        with open(damaged, "r+b") as f:
            f.seek(os.path.getsize(damaged) // 2)
            f.write(bytes(65536))
        os.mkdir(os.path.join(self.clips, "raw"))
        os.mkdir(os.path.join(self.clips, "ts"))
        raw, _ = two_sizes(os.path.join(self.clips, "raw"), "h264")
        spliced, _ = two_sizes(os.path.join(self.clips, "ts"), "ts")
        # (name, input, state at the end, error in it, init segments appended, buffered ranges)
        cases = [
            # The frame before the gap lasts through it: one range, nothing to step over.
            ("5 s gap", gap, "ended", None, 1, 1),
            ("damaged", damaged, "error",
             r"^the browser stopped playing at \d+\.\d{3} s: decoding error", 1, None),
            ("two sizes raw", raw, "ended", None, 2, 1),
            ("two sizes ts", spliced, "ended", None, 2, 1),
        ]
        directories = []
        for name, source, _, _, _, _ in cases:
            directories.append(self.path(name.replace(" ", "_")))
            run = self.fragmux_ok(["--segments", directories[-1], source])
            if source == gap:
                self.check_timeline(directories[-1], run, gap)
            elif source == damaged:
                # The file goes on after the damaged frames: the input does not end there.
                self.assertRegex(run.stderr, r"^fragmux: note: frame \d+ ends inside one of its "
                                 r"NAL units \(the frame is damaged\): it is not written\n"
                                 r"(fragmux: note: \d+ more damaged frames \(NAL units that do not "
                                 r"fit their bytes\) are not written\n)?$")
        _, plays = self.play(directories)
        for browser, results in plays.items():
            for (name, source, state, error, inits, ranges), (report, _) in zip(cases, results):
                with self.subTest(browser=browser, case=name):
                    player = report["player"]
                    self.assertEqual(player["state"], state, report)
                    if error:
                        self.assertRegex(player["error"], error)
                        self.assertEqual(report["status"], "Cannot play: " + player["error"])
                        continue
                    self.assertIsNone(player["error"])
                    self.assertEqual(player["inits"], inits)
                    self.assertEqual(len(report["ranges"]), ranges, report["ranges"])
                    self.assertAlmostEqual(report["currentTime"], report["ranges"][-1][1],
                                           delta=0.05)
                    if source == gap:
                        self.assertEqual(player["gaps"], 0, report)
                        self.assertAlmostEqual(report["ranges"][0][1], 8.92, delta=0.05)
                        self.assertEqual(report["decoded"], 100, report)
                        continue
                    self.assertEqual(report["decoded"], 100, report)
                    self.assertEqual((report["width"], report["height"]), (320, 240))
                    self.assertAlmostEqual(report["ranges"][0][0], 0, delta=0.001)
                    self.assertAlmostEqual(report["ranges"][0][1], 4.0, delta=0.001)

    def check_timeline(self, directory, run, source):
        """The playlist's durations, the manifest's and the summary's add up to the timeline."""
        times = packets(source)
        timeline = max(p[0] for p in times) + 0.04 - min(p[0] for p in times)
        playlist = read_playlist(os.path.join(directory, "index.m3u8"))
        self.assertAlmostEqual(sum(d for _, d in playlist["segments"]), timeline, delta=1e-5)
        mpd = read_mpd(os.path.join(directory, "manifest.mpd"))
        self.assertAlmostEqual(iso_duration(mpd["mpd"]["mediaPresentationDuration"]), timeline,
                               delta=0.001)
        self.assertEqual(summary_field(run.stdout, "duration"), "%.3f s" % timeline)

    def test_reports_a_missing_segment(self):
        self.fragmux_ok(["--segments", "seg", "--duration", "2", "--size", "160x120",
                         "--fragment", "frames:10"])
        os.remove(self.path("seg", "seg-00003.m4s"))
        _, plays = self.play([self.path("seg")])
        for browser, [(report, _)] in plays.items():
            with self.subTest(browser=browser):
                self.assertEqual(report["player"]["state"], "error")
                self.assertRegex(report["player"]["error"], r"seg-00003\.m4s: HTTP 404$")
                self.assertRegex(report["status"], r"^Cannot play: .*seg-00003\.m4s: HTTP 404$")


if __name__ == "__main__":
    unittest.main()
