"""fragmux on inputs that are easy to get wrong, one table: variable rate, gaps, raw pulldown,
concatenated MPEG-TS, truncated files, open GOP and intra refresh, audio beside the video, a
pixel aspect ratio and a rotation. Each input is made with ffmpeg at test time; each output is
checked for its pictures, their presentation times, the notes and the exit code, and played in
Chromium."""

import os
import struct
import unittest
from fractions import Fraction

import cdp_pipe
from cli_support import (CliTestCase, decodes_cleanly, exact_times, ffmpeg, frame_hashes,
                         make_clip, probe, read_mpd, read_playlist, remux, run_fragmux)
from test_cli_player import play_segments

NOT_IDR = (r"fragmux: note: frame \d+ is a key frame but not an IDR picture \(open GOP or intra "
           r"refresh\): a fragment that starts at such a frame needs the one before it\n")


def relative(times):
    start = min(times)
    return [t - start for t in times]


def pts_of(path):
    return [t[0] for t in exact_times(path)]


# Each maker writes the input and returns (pictures expected in presentation order, exact
# presentation times expected in decoding order, counted from the first frame shown).

def make_variable_rate(c):
    path = os.path.join(c, "vfr.mkv")
    # 25 fps, then 30 fps, then 12.5 fps.
    make_clip(path, frames=75, rate="60", gop=25, bframes=2, extra=["-fps_mode", "passthrough"],
              video_filter="setpts='if(lt(N,25), N/25, if(lt(N,50), 1+(N-25)/30, "
                           "1+25/30+(N-50)/12.5))/TB'")
    return path, frame_hashes(path), relative(pts_of(path))


def make_gaps(c):
    path = os.path.join(c, "gaps.mp4")
    # Frames 20 to 24 and 60 to 61 are dropped, their time left empty.
    make_clip(path, frames=75, rate="25", gop=25, bframes=2, extra=["-fps_mode", "passthrough"],
              video_filter="select='not(between(n\\,20\\,24)+between(n\\,60\\,61))'")
    return path, frame_hashes(path), relative(pts_of(path))


# pic_timing payloads (pic_struct, clock flags, stop bit): top-bottom, top-bottom-top,
# bottom-top, bottom-top-bottom: 2, 3, 2 and 3 fields of 1001/60000 s.
PULLDOWN = [(0x32, 2), (0x51, 3), (0x42, 2), (0x61, 3)]


def make_pulldown_raw(c):
    """23.976 fps film as 3:2 pulldown in raw H.264: x264 writes a pic_timing SEI for every
    frame (pic_struct 0, a progressive frame); each is rewritten to 2 or 3 fields."""
    plain = os.path.join(c, "plain.264")
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30000/1001", "-frames:v", "48",
            "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", "24",
            "-x264-params", "pic-struct=1", "-f", "h264", plain])
    with open(plain, "rb") as f:
        data = bytearray(f.read())
    sei = b"\x00\x00\x01\x06\x01\x01\x04\x80"
    at, count = data.find(sei), 0
    while at >= 0:
        data[at + 6] = PULLDOWN[count % 4][0]
        count += 1
        at = data.find(sei, at + 1)
    if count != 48:
        raise AssertionError("x264 wrote %d pic_timing messages for 48 frames" % count)
    path = os.path.join(c, "pulldown.264")
    with open(path, "wb") as f:
        f.write(data)
    field = Fraction(1001, 60000)
    times, t = [], Fraction(0)
    for i in range(48):
        times.append(t)
        t += PULLDOWN[i % 4][1] * field
    return path, frame_hashes(plain), times


def make_concatenated_ts(c):
    """Two MPEG-TS files one after the other: the second one's timestamps start again."""
    parts = []
    for name, vf in (("a", "null"), ("b", "negate")):
        part = os.path.join(c, "part_%s.ts" % name)
        make_clip(part, frames=50, rate="25", size="160x120", gop=25, bframes=2, video_filter=vf)
        parts.append(part)
    path = os.path.join(c, "joined.ts")
    with open(path, "wb") as out:
        for part in parts:
            with open(part, "rb") as f:
                out.write(f.read())
    first, second = relative(pts_of(parts[0])), relative(pts_of(parts[1]))
    # The second part's first frame follows the first part's last one by one frame.
    follow = max(first) + Fraction(1, 25)
    return (path, frame_hashes(parts[0]) + frame_hashes(parts[1]),
            first + [t + follow for t in second])


def truncated(c, container, cut):
    whole = os.path.join(c, "whole." + container)
    make_clip(whole, frames=50, rate="25", gop=25, bframes=2,
              extra=["-movflags", "faststart"] if container == "mp4" else [])
    with open(whole, "rb") as f:
        data = f.read()
    path = os.path.join(c, "cut." + container)
    with open(path, "wb") as f:
        f.write(data[:len(data) - cut])
    # The last frame in decoding order is cut short; no other frame refers to it.
    times = pts_of(whole)
    hashes = frame_hashes(whole)
    del hashes[sorted(times).index(times[-1])]
    return path, hashes, relative(times[:-1])


def make_truncated_mp4(c):
    return truncated(c, "mp4", 100)


def make_truncated_mkv(c):
    return truncated(c, "mkv", 300)


def make_open_gop(c):
    path = os.path.join(c, "open_gop.mp4")
    make_clip(path, frames=75, rate="25", gop=25, bframes=3, extra=["-x264-params", "open-gop=1"])
    return path, frame_hashes(path), relative(pts_of(path))


def make_intra_refresh(c):
    path = os.path.join(c, "intra_refresh.mp4")
    make_clip(path, frames=75, rate="25", gop=25, bframes=0,
              extra=["-x264-params", "intra-refresh=1"])
    return path, frame_hashes(path), relative(pts_of(path))


def make_audio_and_video(c):
    video = os.path.join(c, "video.mp4")
    make_clip(video, frames=50, rate="25", gop=25, bframes=2)
    path = os.path.join(c, "audio_video.mkv")
    ffmpeg(["-f", "lavfi", "-i", "sine=duration=2", "-i", video, "-map", "0:a", "-map", "1:v",
            "-c:v", "copy", "-c:a", "aac", path])
    return path, frame_hashes(video), relative(pts_of(video))


def make_aspect_ratio(c):
    path = os.path.join(c, "sar.mp4")
    make_clip(path, frames=50, rate="25", size="176x144", gop=25, bframes=2,
              video_filter="setsar=16/15")
    return path, frame_hashes(path), relative(pts_of(path))


def make_rotation(c):
    """The track header's matrix turns the picture 90 degrees clockwise (ffprobe: -90)."""
    path = os.path.join(c, "rotated.mp4")
    make_clip(path, frames=50, rate="25", gop=25, bframes=2)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    tkhd = data.index(b"tkhd") - 4
    assert data[tkhd + 8] == 0, "version 0 track header expected"
    data[tkhd + 48:tkhd + 84] = struct.pack(">9i", 0, 0x10000, 0, -0x10000, 0, 0, 240 << 16, 0,
                                            0x40000000)
    with open(path, "wb") as f:
        f.write(data)
    return path, frame_hashes(path), relative(pts_of(path))


def make_millisecond_ticks(c):
    """Matroska counts 1/1000 s: 29.97 fps steps 33 or 34 ticks, and fragments start on both."""
    path = os.path.join(c, "ntsc.mkv")
    make_clip(path, frames=60, rate="30000/1001", gop=5, bframes=2)
    return path, frame_hashes(path), relative(pts_of(path))


def make_film_ts(c):
    """23.976 fps in 1/90000 s steps 3753 or 3754 ticks."""
    path = os.path.join(c, "film.ts")
    make_clip(path, frames=48, rate="24000/1001", size="160x120", gop=4, bframes=2)
    return path, frame_hashes(path), relative(pts_of(path))


def make_avi(c):
    """AVI gives decoding times only: B-frames are placed by their picture order."""
    source = os.path.join(c, "source.mp4")
    make_clip(source, frames=60, rate="25", gop=25, bframes=3)
    path = os.path.join(c, "bframes.avi")
    remux(source, path)
    return path, frame_hashes(source), relative(pts_of(source))


def make_trimmed(c):
    """The common cut of a phone clip: its start trimmed by an edit list, the frames before the
    cut (needed to decode the ones after it) marked for discard."""
    source = os.path.join(c, "phone.mp4")
    make_clip(source, frames=90, rate="30", gop=30, bframes=2)
    path = os.path.join(c, "cut.mov")
    ffmpeg(["-ss", "0.5", "-i", source, "-c", "copy", path])
    return path, frame_hashes(source), relative(pts_of(path))


def make_late_start(c):
    """An edit list that starts the video half a second late (an empty edit)."""
    source = os.path.join(c, "early.mp4")
    make_clip(source, frames=50, rate="25", gop=25, bframes=2)
    path = os.path.join(c, "late.mp4")
    ffmpeg(["-itsoffset", "0.5", "-i", source, "-c", "copy", path])
    return path, frame_hashes(source), relative(pts_of(source))


# (name, maker, notes on standard error as one regular expression, playlist claims independent
# segments, what Chromium shows: (width, height)). Every case exits with 0.
CASES = [
    ("variable rate", make_variable_rate, "", True, (320, 240)),
    ("gaps", make_gaps, "", True, (320, 240)),
    ("raw pulldown", make_pulldown_raw, "", True, (160, 120)),
    ("concatenated ts", make_concatenated_ts,
     r"fragmux: note: the timestamps jump by -1\.960 s at frame 50 \(a discontinuity\): the "
     r"frames from there on are moved to follow on\n", True, (160, 120)),
    ("truncated mp4", make_truncated_mp4,
     r"fragmux: note: frame 49 ends inside one of its NAL units \(the input ends inside a "
     r"frame\): it is not written\n", True, (320, 240)),
    ("truncated mkv", make_truncated_mkv, "", True, (320, 240)),
    ("open gop", make_open_gop, NOT_IDR, False, (320, 240)),
    ("intra refresh", make_intra_refresh, NOT_IDR, False, (320, 240)),
    ("audio and video", make_audio_and_video, "", True, (320, 240)),
    ("aspect ratio 16:15", make_aspect_ratio, "", True, (188, 144)),
    ("rotation 90", make_rotation, "", True, (240, 320)),
    ("29.97 fps in milliseconds", make_millisecond_ticks, "", True, (320, 240)),
    ("23.976 fps mpeg-ts", make_film_ts, "", True, (160, 120)),
    ("start trimmed by an edit list", make_trimmed,
     r"fragmux: note: the input's edit list hides its first \d+ frames \(the frames a cut needs "
     r"to decode\): they are written and shown\n", True, (320, 240)),
    ("late start by an edit list", make_late_start,
     r"fragmux: note: the input's edit list starts the video 0\.500 s late: the output starts "
     r"with its first frame at 0\n", True, (320, 240)),
    ("avi with b-frames", make_avi,
     r"fragmux: note: '[^']*bframes\.avi' \(avi\) gives no presentation times: they are rebuilt "
     r"from the picture order\n", True, (320, 240)),
]


class CasesTest(CliTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.chromium = cdp_pipe.require_chromium()

    def test_cases(self):
        for name, maker, notes, independent, shown in CASES:
            with self.subTest(case=name):
                work = os.path.join(self.clips, name.replace(" ", "_").replace(":", "_"))
                os.mkdir(work)
                source, pictures, times = maker(work)
                # The video beside sound, as it is alone: the sound's own tests are elsewhere.
                options = ["--audio", "none"] if name == "audio and video" else []
                run = self.fragmux_ok(["-o", "out.mp4", "--segments", "seg"] + options + [source],
                                      cwd=work)
                self.assertRegex(run.stderr, "^%s$" % notes)
                out = os.path.join(work, "out.mp4")
                self.assertEqual(frame_hashes(out), pictures)
                self.assertTrue(decodes_cleanly(out))
                self.assertEqual(relative(pts_of(out)), times)
                seg = os.path.join(work, "seg")
                tags = read_playlist(os.path.join(seg, "index.m3u8"))["tags"]
                self.assertEqual("#EXT-X-INDEPENDENT-SEGMENTS" in tags, independent)
                # The manifest claims SAP type 1 (an IDR picture first) only where it holds.
                sap = read_mpd(os.path.join(seg, "manifest.mpd"))["adaptation"].get("startWithSAP")
                self.assertEqual(sap, "1" if independent else None)
                self.check_kept(name, source, out)

                report = play_segments(self.chromium, seg)
                self.assertEqual(report["player"]["state"], "ended", report)
                self.assertIsNone(report["player"]["error"])
                self.assertEqual(report["decoded"], len(pictures))
                self.assertEqual(report["corrupted"], 0)
                self.assertEqual((report["width"], report["height"]), shown)
                self.assertEqual(len(report["ranges"]), 1, report["ranges"])
                self.assertAlmostEqual(report["ranges"][0][0], 0, delta=0.001)
                # The last frame shown lasts one nominal frame period.
                end = report["ranges"][0][1]
                self.assertGreater(end, max(times))
                self.assertLess(end, max(times) + Fraction(1, 10))

    def test_timestamps_that_go_back_where_the_format_allows_no_discontinuity(self):
        # Two Matroska files one after the other: FFmpeg reads on into the second, whose
        # timestamps start again.
        parts = []
        for name, vf in (("a", "null"), ("b", "negate")):
            part = self.path("part_%s.mkv" % name)
            make_clip(part, frames=50, rate="25", size="160x120", gop=25, bframes=2,
                      video_filter=vf)
            parts.append(part)
        joined = self.path("joined.mkv")
        with open(joined, "wb") as out:
            for part in parts:
                with open(part, "rb") as f:
                    out.write(f.read())
        run = run_fragmux(["-o", "out.mp4", "--segments", "seg", joined], cwd=self.work)
        self.assertEqual((run.returncode, run.stdout), (1, ""))
        self.assertEqual(run.stderr, "fragmux: '%s': the timestamps go back at frame 50, which "
                                     "its format does not allow\n" % joined)
        self.assertEqual(sorted(os.listdir(self.work)), ["joined.mkv", "part_a.mkv", "part_b.mkv"])

    def check_kept(self, name, source, out):
        """What the input states beside the pictures: only video is written, and the aspect
        ratio and rotation stay."""
        streams = probe(out, "stream=codec_type,sample_aspect_ratio:stream_side_data=rotation",
                        stream=None)["streams"]
        self.assertEqual([s["codec_type"] for s in streams], ["video"])
        if name.startswith("aspect"):
            self.assertEqual(streams[0]["sample_aspect_ratio"], "16:15")
        rotation = [d.get("rotation") for d in streams[0].get("side_data_list", [])]
        self.assertEqual(rotation, [-90] if name.startswith("rotation") else [])


if __name__ == "__main__":
    unittest.main()
