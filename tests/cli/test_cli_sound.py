"""fragmux with sound: the -o file with both tracks in one muxer, and --segments with each
track in its own files, cut at the same times, both timed as the input.

The built-in test pattern carries a sound track when FRAGMUX_TEST_TONE is set (START[:AT:LENGTH]
in ms: an AAC tone starting START ms after the first picture, LENGTH ms left out from AT on)."""

import json
import os
import re
import shutil
import subprocess
import unittest
from fractions import Fraction

from cli_support import (FRAGMUX, SOURCE_DIR, CliTestCase, decodes_cleanly, fragment_timing,
                         joined, probe, summary_field, top_boxes)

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


def parse_lists(texts):
    """Playlists (text) and manifests ({"mpd": text}) as hls-parser and mpd-parser read them."""
    node = os.environ.get("NODE", "node")
    run = subprocess.run([node, os.path.join(SOURCE_DIR, "parse_playlists.js")],
                         input=json.dumps(texts), capture_output=True, text=True, check=True)
    return json.loads(run.stdout)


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
        # Every sound frame where the source put it, relative to the picture: the earlier
        # track's first frame is the zero of both (the video's first at dts 0, its first
        # picture shown two frames later).
        zero = min(expected[0], Fraction(0))
        expected = [t - zero for t in expected]
        first_video = min(p for p, _ in video)
        self.assertLess(abs(first_video - (Fraction(2, 30) - zero)), Fraction(1, 12800))
        self.assertEqual([p for p, _ in audio], expected)
        self.assertEqual([d for _, d in audio], expected)
        offset = audio[0][0] - first_video
        self.assertLess(abs(offset - (expected[0] + zero - Fraction(2, 30))), Fraction(1, 1000))

    def test_tone_into_one_file(self):
        # (tone, start, gap): sound 120 ms after the picture, 120 ms before it, and with
        # 500 ms missing at 1 s; into a file, standard output, and a file beside segments.
        for tone, start, gap in (("120", 120, None), ("-120", -120, None),
                                 ("120:1000:500", 120, (1000, 500))):
            for output in ("out.mp4", "-", "segments"):
                with self.subTest(tone=tone, output=output):
                    out = self.path("out.mp4")
                    if output == "-":
                        with open(out, "wb") as f:
                            run = run_with_tone(["-o", "-", "--duration", "3"], tone, self.work,
                                                stdout=f)
                        summary = run.stderr.decode()
                    else:
                        extra = ["--segments", "seg"] if output == "segments" else []
                        run = run_with_tone(["-o", "out.mp4", "--duration", "3"] + extra, tone,
                                            self.work)
                        summary = run.stdout.decode()
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.check_file(out, start, 3, gap)
                    self.assertEqual(summary_field(summary, "sound"),
                                     "mp4a.40.2, 48000 Hz, 2 channels, %d frames"
                                     % len(tone_times(start, 3, gap)))
                    with open(out, "rb") as f:
                        boxes = [b[0] for b in top_boxes(f.read())]
                    self.assertEqual(boxes[:2], ["ftyp", "moov"])
                    self.assertEqual(boxes[-1], "mfra")
                    os.remove(out)
                    if output == "segments":
                        shutil.rmtree(self.path("seg"))


class SoundSegmentsTest(CliTestCase):
    """--segments DIR: the sound in audio-init.mp4 and audio-NNNNN.m4s, cut with the video, on
    one timeline with it; index.m3u8 the multivariant playlist, manifest.mpd two
    AdaptationSets."""

    def read(self, *names):
        with open(self.path("seg", *names), "rb") as f:
            return f.read()

    def check_cuts(self, video, audio):
        """Sound segment N starts with the first sound frame at or after video segment N."""
        video_init, audio_init = self.read("init.mp4"), self.read("audio-init.mp4")
        starts = {}
        for name in video:
            start, _, _ = fragment_timing(video_init, self.read(name))
            starts[int(name[4:9])] = Fraction(start, 12800)
        previous_end = None
        for name in audio:
            start, ticks, _ = fragment_timing(audio_init, self.read(name))
            number = int(name[6:11])
            # Sound before the first picture belongs to the first segment.
            if number > 0:
                self.assertGreaterEqual(Fraction(start, RATE), starts[number], name)
            if previous_end is not None:
                # The frame before it came before the video segment's start.
                self.assertLess(previous_end - Fraction(FRAME, RATE), starts[number], name)
            previous_end = Fraction(start + ticks, RATE)

    def test_tone_segments(self):
        # (tone, gap, sound's start on the shared timeline, video's): the sound 120 ms late,
        # 120 ms early, and with 500 ms missing.
        for tone, gap, start_ms in (("120", None, 120), ("-120", None, -120),
                                    ("120:1000:500", (1000, 500), 120)):
            with self.subTest(tone=tone):
                run = run_with_tone(["--segments", "seg", "--duration", "5", "--fragment",
                                     "ms:1000"], tone, self.work)
                self.assertEqual(run.returncode, 0, run.stderr)
                files = sorted(os.listdir(self.path("seg")))
                video = [n for n in files if re.fullmatch(r"seg-\d{5}\.m4s", n)]
                audio = [n for n in files if re.fullmatch(r"audio-\d{5}\.m4s", n)]
                self.assertEqual(video, ["seg-%05d.m4s" % i for i in range(3)])
                self.assertEqual([n[6:11] for n in audio], [n[4:9] for n in video])
                self.assertEqual(sorted(set(files) - set(video) - set(audio)),
                                 ["audio-init.mp4", "audio.m3u8", "index.m3u8", "init.mp4",
                                  "manifest.mpd", "player.html", "video.m3u8"])
                self.check_cuts(video, audio)

                # The two files played together: every sound frame where the input has it,
                # relative to the picture.
                with open(self.path("video.mp4"), "wb") as f:
                    f.write(joined(self.path("seg"), ["init.mp4"] + video))
                with open(self.path("audio.mp4"), "wb") as f:
                    f.write(joined(self.path("seg"), ["audio-init.mp4"] + audio))
                self.assertTrue(decodes_cleanly(self.path("audio.mp4")))
                pictures = track_times(self.path("video.mp4"), "v:0")
                sound = [p for p, _ in track_times(self.path("audio.mp4"), "a:0")]
                expected = tone_times(start_ms, 5, gap)
                zero = min(expected[0], Fraction(0))
                self.assertEqual(sound, [t - zero for t in expected])
                first_picture = min(p for p, _ in pictures)
                self.assertLess(abs(first_picture - (Fraction(2, 30) - zero)),
                                Fraction(1, 12800))
                shutil.rmtree(self.path("seg"))

    def test_the_folder_holds_one_stream(self):
        """A later run removes the sound segments an earlier one left; -o may not be one of the
        sound's files."""
        run = run_with_tone(["--segments", "seg", "--duration", "5"], "0", self.work)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("audio-00002.m4s", os.listdir(self.path("seg")))
        run = run_with_tone(["--segments", "seg", "--duration", "3"], "0", self.work)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sorted(n for n in os.listdir(self.path("seg")) if n.endswith(".m4s")),
                         ["audio-00000.m4s", "audio-00001.m4s", "seg-00000.m4s", "seg-00001.m4s"])
        for name in ("audio-00000.m4s", "audio-init.mp4", "audio.m3u8", "video.m3u8"):
            run = run_with_tone(["--segments", "seg", "-o", "seg/" + name], "0", self.work)
            self.assertEqual(run.returncode, 2, name)
            self.assertIn("is one of the files --segments", run.stderr.decode())

    def test_lists(self):
        run = run_with_tone(["--segments", "seg", "--duration", "5", "--fragment", "ms:1000"],
                            "120", self.work)
        self.assertEqual(run.returncode, 0, run.stderr)
        texts = [self.read(n).decode() for n in ("index.m3u8", "video.m3u8", "audio.m3u8")]
        master, video, audio = parse_lists(texts + [{"mpd": self.read("manifest.mpd").decode()}])[:3]
        self.assertTrue(master["isMasterPlaylist"], master)
        variant, = master["variants"]
        self.assertEqual(variant["uri"], "video.m3u8")
        self.assertEqual(variant["codecs"], "avc1.64001f,mp4a.40.2")
        self.assertEqual(variant["resolution"], {"width": 1280, "height": 720})
        self.assertEqual(variant["frameRate"], 30)
        self.assertGreaterEqual(variant["bandwidth"], variant["averageBandwidth"])
        rendition, = variant["audio"]
        self.assertEqual((rendition["type"], rendition["uri"], rendition["channels"],
                          rendition["isDefault"], rendition["autoselect"]),
                         ("AUDIO", "audio.m3u8", "2", True, True))
        self.assertEqual([s["uri"] for s in video["segments"]],
                         ["seg-%05d.m4s" % i for i in range(3)])
        self.assertEqual([s["uri"] for s in audio["segments"]],
                         ["audio-%05d.m4s" % i for i in range(3)])
        self.assertEqual(audio["segments"][0]["map"]["uri"], "audio-init.mp4")
        # The durations tile the sound from its first frame to the end of its last.
        total = sum(s["duration"] for s in audio["segments"])
        self.assertAlmostEqual(total, len(tone_times(120, 5)) * FRAME / RATE, places=5)
        # The average rate: every segment byte of both tracks over the run.
        sizes = sum(os.path.getsize(self.path("seg", n)) for n in os.listdir(self.path("seg"))
                    if n.endswith(".m4s"))
        self.assertAlmostEqual(variant["averageBandwidth"], sizes * 8 / 5, delta=sizes * 8 / 500)

        mpd = parse_lists([{"mpd": self.read("manifest.mpd").decode()}])[0]
        groups = mpd["mediaGroups"]["AUDIO"]
        (sound_set,) = [r for group in groups.values() for r in group.values()]
        sound_list = sound_set["playlists"][0]
        self.assertEqual(sound_list["attributes"]["CODECS"], "mp4a.40.2")
        self.assertEqual([s["uri"] for s in sound_list["segments"]],
                         ["audio-%05d.m4s" % i for i in range(3)])
        video_list = mpd["playlists"][0]
        self.assertEqual(video_list["attributes"]["CODECS"], "avc1.64001f")
        # Both on one timeline: the sound's first segment starts 120 ms in, the video's at 0.
        self.assertAlmostEqual(sound_list["segments"][0]["presentationTime"], 0.12, places=6)
        self.assertAlmostEqual(video_list["segments"][0]["presentationTime"], 0, places=6)


class SoundFromFilesTest(CliTestCase):
    """Clips made by ffmpeg with the sound 120 ms after the picture (MPEG-TS, where the
    timestamps say so without an edit list): the sound's offset from the picture in the -o file
    and in the --segments track files is the input's within 1 ms, the sound decodes to the
    input's."""

    def test_late_sound_keeps_its_offset(self):
        clip = os.path.join(self.clips, "late.ts")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=320x240:rate=30", "-itsoffset", "0.12", "-f", "lavfi",
                        "-i", "sine=f=440:sample_rate=48000", "-t", "4", "-c:v", "libx264",
                        "-bf", "2", "-g", "30", "-c:a", "aac", clip], check=True)

        def offset(path_video, path_audio):
            return (min(p for p, _ in track_times(path_audio, "a:0")) -
                    min(p for p, _ in track_times(path_video, "v:0")))

        def sound_hashes(path):
            # Decoded: the input's frames are ADTS, the output's raw.
            out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0",
                                  "-f", "framemd5", "-"], check=True,
                                 capture_output=True, text=True).stdout
            return [line.rsplit(",", 1)[1].strip() for line in out.splitlines()
                    if line and not line.startswith("#")]

        expected = offset(clip, clip)
        run = run_with_tone(["-q", "-o", "out.mp4", "--segments", "seg", clip], "", self.work)
        self.assertEqual(run.returncode, 0, run.stderr)
        files = sorted(os.listdir(self.path("seg")))
        with open(self.path("video.mp4"), "wb") as f:
            f.write(joined(self.path("seg"),
                           ["init.mp4"] + [n for n in files if n.startswith("seg-")]))
        with open(self.path("audio.mp4"), "wb") as f:
            f.write(joined(self.path("seg"), ["audio-init.mp4"] +
                           [n for n in files if re.fullmatch(r"audio-\d{5}\.m4s", n)]))
        for name, (video, audio) in (("-o", ("out.mp4", "out.mp4")),
                                     ("--segments", ("video.mp4", "audio.mp4"))):
            with self.subTest(output=name):
                got = offset(self.path(video), self.path(audio))
                self.assertLess(abs(got - expected), Fraction(1, 1000),
                                (float(got), float(expected)))
                self.assertEqual(sound_hashes(self.path(audio)), sound_hashes(clip))


if __name__ == "__main__":
    unittest.main()
