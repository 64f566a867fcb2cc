#!/usr/bin/env python3
"""The example hosts of examples/, run on clips made with ffmpeg here and read back with ffprobe
and ffmpeg: every picture of the source decoded, in presentation order, at the source's
presentation times (to the millisecond), with a fragment at each key frame.

The programs come from the environment: MUX_FILE, MUX_H264 (built), MUX_PYTHON (the script),
MUX_AV (built), FRAGMUX_LIBRARY (the library the Python host loads)."""

import importlib.machinery
import json
import os
import re
import subprocess
import sys
import tempfile
import types
import unittest
from fractions import Fraction

FRAMES, GOP = 60, 25  # three fragments
SIZE = "320x240"


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True, stdin=subprocess.DEVNULL)


def stream_of(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-select_streams", "v:0",
                          "-count_frames", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames", path],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["streams"][0]


def pictures(path):
    """(time from the first picture, MD5 of the picture) of each decoded picture, in the order
    the decoder gives them: a pts that puts a picture at another's place shows here."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode",
                          "passthrough", "-f", "framemd5", "-"],
                         check=True, capture_output=True, text=True).stdout
    base, result = None, []
    for line in out.splitlines():
        if line.startswith("#tb 0:"):
            base = Fraction(line.split(":")[1].strip())
        elif line and not line.startswith("#"):
            fields = [f.strip() for f in line.split(",")]
            result.append((int(fields[2]) * base, fields[5]))
    return [(round(float(t - result[0][0]), 3), md5) for t, md5 in result]


def audio_packets(path):
    """Size and MD5 of each audio packet, as ffmpeg copies them."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-c", "copy",
                          "-f", "framemd5", "-"], check=True, capture_output=True, text=True).stdout
    return [tuple(f.strip() for f in line.split(",")[4:6]) for line in out.splitlines()
            if line and not line.startswith("#")]


def first_times(path):
    """The first audio packet's dts after the first video packet's, in ms (the demuxer's own
    times, before any edit list's)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_entries",
                          "stream=time_base:packet=stream_index,dts", path],
                         check=True, capture_output=True, text=True).stdout
    info = json.loads(out)
    bases = [Fraction(s["time_base"]) for s in info["streams"]]
    first = {}
    for p in info["packets"]:
        first.setdefault(p["stream_index"], int(p["dts"]) * bases[p["stream_index"]])
    return round(float(first[1] - first[0]) * 1000)


def top_boxes(path):
    with open(path, "rb") as f:
        data = f.read()
    names, at = [], 0
    while at + 8 <= len(data):
        size = int.from_bytes(data[at:at + 4], "big")
        names.append(data[at + 4:at + 8].decode("latin-1"))
        if size < 8:
            break
        at += size
    return names


class Examples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        source = lambda name: os.path.join(cls.dir, name)
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=%s:rate=25" % SIZE, "-frames:v", str(FRAMES),
               "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-bf", "2",
               "-g", str(GOP), "-sc_threshold", "0", source("bframes.mp4"))
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=%s:rate=25" % SIZE, "-frames:v", str(FRAMES),
               "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-bf", "0",
               "-g", str(GOP), "-sc_threshold", "0", source("plain.mp4"))
        for name, extra in [("bframes.mkv", []), ("bframes.ts", []), ("bframes.flv", []),
                            ("bframes.h264", ["-f", "h264"])]:
            ffmpeg("-i", source("bframes.mp4"), "-c", "copy", *extra, source(name))
        ffmpeg("-i", source("plain.mp4"), "-c", "copy", "-f", "h264", source("plain.h264"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_each_example_gives_the_source_pictures_and_times(self):
        python_host = [sys.executable, os.environ["MUX_PYTHON"]]
        cases = [
            # (example, input, extra arguments, the clip it was made from)
            ([os.environ["MUX_FILE"]], "bframes.mp4", [], "bframes.mp4"),
            ([os.environ["MUX_FILE"]], "bframes.mkv", [], "bframes.mp4"),
            ([os.environ["MUX_FILE"]], "bframes.ts", [], "bframes.mp4"),
            ([os.environ["MUX_FILE"]], "bframes.flv", [], "bframes.mp4"),
            ([os.environ["MUX_H264"]], "bframes.h264", [], "bframes.mp4"),
            ([os.environ["MUX_H264"]], "plain.h264", ["25"], "plain.mp4"),
            (python_host, "plain.h264", [SIZE], "plain.mp4"),
        ]
        for program, name, extra, clip in cases:
            with self.subTest(example=os.path.basename(program[-1]), input=name):
                source = os.path.join(self.dir, clip)
                out = os.path.join(self.dir, "%s-%s.mp4" % (os.path.basename(program[-1]), name))
                run = subprocess.run(program + [os.path.join(self.dir, name), out] + extra,
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertNotIn("error", run.stderr)
                self.assertEqual(top_boxes(out),
                                 ["ftyp", "moov"] + ["moof", "mdat"] * 3 + ["mfra"])
                self.assertEqual(stream_of(out), stream_of(source))
                self.assertEqual(pictures(out), pictures(source))

    def test_sound_example_keeps_both_tracks_in_place(self):
        """mux_av: both tracks, every picture and every audio packet of the source, and the sound
        at the same distance from the picture as in the source (packet times, to the ms)."""
        for codec in ("aac", "libopus", "libmp3lame"):
            with self.subTest(codec=codec):
                source = os.path.join(self.dir, "av-%s.mp4" % codec)
                out = os.path.join(self.dir, "av-%s-out.mp4" % codec)
                ffmpeg("-f", "lavfi", "-i", "testsrc2=size=%s:rate=25" % SIZE, "-f", "lavfi",
                       "-i", "sine=frequency=440:sample_rate=48000", "-frames:v", str(FRAMES),
                       "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-bf",
                       "2", "-g", str(GOP), "-sc_threshold", "0", "-c:a", codec, "-t", "2.4",
                       source)
                run = subprocess.run([os.environ["MUX_AV"], source, out], capture_output=True,
                                     text=True)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(top_boxes(out),
                                 ["ftyp", "moov"] + ["moof", "mdat"] * 3 + ["mfra"])
                self.assertEqual(pictures(out), pictures(source))
                self.assertEqual(audio_packets(out), audio_packets(source))
                self.assertEqual(first_times(out), first_times(source))

    def test_python_host_declares_every_function_of_the_header(self):
        # ctypes takes an undeclared function as returning int, with int arguments.
        header = os.path.join(os.path.dirname(os.environ["MUX_PYTHON"]), "..", "include",
                              "fragmux.h")
        with open(header) as f:
            declared = set(re.findall(r"^FRAGMUX_API [^(]*?\b(\w+)\(", f.read(), re.M))
        loader = importlib.machinery.SourceFileLoader("mux_python", os.environ["MUX_PYTHON"])
        host = types.ModuleType(loader.name)
        loader.exec_module(host)
        self.assertEqual(set(host.SIGNATURES), declared,
                         "examples/mux_python.py must give restype and argtypes of every function"
                         " of include/fragmux.h")

    def test_usage_errors(self):
        for program in ([os.environ["MUX_FILE"]], [os.environ["MUX_H264"]], [os.environ["MUX_AV"]],
                        [sys.executable, os.environ["MUX_PYTHON"]]):
            with self.subTest(example=os.path.basename(program[-1])):
                run = subprocess.run(program, capture_output=True, text=True)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn("usage:", run.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
