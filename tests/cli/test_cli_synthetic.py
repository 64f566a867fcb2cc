"""fragmux without INPUT: the built-in test pattern, encoded with libx264."""

import os
import unittest
from fractions import Fraction

from cli_support import (TICK, CliTestCase, avcc_codec, decodes_cleanly, packets, stream_info,
                         summary_field)


class SyntheticSourceTest(CliTestCase):
    def check(self, args, frames, size, rate):
        run = self.fragmux_ok(["-o", "out.mp4"] + args)
        out = self.path("out.mp4")
        r = Fraction(rate)
        info = stream_info(out)
        self.assertEqual((info["codec_name"], info["width"], info["height"]),
                         ("h264", size[0], size[1]))
        rate_text = ("%d fps" % r.numerator if r.denominator == 1 else
                     "%.3f fps (%d/%d)" % (float(r), r.numerator, r.denominator))
        self.assertEqual(summary_field(run.stdout, "frames"),
                         "%d (%dx%d, %s)" % (frames, size[0], size[1], rate_text))
        self.assertTrue(decodes_cleanly(out))

        got = packets(out)
        self.assertEqual(len(got), frames)
        period = 1 / float(r)
        for i, p in enumerate(got):
            self.assertAlmostEqual(p[1] - got[0][1], i * period, delta=TICK + 1e-6)
        # A key frame every two seconds, and B-frames.
        interval = max(1, round(2 * float(r)))
        self.assertEqual([i for i, p in enumerate(got) if p[3]], list(range(0, frames, interval)))
        # B-frames: presentation order differs from decoding order (libx264 makes none in a
        # clip of three frames).
        pts = [p[0] for p in got]
        self.assertEqual(pts != sorted(pts), frames > 3)

        fragments = (frames + interval - 1) // interval
        self.assertEqual(summary_field(run.stdout, "fragments"), str(fragments))
        with open(out, "rb") as f:
            self.assertEqual(summary_field(run.stdout, "codec"), avcc_codec(f.read()))
        self.assertAlmostEqual(float(summary_field(run.stdout, "duration").split()[0]),
                               frames * period, delta=0.0015)
        return run

    def test_defaults(self):
        run = self.check([], 300, (1280, 720), "30")
        self.assertEqual(summary_field(run.stdout, "frames"), "300 (1280x720, 30 fps)")
        # High profile, level 3.1 for 720p30.
        self.assertEqual(summary_field(run.stdout, "codec"), "avc1.64001f")
        info = stream_info(self.path("out.mp4"))
        self.assertEqual((info["profile"], info["level"]), ("High", 31))

    def test_options(self):
        # (arguments, frames, size, rate)
        cases = [
            (["--duration", "1.5", "--size", "320x240", "--fps", "25"], 38, (320, 240), "25"),
            (["--duration", "2", "--size", "640x360", "--fps", "30000/1001"], 60, (640, 360),
             "30000/1001"),
            (["--duration", "1", "--size", "176x144", "--fps", "29.97"], 30, (176, 144),
             "2997/100"),
            (["--duration", "1", "--size", "160x90", "--fps", "60"], 60, (160, 90), "60"),
            (["--duration", "3", "--size", "16x16", "--fps", "1"], 3, (16, 16), "1"),
        ]
        for args, frames, size, rate in cases:
            with self.subTest(args=args):
                self.check(args, frames, size, rate)


if __name__ == "__main__":
    unittest.main()
