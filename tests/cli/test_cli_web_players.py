"""hls.js, Shaka Player, dash.js and video.js (npm, pinned in tests/e2e/package-lock.json) play
the --segments output in headless Chromium and Firefox: every case in both players, all at once, in one
browser and then the other. Each player's warnings go to the test's log."""

import json
import os
import shutil
import subprocess
import sys
import unittest

import browsers
from cli_support import FRAGMUX, CliTestCase, make_av1, make_clip
from test_cli_player import Server
from test_cli_segments import two_sizes

PLAYERS = {  # name: the file the page loads, in the npm package
    "hls": os.path.join("hls.js", "dist", "hls.min.js"),
    "shaka": os.path.join("shaka-player", "dist", "shaka-player.compiled.js"),
    "dash": os.path.join("dashjs", "dist", "modern", "umd", "dash.all.min.js"),
    "videojs": os.path.join("video.js", "dist", "video.min.js"),
}
MANIFEST_ONLY = {"dash"}  # players of the DASH manifest alone

DONE = """["ended", "error"].includes(window.playerTest.state)"""

REPORT = """(() => {
  const v = document.querySelector("video");
  const q = v.getVideoPlaybackQuality();
  return JSON.stringify(Object.assign({}, window.playerTest, {
    decoded: q.totalVideoFrames, ended: v.ended, currentTime: v.currentTime}));
})()"""


def prepare_cases(test):
    """Puts the players and the page in the test's folder, makes the clips and packages each
    case with -o NAME.mp4 and --segments NAME; returns the cases: (name, arguments, frames,
    frame period)."""
    root = os.environ.get("NODE_PATH", "")
    for name, package_file in PLAYERS.items():
        shutil.copy(os.path.join(root, package_file), test.path(name + ".js"))
    shutil.copy(os.path.join(os.path.dirname(__file__), "web_players.html"),
                test.path("web_players.html"))
    clip = lambda name: os.path.join(test.clips, name + ".mp4")
    make_clip(clip("bframes"), frames=75, rate="25", gop=25, bframes=2)
    make_clip(clip("ntsc"), frames=90, rate="30000/1001", gop=30, bframes=0)
    make_clip(clip("hd"), frames=100, rate="25", size="1280x720", gop=15, bframes=0)
    # One-frame segments at 8 fps: in Chromium, hls.js takes a segment that starts less than
    # 0.1 s before the end of the one it appended for an overlap, removes it and flushes
    # the buffer after it, so with shorter segments it loads and appends them again (and
    # Chromium decoded frames twice where that came late, on a loaded machine).
    make_clip(clip("single"), frames=24, rate="8", gop=8, bframes=0)
    make_av1(clip("av1"), frames=50)
    # A frame missing just before a key frame: the timeline goes on without a hole in the
    # SegmentTimeline, where dash.js would stop.
    keys = ["-force_key_frames", "expr:gte(t,n_forced)", "-vsync", "passthrough"]
    make_clip(clip("dropped"), frames=74, rate="25", gop=250, bframes=0,
              video_filter="select='not(eq(n\\,49))'", extra=keys)
    # (name, arguments, frames, frame period); the built-in source has B-frames too.
    cases = [
        ("pattern", ["--duration", "3", "--fps", "30", "--size", "640x360"], 90, 1 / 30),
        ("bframes", [clip("bframes")], 75, 1 / 25),
        ("ntsc", [clip("ntsc")], 90, 1001 / 30000),
        ("hd-ms500", ["--fragment", "ms:500", clip("hd")], 100, 1 / 25),
        ("one-frame", ["--fragment", "frames:1", clip("single")], 24, 1 / 8),
        # Two picture sizes joined: a discontinuity and a second init segment.
        ("two-sizes", [two_sizes(test.clips, "h264")[0]], 100, 1 / 25),
        # (frame period: the duration over the frames)
        ("dropped", [clip("dropped")], 74, 3 / 74),
        # AV1: the players find the codec in the init segment (a media playlist states none).
        ("av1", [clip("av1")], 50, 1 / 25),
        # Sound 120 ms after the first frame, in a track of its own (the test pattern's tone):
        # a multivariant playlist and two AdaptationSets.
        ("sound", ["--duration", "3", "--fps", "30", "--size", "640x360"], 90, 1 / 30),
    ]
    for name, args, _, _ in cases:
        env = dict(os.environ, FRAGMUX_TEST_TONE=TONE) if name in SOUND else None
        run = subprocess.run([FRAGMUX, "-q", "-o", test.path(name + ".mp4"), "--segments",
                              test.path(name)] + args, env=env, capture_output=True, text=True,
                             timeout=300)
        test.assertEqual(run.returncode, 0, run.stderr)
    return cases


class WebPlayersTest(CliTestCase):
    def test_players_play_the_segments(self):
        cases = prepare_cases(self)
        # Shaka Player reads the DASH manifest too: its Periods, one per init segment.
        sources = {(player, case[0]): case[0] + ("/manifest.mpd" if player in MANIFEST_ONLY
                                                 else "/index.m3u8")
                   for player in PLAYERS for case in cases}
        sources[("shaka-dash", "two-sizes")] = "two-sizes/manifest.mpd"
        # Shaka Player appends HLS in sequence mode: each playlist from 0, so a sound that starts
        # later than the picture is played early there. Its DASH reading keeps the times, but in
        # Chromium beside the other suites it once decoded 37 of the 88 frames after its seek to
        # where both tracks begin (alone it decodes them all): neither is a cell here.
        del sources[("shaka", "sound")]
        # video.js's HLS engine refuses AV1 from a media playlist, which states no CODECS ("No
        # available working or supported playlists"); its DASH engine below plays it.
        del sources[("videojs", "av1")]
        # video.js reads the DASH manifest with its own engine too.
        for case in cases:
            sources[("videojs-dash", case[0])] = case[0] + "/manifest.mpd"

        with Server(self.work) as server:
            cells = [(player, case) for player in list(PLAYERS) + ["shaka-dash", "videojs-dash"]
                     for case in cases if (player, case[0]) in sources]
            pages = [browsers.page("%sweb_players.html?player=%s&src=%s" % (
                server.base, player.split("-")[0], sources[(player, case[0])]), DONE, REPORT,
                case[2] * case[3] * 3 + 60) for player, case in cells]
            # One browser after the other: with every page of both at once, two cores fall so
            # far behind that the players' stall handling takes over.
            results = {}
            for browser in browsers.BROWSERS:
                results.update(browsers.browse({browser: pages}))

        for browser, runs in results.items():
            for (player, (name, _, frames, period)), run in zip(cells, runs):
                with self.subTest(browser=browser, player=player, case=name):
                    report = json.loads(run["report"]) if run["report"] else {}
                    if name in SOUND:
                        problems = self.sound_problems(run, report, frames, period, SOUND[name])
                    else:
                        problems = self.problems(run, report, frames, period)
                    print("%s %s %s: %s; %s frames decoded, duration %s; warnings: %s" % (
                        browser, player, name,
                        "; ".join(problems) or "plays", report.get("decoded"),
                        report.get("duration"), report.get("warnings") or "none"),
                        file=sys.stderr)
                    self.assertEqual(problems, [], report)

    def problems(self, run, report, frames, period, shown="decoded"):
        """What keeps a cell from passing: plays to the end, every frame decoded (or, by
        shown="presented", presented), no player error, the player's duration within one frame
        of the input's."""
        found = []
        if run["error"]:
            found.append(run["error"])
        if report.get("state") != "ended" or not report.get("ended"):
            found.append("did not play to the end (%s)" % report.get("state"))
        if report.get("errors"):
            found.append("errors: %s" % report["errors"])
        if report.get(shown) != frames:
            found.append("%s frames %s, fed %d" % (report.get(shown), shown, frames))
        duration = report.get("duration")
        if not isinstance(duration, (int, float)) or abs(duration - frames * period) > period:
            found.append("duration %s, fed %.6f" % (duration, frames * period))
        return found

    def sound_problems(self, run, report, frames, period, start):
        """As problems(), and the sound buffered where its timestamps say: from `start` s after
        the video's first frame on, to its end, in one range. A player may begin where both
        tracks have begun (dash.js and video.js seek there): the frames from that point on are
        all decoded (Chromium decodes a few again after such a seek)."""
        found = [p for p in self.problems(run, report, frames, period)
                 if not p.endswith("frames decoded, fed %d" % frames)]
        tracks = {t["type"].split("/")[0]: t["ranges"] for t in report.get("tracks") or []}
        video, audio = tracks.get("video"), tracks.get("audio")
        if not video or not audio or len(video) != 1 or len(audio) != 1:
            return found + ["buffered per track: %s" % tracks]
        shown = round((video[0][1] - max(video[0][0], audio[0][0])) / period)
        if not isinstance(report.get("decoded"), int) or report["decoded"] < shown:
            found.append("%s frames decoded, %d shown from where both tracks begin"
                         % (report.get("decoded"), shown))
        lead = audio[0][0] - video[0][0]
        if abs(lead - start) > 0.001:
            found.append("sound starts %.4f s after the picture, fed %.4f" % (lead, start))
        sound = audio[0][1] - audio[0][0]
        if abs(sound - SOUND_SECONDS) > 0.001:
            found.append("sound buffered for %.4f s, fed %.4f" % (sound, SOUND_SECONDS))
        return found


# Cases with sound: the sound's start after the first picture (the tone's start less the two
# frames by which B-frames delay the first picture at 30 fps).
TONE = "120"
SOUND = {"sound": 0.12 - 2 / 30}
SOUND_SECONDS = (3000 - 120) * 48 // 1024 * 1024 / 48000  # the tone's frames, whole


if __name__ == "__main__":
    unittest.main()
