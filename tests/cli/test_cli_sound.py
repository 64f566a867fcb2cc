"""fragmux with sound: the -o file with both tracks in one muxer, timed as the input.

The built-in test pattern carries a sound track when FRAGMUX_TEST_TONE is set (START[:AT:LENGTH]
in ms: an AAC tone starting START ms after the first picture, LENGTH ms left out from AT on)."""

import os
import subprocess
import unittest
from fractions import Fraction

from cli_support import FRAGMUX, CliTestCase, decodes_cleanly, probe, summary_field, top_boxes

RATE = 48000
FRAME = 1024


def run_with_tone(args, tone, cwd, stdout=subprocess.PIPE):
    env = dict(os.environ, FRAGMUX_TEST_TONE=tone)
    return subprocess.run([FRAGMUX] + list(args), cwd=cwd, env=env, stdout=stdout,
                          stderr=subprocess.PIPE, timeout=300)


def track_times(path, stream):
    """[(pts, dts)] of one track as exact fractions of a second, in decoding order."""
    data = probe(path, "stream=time_base:packet=pts,dts", stream=stream)
    base = Fraction(data["streams"][0]["time_base"])
    return [(p["pts"] * base, p["dts"] * base) for p in data["packets"]]


def tone_times(start_ms, seconds, gap=None):
    """The tone's frame times as the source hands them out (gap: (at_ms, length_ms))."""
    first = start_ms * RATE // 1000
    count = (seconds * 1000 - start_ms) * RATE // 1000 // FRAME
    times = []
    for k in range(count):
        ms = k * FRAME * 1000 // RATE
        if gap and gap[0] <= ms < gap[0] + gap[1]:
            continue
        times.append(Fraction(first + k * FRAME, RATE))
    return times


class SoundFileTest(CliTestCase):
    """-o FILE and -o -: one file, both tracks, the sound where the input has it."""

    def check_file(self, path, start_ms, seconds, gap=None):
        self.assertTrue(decodes_cleanly(path))
        streams = probe(path, "stream=codec_type,codec_name,sample_rate,channels",
                        stream=None)["streams"]
        self.assertEqual([(s["codec_type"], s["codec_name"]) for s in streams],
                         [("video", "h264"), ("audio", "aac")])
        self.assertEqual((int(streams[1]["sample_rate"]), streams[1]["channels"]), (RATE, 2))
        video = track_times(path, "v:0")
        audio = track_times(path, "a:0")
        expected = tone_times(start_ms, seconds, gap)
        # Every sound frame where the source put it, relative to the picture: the video's first
        # frame (dts 0) is the zero of both, its first picture shown two frames later.
        first_video = min(p for p, _ in video)
        self.assertLess(abs(first_video - Fraction(2, 30)), Fraction(1, 12800))
        self.assertEqual([p for p, _ in audio], expected)
        self.assertEqual([d for _, d in audio], expected)
        offset = audio[0][0] - first_video
        self.assertLess(abs(offset - (expected[0] - Fraction(2, 30))), Fraction(1, 1000))

    def test_tone_into_one_file(self):
        # (tone, gap): sound 120 ms after the picture, and with 500 ms missing at 1 s.
        for tone, gap in (("120", None), ("120:1000:500", (1000, 500))):
            for output in ("out.mp4", "-"):
                with self.subTest(tone=tone, output=output):
                    out = self.path("out.mp4")
                    if output == "-":
                        with open(out, "wb") as f:
                            run = run_with_tone(["-o", "-", "--duration", "3"], tone, self.work,
                                                stdout=f)
                        summary = run.stderr.decode()
                    else:
                        run = run_with_tone(["-o", output, "--duration", "3"], tone, self.work)
                        summary = run.stdout.decode()
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.check_file(out, 120, 3, gap)
                    self.assertEqual(summary_field(summary, "sound"),
                                     "mp4a.40.2, 48000 Hz, 2 channels, %d frames"
                                     % len(tone_times(120, 3, gap)))
                    with open(out, "rb") as f:
                        boxes = [b[0] for b in top_boxes(f.read())]
                    self.assertEqual(boxes[:2], ["ftyp", "moov"])
                    self.assertEqual(boxes[-1], "mfra")
                    os.remove(out)


if __name__ == "__main__":
    unittest.main()
