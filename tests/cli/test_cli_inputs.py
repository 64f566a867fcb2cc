"""fragmux on input files: each container, stream choice, streams that start between key frames,
and variable frame rate."""

import os
import re
import unittest
from fractions import Fraction

from cli_support import (TICK, CliTestCase, avcc_codec, decodes_cleanly, ffmpeg, frame_hashes,
                         make_clip, packets, remux, stream_info, summary_field)

# (container, frame rate, frames, GOP): every clip has B-frames; the timestamps of each
# container come in their own time base (1/1000 in mkv and flv, 1/90000 in ts, none in raw).
CONTAINERS = [
    ("mp4", "30000/1001", 60, 24),
    ("mov", "24", 48, 24),
    ("mkv", "30000/1001", 60, 30),
    ("ts", "25", 50, 25),
    ("flv", "30", 60, 30),
    ("h264", "30000/1001", 60, 24),
    ("264", "60", 90, 60),
]


def rate_text(rate):
    r = Fraction(rate)
    if r.denominator == 1:
        return "%d fps" % r.numerator
    return "%.3f fps (%d/%d)" % (float(r), r.numerator, r.denominator)


class ContainerTest(CliTestCase):
    def check_spacing(self, times, period):
        # Each sample within a tick of its place on the frame grid.
        for i, t in enumerate(times):
            self.assertAlmostEqual(t - times[0], i * period, delta=TICK + 1e-6)

    def check_output(self, out, reference, frames, rate, keys):
        """out holds the same pictures as reference, at the constant rate given."""
        period = 1 / float(Fraction(rate))
        self.assertEqual(frame_hashes(out), frame_hashes(reference))
        self.assertTrue(decodes_cleanly(out))
        got = packets(out)
        self.assertEqual(len(got), frames)
        self.check_spacing([p[1] for p in got], period)
        self.check_spacing(sorted(p[0] for p in got), period)
        self.assertEqual([i for i, p in enumerate(got) if p[3]], keys)
        self.assertTrue(any(p[0] != p[1] for p in got), "B-frame reordering lost")
        r = Fraction(rate)
        self.assertEqual(stream_info(out)["r_frame_rate"], "%d/%d" % (r.numerator, r.denominator))

    def test_each_container(self):
        for container, rate, frames, gop in CONTAINERS:
            with self.subTest(container=container, rate=rate):
                source = self.path("source.mp4")
                make_clip(source, frames=frames, rate=rate, gop=gop, bframes=3)
                clip = self.path("clip." + container)
                extra = ["-f", "h264"] if container in ("h264", "264") else []
                remux(source, clip, extra)
                out = self.path("out_%s.mp4" % container)
                run = self.fragmux_ok(["-o", out, clip])
                self.assertEqual(summary_field(run.stdout, "frames"),
                                 "%d (320x240, %s)" % (frames, rate_text(rate)))
                with open(out, "rb") as f:
                    codec = avcc_codec(f.read())
                with open(source, "rb") as f:
                    self.assertEqual(codec, avcc_codec(f.read()))
                self.assertEqual(summary_field(run.stdout, "codec"), codec)
                self.assertEqual(run.stderr, "")
                self.check_output(out, source, frames, rate, list(range(0, frames, gop)))

    def test_picks_the_h264_stream(self):
        h264 = self.path("h264.mp4")
        make_clip(h264, frames=30, gop=10)
        ffmpeg(["-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-frames:v", "10",
                "-c:v", "mpeg4", self.path("mpeg4.mp4")])
        ffmpeg(["-f", "lavfi", "-i", "sine=duration=2", self.path("audio.wav")])
        mixed = self.path("mixed.mkv")
        # Audio first, then another video codec, then H.264.
        ffmpeg(["-i", self.path("audio.wav"), "-i", self.path("mpeg4.mp4"), "-i", h264,
                "-map", "0:a", "-map", "1:v", "-map", "2:v", "-c:v", "copy", "-c:a", "aac",
                mixed])
        self.fragmux_ok(["-o", "out.mp4", mixed])
        self.check_output(self.path("out.mp4"), h264, 30, "25", [0, 10, 20])

    def test_stream_starting_between_key_frames(self):
        # The first 5 packets are dropped: the stream starts with frames whose references are
        # missing. They are skipped up to the next key frame (decoding index 25).
        source = self.path("source.mp4")
        make_clip(source, frames=75, gop=25, bframes=2)
        reference = frame_hashes(source)[25:]
        for container in ("mkv", "ts"):
            with self.subTest(container=container):
                cut = self.path("cut." + container)
                remux(source, cut, ["-bsf:v", "noise=drop=lt(n\\,5)"])
                run = self.fragmux_ok(["-o", "out.mp4", cut])
                self.assertEqual(run.stderr,
                                 "fragmux: note: skipped 20 frames before the first key frame\n")
                out = self.path("out.mp4")
                self.assertEqual(frame_hashes(out), reference)
                self.assertTrue(decodes_cleanly(out))
                self.assertEqual(summary_field(run.stdout, "frames").split()[0], "50")


class VariableRateTest(CliTestCase):
    # 45 frames at 30 fps, then 30 at 15 fps, then 15 at 60 fps.
    PTS = ("if(lt(N,45), N/30, if(lt(N,75), 1.5+(N-45)/15, 3.5+(N-75)/60))/TB")

    def test_variable_rate_input(self):
        for container in ("mkv", "mp4"):
            with self.subTest(container=container):
                clip = self.path("vfr." + container)
                make_clip(clip, frames=90, rate="60", gop=30, bframes=2,
                          video_filter="setpts='%s'" % self.PTS,
                          extra=["-fps_mode", "passthrough"])
                source = packets(clip)
                self.assertEqual(len(source), 90)
                starts = sorted(p[0] for p in source)
                steps = {round(b - a, 2) for a, b in zip(starts, starts[1:])}
                self.assertGreater(len(steps), 1, "the clip is not variable-rate")
                last = max(source, key=lambda p: p[0])
                seconds = last[0] + last[2] - starts[0]

                out = self.path("out_%s.mp4" % container)
                run = self.fragmux_ok(["-o", out, "--segments", "seg_" + container, clip])
                match = re.fullmatch(
                    r"fragmux: note: variable frame rate: written at a constant "
                    r"(\d+\.\d{3}) fps \(90 frames over (\d+\.\d{3}) s\)\n", run.stderr)
                self.assertIsNotNone(match, run.stderr)
                self.assertAlmostEqual(float(match.group(2)), seconds, delta=0.0015)
                rate = float(match.group(1))
                self.assertAlmostEqual(rate, 90 / seconds, delta=0.0006)

                # Every frame kept, in order; evenly spaced; the same duration overall.
                self.assertEqual(frame_hashes(out), frame_hashes(clip))
                got = packets(out)
                self.assertEqual(len(got), 90)
                period = seconds / 90
                pts = sorted(p[0] for p in got)
                for i, t in enumerate(pts):
                    self.assertAlmostEqual(t - pts[0], i * period, delta=TICK + 1e-6)
                self.assertAlmostEqual(float(stream_info(out)["duration"]), seconds,
                                       delta=period)
                self.assertAlmostEqual(float(summary_field(run.stdout, "duration").split()[0]),
                                       seconds, delta=period)


if __name__ == "__main__":
    unittest.main()
