"""HEVC and AV1 inputs: every container the tool reads them from, each frame written as it was
read (times, key flags, sizes, pictures), the codecs string from the configuration record, and
the output read back by ffprobe, GStreamer and mp4box.js. Other video codecs are refused."""

import json
import os
import re
import subprocess
from fractions import Fraction

from cli_support import (SOURCE_DIR, CliTestCase, child_box, exact_times, ffmpeg, frame_hashes,
                         joined, make_av1, make_hevc, probe, read_mpd, run_fragmux,
                         segment_files, summary_field)

FRAMES = 60
GOP = 25


# (codec, container, extra remux arguments, whose frame sizes the output's equal): the clip's,
# or the MP4 source's for IVF, whose temporal delimiters the muxer drops; none for Annex B
# (MPEG-TS, raw), whose frames are written length-prefixed with their parameter sets.
CASES = [
    ("hevc", "mp4", [], "clip"),
    ("hevc", "mkv", [], "clip"),
    ("hevc", "ts", [], None),
    ("hevc", "hevc", ["-f", "hevc"], None),
    ("hevc", "h265", ["-f", "hevc"], None),
    ("av1", "mp4", [], "clip"),
    ("av1", "mkv", [], "clip"),
    ("av1", "ivf", [], "source"),
]


def relative(times):
    """Presentation times in decoding order, from the first frame shown."""
    start = min(t for t, _ in times)
    return [p - start for p, _ in times]


def packet_rows(path):
    """(size, key) of each packet in decoding order, as ffprobe reads them."""
    return [(int(p["size"]), "K" in p["flags"])
            for p in probe(path, "packet=size,flags")["packets"]]


def hvc1_string(hvcc):
    """The codecs string from an hvcC record's general profile, tier and level."""
    space = "" if hvcc[1] >> 6 == 0 else "ABC"[(hvcc[1] >> 6) - 1]
    flags = int.from_bytes(hvcc[2:6], "big")
    reversed_flags = int(format(flags, "032b")[::-1], 2)
    constraints = list(hvcc[6:12])
    while constraints and constraints[-1] == 0:
        constraints.pop()
    return "hvc1.%s%d.%X.%s%d%s" % (space, hvcc[1] & 0x1f, reversed_flags,
                                    "H" if hvcc[1] & 0x20 else "L", hvcc[12],
                                    "".join(".%X" % b for b in constraints))


def av01_string(av1c):
    """The codecs string from an av1C record (its 4:2:0, unstated colour as the clips have)."""
    profile, level, tier = av1c[1] >> 5, av1c[1] & 0x1f, av1c[2] >> 7
    high, twelve = av1c[2] & 0x40, av1c[2] & 0x20
    depth = 12 if profile == 2 and high and twelve else 10 if high else 8
    return "av01.%d.%02d%s.%02d" % (profile, level, "H" if tier else "M", depth)


def sample_entry(init):
    """(type, configuration record) of the init segment's video sample entry."""
    stsd = child_box(init, ["moov", "trak", "mdia", "minf", "stbl", "stsd"])
    entry = stsd[8:]
    kind = entry[4:8].decode("latin-1")
    size = int.from_bytes(entry[:4], "big")
    # A visual sample entry has 78 bytes of its own after its header.
    record = child_box(entry[8 + 78:size], [{"hvc1": "hvcC", "av01": "av1C"}.get(kind, "?")])
    return kind, record


def mp4box_read(paths):
    node = os.environ.get("NODE", "node")
    if not os.environ.get("NODE_PATH"):
        raise RuntimeError("set NODE_PATH to the e2e suite's node_modules (CTest does)")
    run = subprocess.run([node, os.path.join(SOURCE_DIR, "read_mp4.js")] + list(paths),
                         capture_output=True, text=True, check=True, timeout=120)
    return json.loads(run.stdout)


CHAIN = re.compile(r"last-message = chain .*\(fakesink0:sink\) \((\d+) bytes, dts: [^,]*, "
                   r"pts: (\d+):(\d\d):(\d\d)\.(\d{9}),")


def gstreamer_pictures(path):
    """Presentation times (ns, from the first) of each picture GStreamer decodes, and the lines
    of errors and warnings."""
    run = subprocess.run(["gst-launch-1.0", "-v", "filesrc", "location=" + path, "!", "qtdemux",
                          "!", "decodebin", "!", "fakesink", "silent=false", "sync=false"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         errors="replace", timeout=300)
    times = sorted((int(h) * 3600 + int(m) * 60 + int(s)) * 10**9 + int(ns)
                   for _, h, m, s, ns in CHAIN.findall(run.stdout))
    problems = [line for line in run.stdout.splitlines()
                if line.startswith(("ERROR:", "WARNING:"))]
    if run.returncode != 0:
        problems.append("exit status %d" % run.returncode)
    return [t - times[0] for t in times] if times else [], problems


class CodecInputTest(CliTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sources = {"hevc": os.path.join(cls.clips, "hevc.mp4"),
                       "av1": os.path.join(cls.clips, "av1.mp4")}
        make_hevc(cls.sources["hevc"])
        make_av1(cls.sources["av1"])

    def test_each_container(self):
        outs = []
        for codec, container, extra, sizes in CASES:
            with self.subTest(codec=codec, container=container):
                source = self.sources[codec]
                clip = self.path("clip_%s.%s" % (codec, container))
                ffmpeg(["-i", source, "-map", "0:v", "-c", "copy"] + extra + [clip])
                out = self.path("out_%s_%s.mp4" % (codec, container))
                seg = self.path("seg_%s_%s" % (codec, container))
                run = self.fragmux_ok(["-o", out, "--segments", seg, clip])
                self.assertEqual(run.stderr, "" if codec == "av1" else
                                 "fragmux: note: the video is HEVC (hvc1.1.6.L60.90): a browser"
                                 " without an HEVC decoder does not play it (Chromium on Linux"
                                 " has none)\n")
                self.assertEqual(summary_field(run.stdout, "frames"),
                                 "%d (320x240, 25 fps)" % FRAMES)

                # Each frame as read: times (raw HEVC has none: those of the source, which the
                # picture order gives again), key flags, bytes, pictures.
                reference = clip if container not in ("hevc", "h265") else source
                self.assertEqual(relative(exact_times(out)), relative(exact_times(reference)))
                rows = packet_rows(out)
                if sizes:
                    self.assertEqual(rows, packet_rows(clip if sizes == "clip" else source))
                self.assertEqual([i for i, (_, key) in enumerate(rows) if key],
                                 list(range(0, FRAMES, GOP)))
                self.assertEqual(frame_hashes(out), frame_hashes(source))
                with open(os.path.join(seg, "init.mp4"), "rb") as f:
                    init = f.read()
                segments = segment_files(seg)
                self.assertEqual(len(segments), 3)
                whole = self.path("joined_%s_%s.mp4" % (codec, container))
                with open(whole, "wb") as f:
                    f.write(init + joined(seg, segments))
                self.assertEqual(frame_hashes(whole), frame_hashes(source))

                # The codecs string is the configuration record's, everywhere it is stated.
                kind, record = sample_entry(init)
                self.assertEqual(kind, {"hevc": "hvc1", "av1": "av01"}[codec])
                string = hvc1_string(record) if codec == "hevc" else av01_string(record)
                self.assertEqual(summary_field(run.stdout, "codec"), string)
                self.assertEqual(read_mpd(os.path.join(seg, "manifest.mpd"))
                                 ["representation"]["codecs"], string)
                self.assertEqual(probe(out, "stream=codec_name")["streams"][0]["codec_name"],
                                 codec)

                # GStreamer decodes every picture, each at its time.
                pictures, problems = gstreamer_pictures(out)
                self.assertEqual(problems, [])
                times = sorted(relative(exact_times(reference)))
                self.assertEqual(pictures, [int(t * 10**9) for t in times])
                outs.append((codec, container, out, string, reference))

        # mp4box.js reads the sample entry, the codecs string, each sample's presentation time,
        # size and sync flag as written.
        read = mp4box_read([out for _, _, out, _, _ in outs])
        for (codec, container, out, string, reference), got in zip(outs, read):
            with self.subTest(reader="mp4box.js", codec=codec, container=container):
                self.assertNotIn("error", got)
                self.assertEqual(got["codec"].lower(), string.lower())
                scale = Fraction(1, got["timescale"])
                times = [(cts * scale, dts * scale) for dts, cts, _, _ in got["samples"]]
                self.assertEqual(got["entry"], {"hevc": "hvc1", "av1": "av01"}[codec])
                self.assertEqual(relative(times), relative(exact_times(reference)))
                self.assertEqual([(size, sync) for _, _, size, sync in got["samples"]],
                                 packet_rows(out))

    def test_frame_rate_of_raw_hevc(self):
        # --fps sets how long each frame of raw HEVC lasts, as for raw H.264.
        raw = self.path("clip.hevc")
        ffmpeg(["-i", self.sources["hevc"], "-c", "copy", "-f", "hevc", raw])
        self.fragmux_ok(["-q", "-o", "out.mp4", "--fps", "50", raw])
        self.assertEqual(relative(exact_times(self.path("out.mp4"))),
                         [t / 2 for t in relative(exact_times(self.sources["hevc"]))])
        self.assertEqual(frame_hashes(self.path("out.mp4")), frame_hashes(self.sources["hevc"]))

    def test_live_mpeg_ts(self):
        # HEVC in MPEG-TS from standard input: the PES packets as sent, unparsed, their key
        # frames and parameter sets found from HEVC's NAL unit headers. A stream that changes
        # its picture size at an IDR picture goes on under a new init segment.
        small = self.path("small.mp4")
        make_hevc(small, size="160x120")
        ts = []
        for name, mp4 in (("a.ts", self.sources["hevc"]), ("b.ts", small)):
            ts.append(self.path(name))
            ffmpeg(["-i", mp4, "-c", "copy", "-f", "mpegts", ts[-1]])
        with open(self.path("joined.ts"), "wb") as f:
            f.write(joined(self.work, ["a.ts", "b.ts"]))
        seg = self.path("live")
        with open(self.path("joined.ts"), "rb") as stdin:
            run = subprocess.run([os.environ["FRAGMUX"], "--live", "--fragment", "keyframe",
                                  "--segments", seg, "-"], stdin=stdin, capture_output=True,
                                 text=True, timeout=300, cwd=self.work)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("frame %d brings new parameter sets (160x120, hvc1.1.6.L30.90)" % FRAMES,
                      run.stderr)
        with open(os.path.join(seg, "index.m3u8")) as f:
            self.assertIn('#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI="init-1.mp4"\n', f.read())
        segments = segment_files(seg)
        self.assertEqual(len(segments), 6)
        for init, names, source in (("init.mp4", segments[:3], self.sources["hevc"]),
                                    ("init-1.mp4", segments[3:], small)):
            whole = self.path("whole_" + init)
            with open(whole, "wb") as f:
                f.write(joined(seg, [init] + names))
            with self.subTest(init=init):
                self.assertEqual(frame_hashes(whole), frame_hashes(source))
                self.assertEqual(relative(exact_times(whole)), relative(exact_times(source)))
                self.assertEqual([i for i, (_, key) in enumerate(packet_rows(whole)) if key],
                                 list(range(0, FRAMES, GOP)))

    def test_other_codecs_refused(self):
        vp9 = self.path("vp9.webm")
        ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-frames:v", "5",
                "-c:v", "libvpx-vp9", "-deadline", "realtime", vp9])
        run = run_fragmux(["-o", "out.mp4", vp9], cwd=self.work)
        self.assertEqual((run.returncode, run.stdout), (1, ""))
        self.assertEqual(run.stderr, "fragmux: '%s' has no H.264, HEVC or AV1 video stream (its"
                                     " video stream 0 is vp9)\n" % vp9)
        self.assertFalse(os.path.exists(self.path("out.mp4")))


if __name__ == "__main__":
    import unittest
    unittest.main()
