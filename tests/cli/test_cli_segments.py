"""--segments: the files, the HLS playlist and its durations, and the fragment rules."""

import math
import os
import unittest

from cli_support import (TICK, CliTestCase, avcc_codec, decodes_cleanly, frame_hashes, iso_duration, joined,
                         make_clip, packets, read_mpd, read_playlist, segment_files, stream_info,
                         top_boxes)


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
                              "are what low-latency HLS parts are for, which fragmux does not "
                              "write)\n" % (short[0], counts[short[0]] * 40))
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
