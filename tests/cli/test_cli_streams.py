"""fragmux on pipes: `-` reads standard input, `-o -` (or a named pipe) writes the stream as it
is made."""

import os
import subprocess
import threading
import unittest

from cli_support import (FRAGMUX, CliTestCase, frame_hashes, make_clip, packets, remux,
                         summary_field, top_boxes)


class PipeTest(CliTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.source = os.path.join(cls.clips, "source.mp4")
        make_clip(cls.source, frames=75, rate="25", gop=25, bframes=3)
        cls.inputs = {}
        for container, extra in (("ts", []), ("h264", ["-f", "h264"]), ("mkv", [])):
            path = os.path.join(cls.clips, "clip." + container)
            remux(cls.source, path, extra)
            cls.inputs[container] = path

    def pipe_through(self, args, stdin_path):
        """Runs fragmux with the file on standard input; returns (run, stdout bytes)."""
        with open(stdin_path, "rb") as f:
            run = subprocess.run([FRAGMUX] + args, cwd=self.work, stdin=f, capture_output=True,
                                 timeout=120)
        return run, run.stdout

    def check_stream(self, data, name):
        boxes = [b[0] for b in top_boxes(data)]
        self.assertEqual(boxes[:2], ["ftyp", "moov"])
        self.assertEqual(boxes[2:-1], ["moof", "mdat"] * 3)
        self.assertEqual(boxes[-1], "mfra")
        out = self.path(name)
        with open(out, "wb") as f:
            f.write(data)
        self.assertEqual(frame_hashes(out), frame_hashes(self.source))
        source = sorted(p[0] for p in packets(self.source))
        got = sorted(p[0] for p in packets(out))
        self.assertEqual([round(t - got[0], 6) for t in got],
                         [round(t - source[0], 6) for t in source])

    def test_standard_input_to_standard_output(self):
        for container, path in sorted(self.inputs.items()):
            with self.subTest(input=container):
                run, data = self.pipe_through(["-o", "-", "-"], path)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.check_stream(data, "out_%s.mp4" % container)
                # The summary moves to standard error, out of the stream's way.
                err = run.stderr.decode()
                self.assertEqual(summary_field(err, "frames"), "75 (320x240, 25 fps)")
                self.assertEqual(summary_field(err, "file"), "-")
                self.assertEqual(os.listdir(self.work), ["out_%s.mp4" % container])
                os.remove(self.path("out_%s.mp4" % container))

    def test_standard_input_to_files(self):
        run, data = self.pipe_through(["-q", "-o", "out.mp4", "--segments", "seg", "-"],
                                      self.inputs["ts"])
        self.assertEqual((run.returncode, run.stderr, data), (0, b"", b""))
        with open(self.path("out.mp4"), "rb") as f:
            self.check_stream(f.read(), "copy.mp4")

    def test_named_pipes_and_dev_stdout(self):
        # /dev/stdout on a pipe and a named pipe are written as they come, never renamed.
        os.mkfifo(self.path("fifo"))
        for target in ("/dev/stdout", "fifo"):
            with self.subTest(output=target):
                got = {}

                def drain():
                    with open(self.path("fifo"), "rb") as f:
                        got["data"] = f.read()

                reader = threading.Thread(target=drain) if target == "fifo" else None
                if reader:
                    reader.start()
                run, data = self.pipe_through(["-q", "-o", target, self.source], "/dev/null")
                if reader:
                    reader.join(timeout=60)
                    data = got["data"]
                self.assertEqual(run.returncode, 0, run.stderr)
                self.check_stream(data, "out.mp4")
                self.assertEqual(sorted(os.listdir(self.work)), ["fifo", "out.mp4"])
                os.remove(self.path("out.mp4"))

    def test_stream_reaches_the_reader_fragment_by_fragment(self):
        # Fragments are on the pipe while the input is still open. 10 s, of which 8 are given
        # first: FFmpeg looks at up to 5 s of a pipe before the first frame comes out.
        source = self.path("long.mp4")
        make_clip(source, frames=250, rate="25", size="160x120", gop=25, bframes=3)
        remux(source, self.path("long.ts"))
        proc = subprocess.Popen([FRAGMUX, "-q", "-o", "-", "-"], cwd=self.work,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        with open(self.path("long.ts"), "rb") as f:
            data = f.read()
        more, fed_all = threading.Event(), threading.Event()

        def feed():
            proc.stdin.write(data[:len(data) * 8 // 10])
            proc.stdin.flush()
            more.wait(timeout=30)
            fed_all.set()
            proc.stdin.write(data[len(data) * 8 // 10:])
            proc.stdin.close()

        feeder = threading.Thread(target=feed)
        feeder.start()
        head = b""
        while b"mdat" not in head:
            chunk = os.read(proc.stdout.fileno(), 65536)
            self.assertTrue(chunk, "the stream ended early")
            head += chunk
        self.assertFalse(fed_all.is_set(), "nothing came out before the input ended")
        self.assertEqual([b[0] for b in top_boxes(head[:head.index(b"moof") - 4])],
                         ["ftyp", "moov"])
        more.set()
        rest = proc.stdout.read()
        feeder.join(timeout=60)
        proc.wait(timeout=60)
        proc.stdout.close()
        proc.stderr.close()
        self.assertEqual(proc.returncode, 0)
        out = self.path("out.mp4")
        with open(out, "wb") as f:
            f.write(head + rest)
        self.assertEqual(frame_hashes(out), frame_hashes(source))


if __name__ == "__main__":
    unittest.main()
