"""WebKitGTK (Safari's engine, with GStreamer underneath) plays the tool's output: hls.js, dash.js,
Shaka Player (its DASH side) and the tool's player.html through MSE, and WebKit's own player with
the -o file as it loads and the HLS playlist (the way Safari plays HLS) in <video src>. The same
cases as the Chromium and Firefox web-player tests."""

import json
import os
import subprocess
import sys
import unittest

import browsers
import cli_support
import webkit
from cli_support import CliTestCase
from test_cli_player import Server
import test_cli_web_players as web

# (cell, player of the page, the file it plays); NAME is the case. Left out, as they fail the
# same way on ffmpeg's own HLS output: Shaka Player on HLS (it takes WebKit for Safari, and its
# video ends at 0 without a picture) and video.js (its own engine never starts playing).
CELLS = [
    ("hls.js", "hls", "NAME/index.m3u8"),
    ("dash.js", "dash", "NAME/manifest.mpd"),
    ("shaka-dash", "shaka", "NAME/manifest.mpd"),
    ("file", "native", "NAME.mp4"),
    ("native-hls", "native", "NAME/index.m3u8"),
    ("player.html", None, "NAME/player.html"),  # the tool's own page
]
# The tool's page keeps its state in window.fragmuxPlayer: read into the shape of the other
# pages' reports. WebKit starts its count of decoded frames again at a seek, so the first poll
# puts in a watch for the most it counted, as the other page does.
PAGE_DONE = """(window.decodedWatch || (window.decodedWatch = (() => {
  const v = document.querySelector("video");
  const watch = {most: 0};
  const note = () => {
    watch.most = Math.max(watch.most, v.getVideoPlaybackQuality().totalVideoFrames);
  };
  const each = () => { note(); v.requestVideoFrameCallback(each); };
  v.requestVideoFrameCallback(each);
  v.addEventListener("seeking", note);
  v.addEventListener("ended", note);
  return watch;
})())) && window.fragmuxPlayer !== undefined &&
    ["ended", "error"].includes(window.fragmuxPlayer.state)"""
PAGE_REPORT = """(() => {
  const v = document.querySelector("video");
  const p = window.fragmuxPlayer || {};
  const most = Math.max(window.decodedWatch.most, v.getVideoPlaybackQuality().totalVideoFrames);
  return JSON.stringify({state: p.state, errors: p.error ? [p.error] : [], ended: v.ended,
    decodedMost: most, duration: v.duration,
    warnings: [document.getElementById("status").textContent]});
})()"""

# Where the picture size changes (a second init segment), WebKit's readers fail where Chromium
# and Firefox play: dash.js stops at the second Period's first frame, Shaka loses a frame there,
# and WebKit's own HLS player presents about half of the pictures. The -o file and hls.js play.
# And the 720p file (1.4 MB) as it loads: once in a whole suite run on a busy machine WebKit
# stopped after two pictures at 0.007 s, playing and never waiting, as it does with files whose
# sample entry has no btrt box (this one has it); not seen again in 20 runs of it and of ffmpeg's
# fragmented MP4 of the same input, eight pages at a time.
# And the tool's page with two picture sizes: WebKit starts its count of decoded frames again
# at the second init segment too, with no seek to mark it, so what it decoded before is known
# only as far as the watch below saw it (85 of 100 once, on a busy machine).
READER_FAULTS = {("dash.js", "two-sizes"), ("shaka-dash", "two-sizes"),
                 ("native-hls", "two-sizes"), ("file", "hd-ms500"), ("player.html", "two-sizes")}
# With B-frames, the duration of the tool's page (its MediaSource's, which grows to what is
# buffered) ends one reordering delay after the stream's end in WebKit (3.04 s for 3 s at 25 fps,
# 3.067 s at 30 fps), where Chromium's buffered range ends at it: there the duration is not
# judged.
# With the sound beside it, the video's first picture is shown its reordering delay (2/25 s)
# after the zero it shares with the sound: the playlists give the video's 3 s, the file and the
# page's MediaSource the 3.08 s of both tracks together.
SOUND_ENDS = (3.0, 3.08)
LONGER = {("player.html", "pattern"), ("player.html", "bframes")}


class WebKitPlayersTest(CliTestCase):
    def setUp(self):
        super().setUp()
        lacking = webkit.missing()
        if lacking:
            self.fail("no %s: run scripts/install-deps.sh webkit" % lacking)

    def test_webkit_plays_the_output(self):
        # The web-player table's case with sound (judged there by each track's buffered range)
        # is left to it: here the built-in pattern (B-frames) with the tests' AAC tone from its
        # first picture.
        cases = [case for case in web.prepare_cases(self) if case[0] not in web.SOUND]
        run = subprocess.run([cli_support.FRAGMUX, "-q", "-o", self.path("tone.mp4"),
                              "--segments", self.path("tone"), "--duration", "3", "--fps", "25",
                              "--size", "320x240"], env=dict(os.environ, FRAGMUX_TEST_TONE="0"),
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        cases.append(("tone", None, 75, 1 / 25))
        cells = [(cell, player, source.replace("NAME", case[0]), case)
                 for case in cases for cell, player, source in CELLS
                 if (cell, case[0]) not in READER_FAULTS]
        with Server(self.work) as server:
            pages = [browsers.page(server.base + source, PAGE_DONE, PAGE_REPORT,
                                   case[2] * case[3] * 3 + 60) if player is None else
                     browsers.page("%sweb_players.html?player=%s&src=%s" % (
                         server.base, player, source), web.DONE, web.REPORT,
                         case[2] * case[3] * 3 + 60)
                     for _, player, source, case in cells]
            runs = webkit.browse(pages)

        check = web.WebPlayersTest.problems
        for (cell, player, _, (name, _, frames, period)), run in zip(cells, runs):
            with self.subTest(cell=cell, case=name):
                report = json.loads(run["report"]) if run["report"] else {}
                # Outside MSE WebKit counts no decoded frames: the pictures it presented.
                shown = "presented" if player == "native" else "decodedMost"
                problems = [p for p in check(self, run, report, frames, period, shown)
                            if (cell, name) not in LONGER and name != "tone"
                            or not p.startswith("duration")]
                if name == "tone" and not any(abs(report.get("duration", 0) - end) < period / 2
                                               for end in SOUND_ENDS):
                    problems.append("duration %s, not one of %s" % (report.get("duration"),
                                                                    SOUND_ENDS))
                print("webkit %s %s: %s; %s frames %s, duration %s; warnings: %s" % (
                    cell, name, "; ".join(problems) or "plays", report.get(shown), shown,
                    report.get("duration"), report.get("warnings") or "none"), file=sys.stderr)
                self.assertEqual(problems, [], (report, run["console"]))


if __name__ == "__main__":
    unittest.main()
