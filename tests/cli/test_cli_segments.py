"""--segments: the files, the HLS playlist and its durations, and the fragment rules."""

import math
import os
import shutil
import unittest

from cli_support import (TICK, CliTestCase, avcc_codec, decodes_cleanly, frame_hashes, iso_duration, joined,
                         make_clip, packets, read_mpd, read_playlist, run_fragmux, segment_files,
                         stream_info, summary_field, top_boxes)


class SegmentsTest(CliTestCase):
    def media_of(self, directory, names):
        """init.mp4 followed by the named segments, as one file a reader can open."""
        path = self.path("joined-%d.mp4" % len(os.listdir(self.work)))
        with open(path, "wb") as f:
            f.write(joined(directory, ["init.mp4"] + names))
        return path

    def test_files_playlist_and_durations(self):
        # Key frames every 2 s of 6.2 s: three segments of 2 s and one of 0.2 s.
        self.fragmux_ok(["-o", "out.mp4", "--segments", "seg", "--duration", "6.2",
                         "--size", "320x240", "--fps", "25"])
        seg = self.path("seg")
        names = segment_files(seg)
        self.assertEqual(names, ["seg-00000.m4s", "seg-00001.m4s", "seg-00002.m4s",
                                 "seg-00003.m4s"])
        self.assertEqual(sorted(os.listdir(seg)),
                         sorted(["index.m3u8", "init.mp4", "manifest.mpd", "player.html"] + names))

        # Box structure: the init segment, then one moof and mdat per segment; the file is the
        # same stream followed by its mfra index.
        with open(self.path("seg", "init.mp4"), "rb") as f:
            self.assertEqual([b[0] for b in top_boxes(f.read())], ["ftyp", "moov"])
        for name in names:
            with open(os.path.join(seg, name), "rb") as f:
                self.assertEqual([b[0] for b in top_boxes(f.read())], ["moof", "mdat"])
        with open(self.path("out.mp4"), "rb") as f:
            whole = f.read()
        stream = joined(seg, ["init.mp4"] + names)
        self.assertTrue(whole.startswith(stream))
        self.assertEqual([b[0] for b in top_boxes(whole[len(stream):])], ["mfra"])

        playlist = read_playlist(self.path("seg", "index.m3u8"))
        lines = playlist["lines"]
        self.assertEqual(lines[0], "#EXTM3U")
        self.assertEqual(lines[-1], "#EXT-X-ENDLIST")
        tags = playlist["tags"]
        self.assertEqual(tags["#EXT-X-VERSION"], "7")
        self.assertEqual(tags["#EXT-X-MAP"], 'URI="init.mp4"')
        self.assertEqual(tags["#EXT-X-PLAYLIST-TYPE"], "VOD")
        self.assertIn("#EXT-X-INDEPENDENT-SEGMENTS", tags)
        self.assertEqual([s[0] for s in playlist["segments"]], names)

        # Each EXTINF is its segment's duration as a reader measures it; they add up to the
        # stream's duration, and the target duration covers the longest.
        durations = [s[1] for s in playlist["segments"]]
        for (name, duration) in playlist["segments"]:
            samples = packets(self.media_of(seg, [name]))
            measured = samples[-1][1] + samples[-1][2] - samples[0][1]
            self.assertAlmostEqual(duration, measured, delta=1e-6, msg=name)
        for expected, duration in zip([2.0, 2.0, 2.0, 0.2], durations):
            self.assertAlmostEqual(duration, expected, delta=TICK)
        whole_duration = float(stream_info(self.path("out.mp4"))["duration"])
        self.assertAlmostEqual(sum(durations), whole_duration, delta=1e-6 * len(durations))
        self.assertAlmostEqual(sum(durations),
                               float(stream_info(self.media_of(seg, names))["duration"]),
                               delta=1e-6 * len(durations))
        # No duration, rounded to the nearest second, exceeds the target duration.
        target = int(tags["#EXT-X-TARGETDURATION"])
        self.assertEqual(target, math.floor(max(durations) + 0.5))
        self.assertEqual(stream_info(self.media_of(seg, names))["nb_read_packets"], "155")

        # The DASH manifest: static, over the same files, a timeline of the same durations.
        mpd = read_mpd(self.path("seg", "manifest.mpd"))
        self.assertEqual(mpd["mpd"]["type"], "static")
        self.assertEqual(mpd["template"]["initialization"], "init.mp4")
        self.assertEqual(mpd["template"]["media"], "seg-$Number%05d$.m4s")
        scale = mpd["timescale"]
        self.assertEqual([n for n, _, _ in mpd["segments"]], list(range(len(names))))
        for (number, t, d), (name, duration) in zip(mpd["segments"], playlist["segments"]):
            self.assertEqual(name, "seg-%05d.m4s" % number)
            self.assertAlmostEqual(d / scale, duration, delta=1e-6)
            samples = packets(self.media_of(seg, [name]))
            self.assertAlmostEqual(t / scale, samples[0][1], delta=1e-6, msg=name)
        self.assertAlmostEqual(iso_duration(mpd["mpd"]["mediaPresentationDuration"]),
                               sum(durations), delta=0.001)
        with open(self.path("seg", "init.mp4"), "rb") as f:
            self.assertEqual(mpd["representation"]["codecs"], avcc_codec(f.read()))

    def test_rerun_replaces_segments_and_keeps_other_files(self):
        os.mkdir(self.path("seg"))
        with open(self.path("seg", "notes.txt"), "w") as f:
            f.write("mine")
        for duration, count in (("4", 2), ("2", 1)):
            self.fragmux_ok(["--segments", "seg", "--duration", duration, "--size", "64x48",
                             "--fps", "25"])
            playlist = read_playlist(self.path("seg", "index.m3u8"))
            self.assertEqual(len(playlist["segments"]), count)
        with open(self.path("seg", "notes.txt")) as f:
            self.assertEqual(f.read(), "mine")
        self.assertFalse([n for n in os.listdir(self.path("seg")) if n.startswith(".")])


def two_sizes(directory, container):
    """Two streams of different picture sizes joined end to end, as a camera that changes
    resolution gives them (raw H.264 or MPEG-TS); returns (path, [pictures of each part])."""
    parts, pictures = [], []
    for i, size in enumerate(("640x360", "320x240")):
        part = os.path.join(directory, "part%d.%s" % (i, container))
        make_clip(part, frames=50, rate="25", size=size, gop=25, bframes=2)
        parts.append(part)
        pictures.append(frame_hashes(part))
    path = os.path.join(directory, "joined." + container)
    with open(path, "wb") as out:
        for part in parts:
            with open(part, "rb") as f:
                out.write(f.read())
    return path, pictures


class NewParameterSetsTest(CliTestCase):
    def test_a_new_init_segment_where_the_picture_size_changes(self):
        # (container, the notes beside the ones for the new parameter sets)
        cases = [
            ("h264", ""),
            ("ts", "fragmux: note: the timestamps jump by -1.960 s at frame 50 (a "
                   "discontinuity): the frames from there on are moved to follow on\n"),
        ]
        new = "fragmux: note: frame 50 brings new parameter sets (320x240, avc1.64000d): "
        for container, notes in cases:
            with self.subTest(container=container):
                source, pictures = two_sizes(self.work, container)
                run = self.fragmux_ok(["-o", "out.mp4", "--segments", "seg", source])
                self.assertEqual(run.stderr,
                                 notes + new + "an MP4 file states one picture size, so 'out.mp4' "
                                 "goes on under the first (players may show the rest wrongly); "
                                 "--segments starts a new init segment there\n" + new +
                                 "the segments from seg-00002.m4s on are under a new init "
                                 "segment, init-1.mp4\n")
                self.assertIn("new init   seg/init-1.mp4 (320x240, from seg-00002.m4s)\n",
                              run.stdout)
                seg = self.path("seg")
                playlist = read_playlist(os.path.join(seg, "index.m3u8"))
                lines = playlist["lines"]
                at = lines.index("seg-00001.m4s")
                self.assertEqual(lines[at + 1:at + 3],
                                 ["#EXT-X-DISCONTINUITY", '#EXT-X-MAP:URI="init-1.mp4"'])
                self.assertEqual(lines.count("#EXT-X-DISCONTINUITY"), 1)
                # Each init segment with its own segments: the pictures of its part, its size.
                for init, names, size, part in (
                        ("init.mp4", ["seg-00000.m4s", "seg-00001.m4s"], (640, 360), 0),
                        ("init-1.mp4", ["seg-00002.m4s", "seg-00003.m4s"], (320, 240), 1)):
                    media = self.path("period-%d.mp4" % part)
                    with open(media, "wb") as f:
                        f.write(joined(seg, [init] + names))
                    info = stream_info(media)
                    self.assertEqual((info["width"], info["height"]), size)
                    self.assertEqual(frame_hashes(media), pictures[part])
                    self.assertTrue(decodes_cleanly(media))
                # The manifest: one Period per init segment, the second where the first ends.
                import xml.etree.ElementTree as ET
                ns = {"d": "urn:mpeg:dash:schema:mpd:2011"}
                root = ET.parse(os.path.join(seg, "manifest.mpd")).getroot()
                periods = root.findall("d:Period", ns)
                self.assertEqual([p.get("start") for p in periods], ["PT0S", "PT2.000S"])
                templates = [p.find("d:AdaptationSet/d:Representation/d:SegmentTemplate", ns)
                             for p in periods]
                self.assertEqual([(t.get("initialization"), t.get("startNumber"))
                                  for t in templates], [("init.mp4", "0"), ("init-1.mp4", "2")])
                self.assertEqual(iso_duration(root.get("mediaPresentationDuration")), 4.0)
                # The -o file keeps every frame, under the first sample entry.
                self.assertEqual(len(frame_hashes(self.path("out.mp4"))), 100)
                # A later run of one size into the folder leaves no init segment of this one,
                # and -o may not take one of the names.
                run = run_fragmux(["-o", "seg/init-2.mp4", "--segments", "seg", source],
                                  cwd=self.work)
                self.assertEqual((run.returncode, run.stderr), (2, "fragmux: -o 'seg/init-2.mp4' "
                                 "is one of the files --segments 'seg' writes\n"))
                self.fragmux_ok(["--segments", "seg", os.path.join(self.work, "part0." +
                                                                    container)])
                self.assertNotIn("init-1.mp4", os.listdir(seg))
                shutil.rmtree(seg)
                # Without segments the change cuts no fragment: 40, 40 and 20 frames.
                run = self.fragmux_ok(["-o", "only.mp4", "--fragment", "frames:40", source])
                self.assertEqual(summary_field(run.stdout, "fragments"), "3")
                os.remove(self.path("only.mp4"))
                os.remove(self.path("out.mp4"))


class FragmentRuleTest(CliTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # 100 frames at 25 fps, a key frame each second.
        cls.clip = os.path.join(cls.clips, "clip.mp4")
        make_clip(cls.clip, frames=100, rate="25", gop=25, bframes=2)

    def test_rules(self):
        # (rule, frames in each segment)
        cases = [
            (None, [25, 25, 25, 25]),
            ("keyframe", [25, 25, 25, 25]),
            ("frames:1", [1] * 100),
            ("frames:10", [10] * 10),
            ("frames:30", [30, 30, 30, 10]),
            ("frames:100", [100]),
            ("frames:500", [100]),
            ("ms:1", [25, 25, 25, 25]),
            ("ms:999", [25, 25, 25, 25]),
            ("ms:1000", [25, 25, 25, 25]),
            ("ms:1001", [50, 50]),
            ("ms:1500", [50, 50]),
            ("ms:3000", [75, 25]),
            ("ms:60000", [100]),
        ]
        reference = frame_hashes(self.clip)
        for rule, counts in cases:
            with self.subTest(rule=rule):
                directory = "seg-%s" % (rule or "default").replace(":", "-")
                args = ["--segments", directory, self.clip]
                if rule:
                    args += ["--fragment", rule]
                run = self.fragmux_ok(args)
                seg = self.path(directory)
                playlist = read_playlist(os.path.join(seg, "index.m3u8"))
                names = [s[0] for s in playlist["segments"]]
                self.assertEqual(names, segment_files(seg))
                got, starts_key = [], []
                for name, duration in playlist["segments"]:
                    media = os.path.join(self.work, "one.mp4")
                    with open(media, "wb") as f:
                        f.write(joined(seg, ["init.mp4", name]))
                    samples = packets(media)
                    got.append(len(samples))
                    starts_key.append(samples[0][3])
                    self.assertAlmostEqual(duration, len(samples) / 25, delta=TICK)
                self.assertEqual(got, counts)
                independent = "#EXT-X-INDEPENDENT-SEGMENTS" in playlist["tags"]
                self.assertEqual(independent, all(starts_key))
                sap = read_mpd(os.path.join(seg, "manifest.mpd"))["adaptation"].get("startWithSAP")
                self.assertEqual(sap, "1" if all(starts_key) else None)
                # Notes for HLS players: the first segment (but the last) under 100 ms, and the
                # segments that start between key frames, the first named.
                notes = ""
                short = [i for i, n in enumerate(counts[:-1]) if n / 25 < 0.1]
                if short:
                    notes += ("fragmux: note: seg-%05d.m4s lasts %d ms: HLS players handle "
                              "segments under 100 ms badly (hls.js takes them for overlaps and "
                              "stalls); use a --fragment rule of 100 ms or more (pieces this small "
                              "are what low-latency HLS parts are for: --live --serve with "
                              "--part)\n" % (short[0], counts[short[0]] * 40))
                between = [i for i, key in enumerate(starts_key) if not key]
                if between:
                    notes += "fragmux: note: %s between key frames: HLS players need each " \
                             "segment to start with a key frame (--fragment keyframe or ms:N " \
                             "cut there)\n" % (
                                 "seg-%05d.m4s starts" % between[0] if len(between) == 1 else
                                 "%d segments start (the first seg-%05d.m4s)" % (len(between),
                                                                                between[0]))
                self.assertEqual(run.stderr, notes)
                if rule is None or not rule.startswith("frames"):
                    self.assertTrue(all(starts_key))
                media = os.path.join(self.work, "all.mp4")
                with open(media, "wb") as f:
                    f.write(joined(seg, ["init.mp4"] + names))
                self.assertEqual(frame_hashes(media), reference)
                self.assertTrue(decodes_cleanly(media))


if __name__ == "__main__":
    unittest.main()
