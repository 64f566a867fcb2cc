"""Command line of fragmux: options, exit codes and messages."""

import os
import pty
import re
import resource
import select
import signal
import subprocess
import time
import unittest

from cli_support import (FRAGMUX, SOURCE_DIR, CliTestCase, ffmpeg, make_clip, remux, run_fragmux,
                         summary_field)

# (arguments, message after "fragmux: "); every one exits with 2.
USAGE_ERRORS = [
    ([], "no output: give -o FILE.mp4, --segments DIR, --serve ADDR:PORT or --publish URL"),
    (["in.mp4"],
     "no output: give -o FILE.mp4, --segments DIR, --serve ADDR:PORT or --publish URL"),
    (["--bogus", "-o", "a.mp4"], "unknown option '--bogus'"),
    (["--bogus=1", "-o", "a.mp4"], "unknown option '--bogus'"),
    (["-x", "-o", "a.mp4"], "unknown option '-x'"),
    (["-oa.mp4"], "unknown option '-oa.mp4'"),
    (["-o"], "option '-o' needs a value"),
    (["--segments"], "option '--segments' needs a value"),
    (["-o", "a.mp4", "--fragment"], "option '--fragment' needs a value"),
    (["-o", ""], "option '-o' needs a file name"),
    (["--segments="], "option '--segments' needs a directory"),
    (["-o", "a.mp4", "--output", "b.mp4"], "option '--output' given twice"),
    (["-o", "a.mp4", "-q", "--quiet"], "option '--quiet' given twice"),
    (["-o", "a.mp4", "--quiet=yes"], "option '--quiet' takes no value"),
    (["-o", "a.mp4", "in1.mp4", "in2.mp4"], "more than one INPUT given ('in2.mp4')"),
    (["-o", "a.mp4", ""], "INPUT is an empty name"),
    (["-o", "a.mp4", "--size", "320x240", "in.mp4"],
     "--duration and --size are for the built-in source, not for an INPUT"),
    (["-o", "a.mp4", "in.mp4", "--duration", "3"],
     "--duration and --size are for the built-in source, not for an INPUT"),
    (["-o", "a.mp4", "--duration", "0.001"], "--duration is shorter than one frame"),
    (["--live", "--segments", "seg"], "--live needs an INPUT, such as - for standard input"),
    (["--live", "-o", "-", "-"],
     "--live needs --segments DIR, --serve ADDR:PORT or --publish URL"),
    (["--segments", "seg", "--part", "ms:200", "-"], "--part is for --live --serve"),
    (["--serve", "8080", "--part", "ms:200", "in.mp4"], "--part is for --live --serve"),
    (["--segments", "seg", "--cors", "*", "-"], "--cors is for --serve"),
    (["--segments", "seg", "--max-connections", "5", "-"],
     "--max-connections is for --serve"),
    (["--live", "--serve", "8080", "--fragment", "ms:500", "--part", "ms:600", "-"],
     "--part is longer than the segments (--fragment ms:500)"),
    (["--live", "--segments", "seg", "-o", "a.mp4", "-"],
     "--live writes no -o file (only -o - beside --segments DIR or --publish URL)"),
    (["--publish"], "option '--publish' needs a value"),
    (["--publish="], "option '--publish' needs a URL"),
    (["-o", "a.mp4", "--publish-ca", "ca.pem"],
     "--publish-connections, --publish-queue, --publish-ca and --publish-header-file are for "
     "--publish"),
    (["--segments", "seg", "--publish-header-file", "h.txt"],
     "--publish-connections, --publish-queue, --publish-ca and --publish-header-file are for "
     "--publish"),
    (["--segments", "seg", "--window", "3", "-"], "--window is for --live"),
    # An output named as another container would hold MP4 bytes under a false name.
    (["-o", "out.mkv"], "-o 'out.mkv' names a Matroska file; fragmux writes fragmented MP4 "
                        "(name it .mp4)"),
    (["-o", "clip.TS", "in.ts"], "-o 'clip.TS' names an MPEG-TS file; fragmux writes "
                                 "fragmented MP4 (name it .mp4)"),
    (["-o", "a.webm", "--segments", "seg"], "-o 'a.webm' names a WebM file; fragmux writes "
                                            "fragmented MP4 (name it .mp4)"),
]
for value in ["0", "-1", "x", "100001", "2.5"]:
    USAGE_ERRORS.append((["--live", "--segments", "seg", "--window", value, "-"],
                         "bad --window '%s': give a number of segments from 1 to 100000" % value))
for value in ["0", "65", "x", "-1", "2.5"]:
    USAGE_ERRORS.append((["--publish", "http://127.0.0.1:9/", "--publish-connections", value],
                         "bad --publish-connections '%s': give a number from 1 to 64" % value))
for value in ["0", "1000", "65535", "63K", "65G", "1T", "M", "64m", "-1M", "1.5M"]:
    USAGE_ERRORS.append((["--publish", "http://127.0.0.1:9/", "--publish-queue", value],
                         "bad --publish-queue '%s': give bytes from 64K to 64G, such as 67108864 "
                         "or 64M" % value))
# The URL is not repeated: it might carry a password.
for value, why in [("ftp://127.0.0.1/", "give an http:// or https:// URL"),
                   ("127.0.0.1/live/", "not a URL"),
                   ("http://", "not a URL"),
                   ("http://127.0.0.1:8080/live", "give a base that ends in '/', such as "
                    "http://127.0.0.1:8080/live/"),
                   ("http://127.0.0.1/live/?key=1", "give a base that ends in '/', such as "
                    "http://127.0.0.1:8080/live/"),
                   ("http://user:secret@127.0.0.1/live/", "no user or password in the URL: "
                    "give credentials in --publish-header-file")]:
    USAGE_ERRORS.append((["--publish", value], "bad --publish URL: " + why))
for value in ["8080x", "1.2.3.4:", "::1:80", "[::1]", "[::1]80", ":65536", "host:-1", "a:b:80",
              ":", "99999999"]:
    USAGE_ERRORS.append((["--serve", value, "in.mp4"],
                         "bad --serve '%s': give ADDR:PORT, such as 127.0.0.1:8080 or "
                         "[::1]:8080" % value))
for value in ["ms:49", "ms:0", "200", "ms:60001", "ms:x", "frames:5"]:
    USAGE_ERRORS.append((["--live", "--serve", "8080", "--part", value, "-"],
                         "bad --part '%s': give ms:N, N from 50 to 60000" % value))
for value in ["example.org", "http://a b", "http://a/path", "http://a\tb", "", "://x"]:
    USAGE_ERRORS.append((["--serve", "8080", "--cors", value, "in.mp4"],
                         "bad --cors '%s': give an origin such as https://example.org, or *"
                         % value))
for value in ["0", "x", "100001"]:
    USAGE_ERRORS.append((["--serve", "8080", "--max-connections", value, "in.mp4"],
                         "bad --max-connections '%s': give a number from 1 to 100000" % value))
for value in ["sometimes", "keyframes", "frames:0", "frames:", "frames:x", "frames:-3",
              "ms:1.5", "ms:", "ms:99999999999", "FRAMES:3"]:
    USAGE_ERRORS.append((["-o", "a.mp4", "--fragment", value],
                         "bad --fragment '%s': use keyframe, frames:N or ms:N "
                         "(N a whole number from 1)" % value))
for value in ["1280", "1280x", "x720", "1281x720", "1280x721", "14x14", "8194x720",
              "1280X720", "-2x4", "1280x720x3"]:
    USAGE_ERRORS.append((["-o", "a.mp4", "--size", value],
                         "bad --size '%s': give WxH, even numbers from 16 to 8192, "
                         "such as 1280x720" % value))
for value in ["0", "-30", "abc", "30/0", "0/1", "1001", "30.", ".5", "30fps", "1e2"]:
    USAGE_ERRORS.append((["-o", "a.mp4", "--fps", value],
                         "bad --fps '%s': give a rate above 0 and up to 1000, such as 30, "
                         "29.97 or 30000/1001" % value))
for value in ["0", "-1", "abc", "inf", "nan", "1e3", "."]:
    USAGE_ERRORS.append((["-o", "a.mp4", "--duration", value],
                         "bad --duration '%s': give seconds above 0, such as 10 or 2.5" % value))

for value in ["", "AAC", "mp3", "off"]:
    USAGE_ERRORS.append((["-o", "a.mp4", "--audio", value, "in.mp4"],
                         "bad --audio '%s': use auto, copy, aac or none" % value))
for value in ["7", "513", "96kb", "x", "0", "1.5k"]:
    USAGE_ERRORS.append((["-o", "a.mp4", "--audio-bitrate", value, "in.mp4"],
                         "bad --audio-bitrate '%s': give kbit/s from 8 to 512, such as 96k"
                         % value))
for value in ["-1", "x", "1.0"]:
    USAGE_ERRORS.append((["-o", "a.mp4", "--audio-stream", value, "in.mp4"],
                         "bad --audio-stream '%s': give the input's stream number, from 0" % value))
USAGE_ERRORS += [
    (["-o", "a.mp4", "--audio", "aac"], "--audio, --audio-bitrate and --audio-stream are for an "
                                        "INPUT (the built-in source has no sound)"),
    (["-o", "a.mp4", "--audio", "none", "--audio-bitrate", "64", "in.mp4"],
     "--audio none writes no sound: --audio-bitrate and --audio-stream do not apply"),
]


def header_version():
    with open(os.path.join(SOURCE_DIR, "..", "..", "include", "fragmux.h")) as f:
        text = f.read()
    parts = [re.search(r"#define FRAGMUX_VERSION_%s (\d+)" % p, text).group(1)
             for p in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


class UsageTest(CliTestCase):
    def test_usage_errors_exit_2_with_one_line(self):
        for args, message in USAGE_ERRORS:
            with self.subTest(args=args):
                run = run_fragmux(args, cwd=self.work)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stderr,
                                 "fragmux: %s (see fragmux --help)\n" % message)
                self.assertEqual(run.stdout, "")
                self.assertEqual(os.listdir(self.work), [], "a usage error wrote files")

    def test_help_and_version(self):
        # The libavformat the tool was built with (its SONAME is the major version).
        lavf = subprocess.run(["pkg-config", "--modversion", "libavformat"], check=True,
                              capture_output=True, text=True).stdout.split(".")[0]
        cases = [
            (["--help"], "usage: fragmux [options] [INPUT]\n"),
            (["-h"], "usage: fragmux [options] [INPUT]\n"),
            (["--help", "--bogus"], "usage: fragmux [options] [INPUT]\n"),
            (["--version"], "fragmux %s\nlibavformat %s." % (header_version(), lavf)),
            (["-V"], "fragmux %s\nlibavformat %s." % (header_version(), lavf)),
        ]
        for args, start in cases:
            with self.subTest(args=args):
                run = run_fragmux(args, cwd=self.work)
                self.assertEqual(run.returncode, 0)
                self.assertTrue(run.stdout.startswith(start), run.stdout)
                self.assertEqual(run.stderr, "")
        text = run_fragmux(["--help"]).stdout
        for option in ["-o, --output", "--segments DIR", "--fragment RULE", "keyframe",
                       "frames:N", "ms:N", "--quiet", "--duration S", "--size WxH", "--fps R",
                       "--version", "Exit status: 0 success, 1 failure while working, 2 bad"]:
            self.assertIn(option, text)

    def test_options_accepted_in_each_spelling(self):
        cases = [
            ["-o", "a.mp4"],
            ["--output", "a.mp4"],
            ["--output=a.mp4"],
            ["--segments", "seg"],
            ["--segments=seg", "--fragment=frames:5"],
            ["-o", "a.mp4", "--fragment", "ms:500"],
            ["-o", "a.mp4", "--fps", "29.97"],
            ["-o", "a.mp4", "--fps=30000/1001"],
            ["-q", "-o", "a.mp4"],
        ]
        for args in cases:
            with self.subTest(args=args):
                run = run_fragmux(args + ["--duration", "0.2", "--size", "64x48"], cwd=self.work)
                self.assertEqual(run.returncode, 0, run.stderr)


class RuntimeErrorTest(CliTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        c = cls.clips
        make_clip(os.path.join(c, "good.mp4"), frames=10)
        with open(os.path.join(c, "good.mp4"), "rb") as f:
            good = f.read()
        with open(os.path.join(c, "garbage.mp4"), "wb") as f:
            f.write(bytes(range(256)) * 64)
        open(os.path.join(c, "empty.mp4"), "wb").close()
        with open(os.path.join(c, "truncated.mp4"), "wb") as f:
            f.write(good[:len(good) // 2])  # moov is at the end: cut off
        ffmpeg(["-f", "lavfi", "-i", "sine=duration=1", os.path.join(c, "audio.wav")])
        ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-frames:v", "5",
                "-c:v", "mpeg4", os.path.join(c, "mpeg4.mp4")])
        ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-frames:v", "5",
                "-c:v", "mjpeg", os.path.join(c, "mjpeg.mkv")])
        ffmpeg(["-i", os.path.join(c, "mpeg4.mp4"), "-i", os.path.join(c, "audio.wav"), "-c:v",
                "copy", "-c:a", "aac", os.path.join(c, "mpeg4-sound.mkv")])
        os.mkdir(os.path.join(c, "adir"))

    def run_error(self, args, message, setup=None):
        if setup:
            setup()
        before = set(os.listdir(self.work))
        run = run_fragmux(args, cwd=self.work)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stderr, "fragmux: %s\n" % message)
        self.assertEqual(run.stdout, "")
        self.assertEqual(set(os.listdir(self.work)), before, "files left behind")

    def test_bad_inputs(self):
        c = self.clips
        cases = [
            ("missing.mp4", "cannot open '%s': No such file or directory"),
            ("adir", "cannot open '%s': Is a directory"),
            ("garbage.mp4", "cannot read '%s': Invalid data found when processing input"),
            ("empty.mp4", "'%s' is empty"),
            ("truncated.mp4", "cannot read '%s': Invalid data found when processing input"),
            # Sound alone is packaged, unless it is left out.
            ("audio.wav", "'%s' has no H.264, HEVC or AV1 video stream", ["--audio", "none"]),
            ("mpeg4.mp4", "'%s' has no H.264, HEVC or AV1 video stream (its video stream 0 is"
                          " mpeg4)"),
            ("mjpeg.mkv", "'%s' has no H.264, HEVC or AV1 video stream (its video stream 0 is"
                          " mjpeg)"),
            # Video in another codec is refused, not left out for the sound beside it.
            ("mpeg4-sound.mkv", "'%s' has no H.264, HEVC or AV1 video stream (its video stream 0"
                                " is mpeg4)"),
        ]
        for name, message, *options in cases:
            with self.subTest(input=name):
                path = os.path.join(c, name)
                self.run_error(["-o", "out.mp4"] + (options[0] if options else []) + [path],
                               message % path)

    LATE_INDEX = ("cannot read '-': its MP4 index (the moov box) comes after the frames, and a "
                  "stream cannot be read back; give the file's name, or move the index to the "
                  "front (ffmpeg -i IN -c copy -movflags faststart OUT)")

    def test_bad_standard_input(self):
        """What cannot be read from standard input says why: an MP4 whose index comes after
        its frames cannot be read from a pipe (its faststart form can), and an empty input."""
        late = os.path.join(self.clips, "index_last.mp4")
        make_clip(late, frames=25, extra=["-qp", "0"])
        front = os.path.join(self.clips, "index_first.mp4")
        remux(late, front, ["-movflags", "faststart"])
        empty = os.path.join(self.clips, "empty.mp4")
        # (input, through a pipe, message or None for success)
        cases = [
            (late, True, self.LATE_INDEX),
            (front, True, None),
            # FFmpeg reads standard input as a stream, a file on it too.
            (late, False, self.LATE_INDEX),
            (front, False, None),
            (empty, False, "'-' is empty"),
        ]
        for path, piped, message in cases:
            with self.subTest(input=os.path.basename(path), piped=piped):
                with open(path, "rb") as f:
                    data = f.read()
                args = [FRAGMUX, "-q", "-o", "out.mp4", "-"]
                if piped:
                    run = subprocess.run(args, input=data, capture_output=True, cwd=self.work)
                else:
                    with open(path, "rb") as f:
                        run = subprocess.run(args, stdin=f, capture_output=True, cwd=self.work)
                if message is None:
                    self.assertEqual((run.returncode, run.stderr), (0, b""))
                    os.remove(self.path("out.mp4"))
                    continue
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr.decode(), "fragmux: %s\n" % message)
                self.assertEqual(os.listdir(self.work), [])

    def test_input_name_is_a_path_not_a_protocol(self):
        # A name that FFmpeg would read as a protocol is looked up as a file.
        for name in ["pipe:0", "file:" + os.path.join(self.clips, "good.mp4"), "concat:a|b"]:
            with self.subTest(input=name):
                self.run_error(["-o", "out.mp4", name],
                               "cannot open '%s': No such file or directory" % name)

    def test_unwritable_outputs(self):
        good = os.path.join(self.clips, "good.mp4")

        def make_file(name):
            return lambda: open(self.path(name), "w").close()

        def make_loop():
            os.symlink("loop2", self.path("loop1"))
            os.symlink("loop1", self.path("loop2"))

        cases = [
            (["-o", "nodir/out.mp4"], None,
             "cannot write 'nodir/out.mp4': No such file or directory"),
            (["-o", "."], None, "cannot write '.': Is a directory"),
            (["-o", "/dev/null"], None, "cannot write '/dev/null': not a regular file"),
            (["-o", "plain/out.mp4"], make_file("plain"),
             "cannot write 'plain/out.mp4': Not a directory"),
            (["--segments", "plain2"], make_file("plain2"),
             "cannot write segments to 'plain2': Not a directory"),
            (["--segments", "plain3/sub"], make_file("plain3"),
             "cannot write segments to 'plain3/sub': Not a directory"),
            (["-o", "loop1", "--segments", "seg"], make_loop,
             "cannot write 'loop1': Too many levels of symbolic links"),
        ]
        for args, setup, message in cases:
            with self.subTest(args=args):
                self.run_error(args + [good], message, setup)

    def test_input_is_checked_before_output(self):
        self.run_error(["-o", "nodir/out.mp4", "missing.mp4"],
                       "cannot open 'missing.mp4': No such file or directory")

    def test_failure_at_the_end_leaves_nothing_claiming_completeness(self):
        # The playlist's name is taken by a directory: every segment is written, then the
        # playlist cannot replace it.
        good = os.path.join(self.clips, "good.mp4")
        os.makedirs(self.path("seg", "index.m3u8", "x"))
        run = run_fragmux(["--segments", "seg", good], cwd=self.work)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr,
                         "fragmux: cannot replace 'seg/index.m3u8': Is a directory\n")
        self.assertEqual(sorted(os.listdir(self.path("seg"))), ["index.m3u8"])

    def test_failed_run_keeps_an_earlier_output(self):
        good = os.path.join(self.clips, "good.mp4")
        with open(self.path("out.mp4"), "wb") as f:
            f.write(b"earlier")
        self.run_error(["-o", "out.mp4", "missing.mp4"],
                       "cannot open 'missing.mp4': No such file or directory")
        with open(self.path("out.mp4"), "rb") as f:
            self.assertEqual(f.read(), b"earlier")
        self.assertEqual(run_fragmux(["-q", "-o", "out.mp4", good], cwd=self.work).returncode, 0)
        with open(self.path("out.mp4"), "rb") as f:
            self.assertEqual(f.read(8)[4:], b"ftyp")

    def test_input_after_double_dash(self):
        os.link(os.path.join(self.clips, "good.mp4"), self.path("-clip.mp4"))
        run = run_fragmux(["-q", "-o", "out.mp4", "--", "-clip.mp4"], cwd=self.work)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(os.path.exists(self.path("out.mp4")))

    def test_output_through_a_symbolic_link(self):
        good = os.path.join(self.clips, "good.mp4")
        os.mkdir(self.path("real"))
        os.symlink("real/target.mp4", self.path("link.mp4"))
        self.assertEqual(run_fragmux(["-q", "-o", "link.mp4", good], cwd=self.work).returncode, 0)
        self.assertTrue(os.path.islink(self.path("link.mp4")))
        with open(self.path("real", "target.mp4"), "rb") as f:
            self.assertEqual(f.read(8)[4:], b"ftyp")
        self.assertEqual(os.listdir(self.path("real")), ["target.mp4"])

    def test_write_failure_mid_run(self):
        # Files may grow to 20000 bytes only; the first fragment alone is larger, so its write
        # fails after the header was written (EFBIG rather than SIGXFSZ, which is ignored). The
        # segments directory the run made goes again.
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

        source = ["--duration", "6", "--size", "320x240"]
        cases = [
            (["-o", "out.mp4"], "cannot write 'out.mp4': File too large", []),
            (["--segments", "seg"], r"cannot write 'seg/seg-\d{5}\.m4s': File too large", []),
        ]
        for args, message, left in cases:
            with self.subTest(args=args):
                run = subprocess.run([FRAGMUX] + args + source, cwd=self.work,
                                     capture_output=True, text=True, preexec_fn=limit)
                self.assertEqual(run.returncode, 1)
                self.assertRegex(run.stderr, "^fragmux: %s\n$" % message)
                self.assertEqual(sorted(os.listdir(self.work)), left)
                for directory in left:
                    self.assertEqual(os.listdir(self.path(directory)), [])

    def test_signals_remove_partial_output(self):
        # (signal, --segments DIR there before the run): a DIR the run made goes again.
        cases = [(signal.SIGINT, False), (signal.SIGTERM, False), (signal.SIGHUP, False),
                 (signal.SIGHUP, True)]
        for sig, existing in cases:
            with self.subTest(signal=sig.name, existing=existing):
                work = self.path(sig.name + ("-existing" if existing else ""))
                os.makedirs(os.path.join(work, "seg") if existing else work)
                proc = subprocess.Popen([FRAGMUX, "-o", "out.mp4", "--segments", "seg/a/b",
                                         "--duration", "600", "--size", "320x240"],
                                        cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
                seg = os.path.join(work, "seg", "a", "b")
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and not any(
                        n.startswith("seg-") for d in [seg] if os.path.isdir(d)
                        for s in os.listdir(d) if s.startswith(".fragmux-")
                        for n in os.listdir(os.path.join(d, s))):
                    time.sleep(0.05)
                self.assertTrue(any(n.startswith(".out.mp4.") for n in os.listdir(work)))
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(err, "fragmux: interrupted\n")
                self.assertEqual(out, "")
                self.assertEqual(os.listdir(work), ["seg"] if existing else [])
                if existing:
                    self.assertEqual(os.listdir(os.path.join(work, "seg")), [])

    def test_outputs_that_would_destroy_an_input_or_each_other(self):
        good = os.path.join(self.clips, "good.mp4")
        os.mkdir(self.path("seg"))
        os.symlink(good, self.path("link.mp4"))
        os.link(good, self.path("hard.mp4"))
        with open(self.path("seg", "init.mp4"), "wb") as f:
            f.write(b"old")
        # (arguments, message after "fragmux: "); each exits with 2 and writes nothing.
        cases = [
            (["-o", good, good], "-o '%s' is the INPUT file" % good),
            (["-o", "link.mp4", good], "-o 'link.mp4' is the INPUT file"),
            (["-o", "hard.mp4", "link.mp4"], "-o 'hard.mp4' is the INPUT file"),
            (["-o", "seg/init.mp4", "--segments", "seg", good],
             "-o 'seg/init.mp4' is one of the files --segments 'seg' writes"),
            (["-o", "seg/../seg/seg-00003.m4s", "--segments", "./seg", good],
             "-o 'seg/../seg/seg-00003.m4s' is one of the files --segments './seg' writes"),
            (["-o", "new/index.m3u8", "--segments", "new"],
             "-o 'new/index.m3u8' is one of the files --segments 'new' writes"),
            (["--segments", "seg", "seg/init.mp4"],
             "INPUT 'seg/init.mp4' is one of the files --segments 'seg' writes"),
        ]
        before = sorted(os.listdir(self.work))
        for args, message in cases:
            with self.subTest(args=args):
                run = run_fragmux(args, cwd=self.work)
                self.assertEqual((run.returncode, run.stderr, run.stdout),
                                 (2, "fragmux: %s\n" % message, ""))
                self.assertEqual(sorted(os.listdir(self.work)), before)
                self.assertEqual(os.listdir(self.path("seg")), ["init.mp4"])
        with open(good, "rb") as f:
            self.assertEqual(f.read(8)[4:], b"ftyp")
        with open(self.path("seg", "init.mp4"), "rb") as f:
            self.assertEqual(f.read(), b"old")
        # Other names in the segments directory are fine.
        self.assertEqual(run_fragmux(["-q", "-o", "seg/all.mp4", "--segments", "seg", good],
                                     cwd=self.work).returncode, 0)


def run_on_terminal(args, cwd):
    """Runs fragmux with standard error on a terminal; returns (exit code, stdout, terminal)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([FRAGMUX] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=slave,
                            stdin=subprocess.DEVNULL)
    os.close(slave)
    screen = b""
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            break
        try:
            data = os.read(master, 4096)
        except OSError:  # the other side closed
            break
        if not data:
            break
        screen += data
    os.close(master)
    out = proc.stdout.read().decode()
    proc.stdout.close()
    return proc.wait(timeout=60), out, screen.decode()


class ProgressAndSummaryTest(CliTestCase):
    def test_progress_only_on_a_terminal_and_not_when_quiet(self):
        args = ["-o", "out.mp4", "--duration", "12", "--size", "640x360", "--fps", "25"]
        # The built-in source's duration is known: the line shows how far it is and how long
        # is left.
        progress = re.compile(r"\rfragmux: \d+ frames, \d+\.\d s of media, \d+\.\dx, \d+%")
        left = re.compile(r"\rfragmux: \d+ frames, \d+\.\d s of media, [1-9]\d*\.\dx, "
                          r"\d+%, \d+ s left")
        # (on a terminal, quiet, progress expected, summary expected)
        cases = [(True, False, True, True), (True, True, False, False),
                 (False, False, False, True), (False, True, False, False)]
        for terminal, quiet, want_progress, want_summary in cases:
            with self.subTest(terminal=terminal, quiet=quiet):
                full = args + (["--quiet"] if quiet else [])
                if terminal:
                    try:
                        code, out, err = run_on_terminal(full, self.work)
                    except OSError as e:  # a system without pseudo-terminals (a bare chroot)
                        self.skipTest("no pseudo-terminal to run on: %s" % e)
                else:
                    run = run_fragmux(full, cwd=self.work)
                    code, out, err = run.returncode, run.stdout, run.stderr
                self.assertEqual(code, 0, err)
                self.assertEqual(bool(progress.search(err)), want_progress, repr(err))
                if want_progress:
                    self.assertRegex(err, left)
                    self.assertTrue(err.endswith("\r"), "progress line not cleared: %r" % err)
                else:
                    self.assertEqual(err, "")
                self.assertEqual(bool(out), want_summary, out)

    def test_summary(self):
        run = self.fragmux_ok(["-o", "out.mp4", "--segments", "seg", "--duration", "4",
                               "--size", "320x240", "--fps", "25"])
        size = os.path.getsize(self.path("out.mp4"))
        expected = {
            "frames": "100 (320x240, 25 fps)",
            "fragments": "2",
            "bytes": str(size),
            "duration": "4.000 s",
            "file": "out.mp4",
            "playlist": "seg/index.m3u8",
            "segments": "seg/init.mp4, seg/seg-00000.m4s ... seg/seg-00001.m4s (2)",
            "player": "seg/player.html",
        }
        for name, value in expected.items():
            self.assertEqual(summary_field(run.stdout, name), value, name)
        self.assertRegex(summary_field(run.stdout, "codec"), r"^avc1\.[0-9a-f]{6}$")
        self.assertEqual(run.stderr, "")


if __name__ == "__main__":
    unittest.main()
