"""fragmux on input files: each container, stream choice, streams that start between key frames,
and variable frame rate, each frame shown at the input's own time."""

import os
import unittest
from fractions import Fraction

from cli_support import (CliTestCase, avcc_codec, decodes_cleanly, exact_times, ffmpeg,
                         frame_hashes, make_clip, packets, remux, run_fragmux, stream_info,
                         summary_field)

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


def relative_times(path):
    """Exact presentation times in decoding order, from the first frame shown."""
    got = [p[0] for p in exact_times(path)]
    return [t - min(got) for t in got]


class ContainerTest(CliTestCase):
    def check_output(self, out, reference, frames, rate, keys):
        """out holds the same pictures as reference, each shown at its time."""
        self.assertEqual(frame_hashes(out), frame_hashes(reference))
        self.assertTrue(decodes_cleanly(out))
        got = packets(out)
        self.assertEqual(len(got), frames)
        self.assertEqual(relative_times(out), relative_times(reference))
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
                # The clip's own timestamps (raw H.264 has none: those of the source, whose
                # rate the parser finds again).
                self.check_output(out, source if container in ("h264", "264") else clip, frames,
                                  rate, list(range(0, frames, gop)))

    def test_frame_rate_of_raw_input(self):
        # --fps sets how long each frame of raw H.264 lasts, over the stream's own timing.
        source = self.path("source.mp4")
        make_clip(source, frames=30, rate="25", gop=10, bframes=2)
        raw = self.path("clip.264")
        remux(source, raw, ["-f", "h264"])
        start = relative_times(source)
        for fps, period in (("50", Fraction(1, 50)), ("24000/1001", Fraction(1001, 24000)),
                            ("12.5", Fraction(2, 25))):
            with self.subTest(fps=fps):
                out = self.path("out.mp4")
                self.fragmux_ok(["-q", "-o", out, "--fps", fps, raw])
                self.assertEqual(frame_hashes(out), frame_hashes(source))
                self.assertEqual(relative_times(out), [t * 25 * period for t in start])
        # Other inputs have timestamps of their own.
        run = run_fragmux(["-o", "out.mp4", "--fps", "50", source], cwd=self.work)
        self.assertEqual((run.returncode, run.stdout), (2, ""))
        self.assertEqual(run.stderr, "fragmux: --fps is for raw H.264 or HEVC input, which has no "
                                     "timestamps; '%s' (mov,mp4,m4a,3gp,3g2,mj2) has its own\n"
                         % source)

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

                # Every frame kept, in order, each shown when the input shows it.
                out = self.path("out_%s.mp4" % container)
                run = self.fragmux_ok(["-o", out, "--segments", "seg_" + container, clip])
                self.assertEqual(run.stderr, "")
                self.assertEqual(frame_hashes(out), frame_hashes(clip))
                self.assertEqual(relative_times(out), relative_times(clip))


if __name__ == "__main__":
    unittest.main()
