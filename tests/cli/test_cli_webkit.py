"""WebKitGTK (Safari's engine, with GStreamer underneath) plays the tool's output: hls.js, dash.js
and Shaka Player (its DASH side) through MSE, and WebKit's own player with the -o file as it
loads, the HLS playlist (the way Safari plays HLS) and the DASH manifest in <video src>. The same
cases as the Chromium and Firefox web-player tests."""

import json
import sys
import unittest

import browsers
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
    ("native-dash", "native", "NAME/manifest.mpd"),
]

# Where the picture size changes (a second init segment), WebKit's readers fail where Chromium
# and Firefox play: dash.js stops at the second Period's first frame, Shaka loses a frame there,
# and WebKit's own HLS player presents about half of the pictures. The -o file and hls.js play.
READER_FAULTS = {("dash.js", "two-sizes"), ("shaka-dash", "two-sizes"),
                 ("native-hls", "two-sizes")}


class WebKitPlayersTest(CliTestCase):
    def setUp(self):
        super().setUp()
        lacking = webkit.missing()
        if lacking:
            self.fail("no %s: run scripts/install-deps.sh webkit" % lacking)

    def test_webkit_plays_the_output(self):
        # The case with sound is judged by the Chromium and Firefox table only.
        cases = [case for case in web.prepare_cases(self) if case[0] not in web.SOUND]
        cells = [(cell, player, source.replace("NAME", case[0]), case)
                 for case in cases for cell, player, source in CELLS
                 if (cell, case[0]) not in READER_FAULTS]
        with Server(self.work) as server:
            pages = [browsers.page("%sweb_players.html?player=%s&src=%s" % (
                server.base, player, source), web.DONE, web.REPORT, case[2] * case[3] * 3 + 60)
                for _, player, source, case in cells]
            runs = webkit.browse(pages)

        check = web.WebPlayersTest.problems
        for (cell, player, _, (name, _, frames, period)), run in zip(cells, runs):
            with self.subTest(cell=cell, case=name):
                report = json.loads(run["report"]) if run["report"] else {}
                # Outside MSE WebKit counts no decoded frames: the pictures it presented.
                shown = "presented" if player == "native" else "decodedMost"
                problems = check(self, run, report, frames, period, shown)
                print("webkit %s %s: %s; %s frames %s, duration %s; warnings: %s" % (
                    cell, name, "; ".join(problems) or "plays", report.get(shown), shown,
                    report.get("duration"), report.get("warnings") or "none"), file=sys.stderr)
                self.assertEqual(problems, [], (report, run["console"]))


if __name__ == "__main__":
    unittest.main()
