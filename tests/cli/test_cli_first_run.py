"""What a user meets on a first run: a stream refused on a terminal, --no-player, a second run
into the same --segments folder, the summary naming what was left out, and player.html opened
as a file."""

import os
import pty
import select
import subprocess
import unittest

import browsers
from test_cli_serve import get, start_server, stop_server, wait_for
from cli_support import FRAGMUX, CliTestCase, ffmpeg, make_clip, remux, run_fragmux, segment_files


def segment_names(directory):
    """The segment files (a directory of such a name is not one)."""
    return [n for n in segment_files(directory) if os.path.isfile(os.path.join(directory, n))]

PATTERN = ["--duration", "0.4", "--size", "64x48"]


def summary_lines(stdout):
    """{name: value} of the summary's lines ("left out   audio stream 1 (aac)")."""
    return {line[:11].strip(): line[11:] for line in stdout.splitlines() if line.strip()}


class TerminalTest(CliTestCase):
    def test_stream_to_a_terminal_is_refused(self):
        try:
            master, slave = pty.openpty()
        except OSError as error:  # a chroot without /dev/pts
            self.skipTest("no pseudo terminal here: %s" % error)
        try:
            run = subprocess.run([FRAGMUX, "-o", "-"] + PATTERN, stdout=slave,
                                 stderr=subprocess.PIPE, text=True, timeout=60, cwd=self.work)
            ready, _, _ = select.select([master], [], [], 0.5)
            shown = os.read(master, 65536) if ready else b""
        finally:
            os.close(master)
            os.close(slave)
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stderr,
                         "fragmux: not writing the stream to a terminal: redirect standard output"
                         " (-o - > out.mp4, or | a player) or give -o FILE.mp4\n")
        self.assertEqual(shown, b"")

    def test_stream_to_a_pipe_is_written(self):
        run = subprocess.run([FRAGMUX, "-o", "-"] + PATTERN, capture_output=True, timeout=60,
                             cwd=self.work)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout[4:8], b"ftyp")


class NoPlayerTest(CliTestCase):
    def test_no_player_leaves_the_page_out_and_alone(self):
        clip = self.path("clip.ts")
        make_clip(clip, frames=50, gop=25)
        # (arguments, how the input is given)
        cases = [
            (["--segments", "seg"] + PATTERN, None),
            (["--segments", "seg", clip], None),
            (["--live", "--segments", "seg", "-"], clip),
        ]
        for args, stdin in cases:
            with self.subTest(args=args):
                os.makedirs(self.path("seg"), exist_ok=True)
                with open(self.path("seg", "player.html"), "w") as f:
                    f.write("the user's own page")
                with open(stdin or os.devnull, "rb") as source:
                    run = subprocess.run([FRAGMUX, "--no-player"] + args, stdin=source,
                                         capture_output=True, text=True, timeout=120,
                                         cwd=self.work)
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(self.path("seg", "player.html")) as f:
                    self.assertEqual(f.read(), "the user's own page")
                self.assertNotIn("player", summary_lines(run.stdout))
                self.assertIn("playlist", summary_lines(run.stdout))

    def test_no_player_when_served(self):
        run, port = start_server(["--no-player"] + PATTERN)
        try:
            wait_for(port, "/index.m3u8", b"#EXT-X-ENDLIST")
            self.assertEqual(get(port, "/player.html")[0], 404)
            self.assertEqual(get(port, "/init.mp4")[0], 200)
        finally:
            code, _, err = stop_server(run)
        self.assertEqual(code, 0, err)

    def test_no_player_needs_segments(self):
        run = run_fragmux(["--no-player", "-o", "out.mp4"] + PATTERN, cwd=self.work)
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stderr,
                         "fragmux: --no-player is for --segments or --serve (see fragmux --help)\n")


class SecondRunTest(CliTestCase):
    # Files in the folder that are not the tool's segments: never touched.
    OTHERS = ["notes.txt", "seg-1.m4s", "seg-00001.m4s.bak", "my-seg-00001.m4s"]

    def seed(self, directory):
        os.makedirs(os.path.join(directory, "seg-00099.m4s"))  # a directory, not a segment
        for name in self.OTHERS:
            with open(os.path.join(directory, name), "w") as f:
                f.write(name)

    def check_others(self, directory):
        for name in self.OTHERS:
            with open(os.path.join(directory, name)) as f:
                self.assertEqual(f.read(), name)
        self.assertTrue(os.path.isdir(os.path.join(directory, "seg-00099.m4s")))

    def test_a_second_run_removes_the_earlier_runs_extra_segments(self):
        clip = self.path("clip.mp4")
        make_clip(clip, frames=75, gop=25)
        seg = self.path("seg")
        self.seed(seg)
        self.fragmux_ok(["--segments", "seg", "--fragment", "frames:5", clip])
        self.assertEqual(len(segment_names(seg)), 15)
        run = self.fragmux_ok(["--segments", "seg", clip])
        self.assertEqual(segment_names(seg), ["seg-00000.m4s", "seg-00001.m4s", "seg-00002.m4s"])
        self.assertIn("(3)", summary_lines(run.stdout)["segments"])
        self.check_others(seg)

    def test_a_live_run_starts_without_the_earlier_runs_segments(self):
        clip = self.path("clip.ts")
        make_clip(clip, frames=150, gop=5)
        seg = self.path("seg")
        self.seed(seg)
        self.fragmux_ok(["--segments", "seg", "--fragment", "frames:5", clip])
        self.assertEqual(len(segment_names(seg)), 30)
        with open(clip, "rb") as source:
            run = subprocess.run([FRAGMUX, "--live", "--segments", "seg", "--window", "3",
                                  "--fragment", "ms:1000", "-"], stdin=source,
                                 capture_output=True, text=True, timeout=120, cwd=self.work)
        self.assertEqual(run.returncode, 0, run.stderr)
        # The window's rule: at most twice the window on disk, all of this run.
        names = segment_names(seg)
        self.assertLessEqual(len(names), 6)
        with open(os.path.join(seg, "index.m3u8")) as f:
            listed = [line for line in f.read().splitlines() if line.endswith(".m4s")]
        self.assertEqual(listed, names[-3:])
        self.check_others(seg)


class LeftOutTest(CliTestCase):
    def test_summary_names_what_was_left_out(self):
        source = self.path("source.mp4")
        make_clip(source, frames=50, gop=25)
        ffmpeg(["-f", "lavfi", "-i", "sine=duration=2", self.path("audio.wav")])
        # Two sound streams: the second one is left out.
        ffmpeg(["-i", source, "-i", self.path("audio.wav"), "-map", "0:v", "-map", "1:a",
                "-map", "1:a", "-c:v", "copy", "-c:a", "aac", self.path("with-audio.mkv")])
        remux(source, self.path("cut.mkv"), ["-bsf:v", "noise=drop=lt(n\\,5)"])
        # (input, the summary's "left out" line, or None for none)
        cases = [
            ("source.mp4", None),
            ("with-audio.mkv", "audio stream 2 (aac)"),
            ("cut.mkv", "20 frames before the first key frame"),
        ]
        for name, left_out in cases:
            with self.subTest(input=name):
                run = self.fragmux_ok(["-o", "out.mp4", name])
                self.assertEqual(summary_lines(run.stdout).get("left out"), left_out)


class PageAsFileTest(CliTestCase):
    def test_player_opened_as_a_file_says_how_to_serve_its_folder(self):
        folder = self.path("it's here")
        self.fragmux_ok(["--segments", folder] + PATTERN)
        url = "file://" + os.path.join(folder, "player.html").replace("'", "%27").replace(
            " ", "%20")
        page = browsers.page(url, "window.fragmuxPlayer && window.fragmuxPlayer.state",
                             'document.getElementById("status").textContent + "|" + '
                             "window.fragmuxPlayer.state", 60)
        results = browsers.browse({browser: [page] for browser in browsers.BROWSERS})
        quoted = folder.replace("'", "'\\''")
        for browser, runs in results.items():
            with self.subTest(browser=browser):
                self.assertIsNone(runs[0]["error"], runs[0])
                status, state = runs[0]["report"].rsplit("|", 1)
                self.assertEqual(state, "error")
                self.assertIn("python3 -m http.server -d '%s' --bind 127.0.0.1 8000" % quoted,
                              status)
                self.assertIn("127.0.0.1:8000/player.html", status)


if __name__ == "__main__":
    unittest.main()
