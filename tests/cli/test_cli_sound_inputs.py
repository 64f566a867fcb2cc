"""fragmux with the sound of real inputs: each codec copied or turned into AAC, timed by its
sample counts, from files and from live servers on the loopback.

Each case is a small clip made by ffmpeg here. Copied sound decodes to the input's own frames;
sound turned into AAC keeps its start and length within one AAC frame; every packet follows the
one before by its sample count, except where the input has a gap; the sound's distance from the
picture is the input's."""

import os
import signal
import subprocess
import time
import unittest
from fractions import Fraction

import feed_servers
from cli_support import CliTestCase, ffmpeg, probe, run_fragmux

PICTURE = ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25"]
H264 = ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "25"]
AAC_FRAME = 1024


def tone(rate, extra=""):
    return ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=%d%s" % (rate, extra)]


def clip_args(picture=True, rate=48000, sound=("-c:a", "aac"), seconds=2, extra=()):
    args = (PICTURE if picture else []) + tone(rate) + ["-t", str(seconds)]
    if picture:
        args += H264
    return args + list(sound) + list(extra)


# (name, file, ffmpeg's arguments, how the sound goes: "copy" or "aac", the output's codec,
#  samples per frame)
CASES = [
    ("aac in mp4", "aac.mp4", clip_args(rate=44100), "copy", "aac", 1024),
    ("adts in mpeg-ts", "adts.ts", clip_args(rate=44100), "copy", "aac", 1024),
    ("opus in mkv", "opus.mkv", clip_args(sound=("-c:a", "libopus")), "copy", "opus", 960),
    ("opus in webm, sound alone", "opus.webm",
     clip_args(picture=False, sound=("-c:a", "libopus")), "copy", "opus", 960),
    ("mp3 in flv", "mp3.flv", clip_args(rate=44100, sound=("-c:a", "libmp3lame")), "copy", "mp3",
     1152),
    ("flac in mkv", "flac.mkv", clip_args(sound=("-c:a", "flac")), "copy", "flac", 4608),
    ("a-law in mkv", "alaw.mkv", clip_args(rate=8000, sound=("-c:a", "pcm_alaw")), "aac", "aac",
     1024),
    ("mu-law in mkv", "mulaw.mkv", clip_args(rate=8000, sound=("-c:a", "pcm_mulaw")), "aac", "aac",
     1024),
    ("pcm in mov", "pcm.mov", clip_args(sound=("-c:a", "pcm_s16le")), "aac", "aac", 1024),
    ("ac-3 in mpeg-ts", "ac3.ts", clip_args(sound=("-c:a", "ac3")), "aac", "aac", 1024),
    ("mp2 in mpeg-ts", "mp2.ts", clip_args(sound=("-c:a", "mp2")), "aac", "aac", 1024),
    ("vorbis in mkv", "vorbis.mkv", clip_args(sound=("-c:a", "libvorbis")), "aac", "aac", 1024),
    ("aac alone in m4a", "alone.m4a", clip_args(picture=False), "copy", "aac", 1024),
]


def first_time(path, stream):
    """The first presentation time of one stream, as an exact fraction of a second."""
    data = probe(path, "stream=time_base:packet=pts", stream=stream)
    base = Fraction(data["streams"][0]["time_base"])
    return min(p["pts"] for p in data["packets"] if "pts" in p) * base


def sound_steps(path):
    """The sound's dts steps from packet to packet, in samples."""
    data = probe(path, "stream=sample_rate,time_base:packet=dts", stream="a:0")
    base = Fraction(data["streams"][0]["time_base"]) * int(data["streams"][0]["sample_rate"])
    dts = [p["dts"] * base for p in data["packets"]]
    return [b - a for a, b in zip(dts, dts[1:])]


def sound_hashes(path, stream="a:0"):
    """MD5 of each decoded sound frame."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:" + stream, "-f",
                          "framemd5", "-"], check=True, capture_output=True, text=True).stdout
    return [line.rsplit(",", 1)[1].strip() for line in out.splitlines()
            if line and not line.startswith("#")]


def decoded_samples(path, rate, stream="a:0"):
    """Samples the sound decodes to, at rate."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:" + stream, "-ar",
                          str(rate), "-ac", "1", "-f", "s16le", "-"], check=True,
                         capture_output=True).stdout
    return len(out) // 2


def packet_hashes(path, stream="v:0"):
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:" + stream, "-c", "copy",
                          "-f", "framemd5", "-"], check=True, capture_output=True, text=True).stdout
    return [line.rsplit(",", 1)[1].strip() for line in out.splitlines()
            if line and not line.startswith("#")]


def codec_of(path, stream):
    streams = probe(path, "stream=codec_name", stream=stream)["streams"]
    return streams[0]["codec_name"] if streams else None


class SoundInputTest(CliTestCase):
    def check_sound(self, source, out, how, codec, frame, gap=False, stream="a:0"):
        self.assertEqual(codec_of(out, "a:0"), codec)
        has_video = codec_of(source, "v:0") is not None
        self.assertEqual(codec_of(out, "v:0"), "h264" if has_video else None)
        if how == "copy":
            # The decoder's first frame may be one the input's edit list hides (AAC priming), and
            # its last one shorter, cut by the input's end trimming (Opus in Matroska), which
            # fragments cannot state.
            hashes, expected = sound_hashes(out), sound_hashes(source, stream)
            lead = len(hashes) - len(expected)
            self.assertIn(lead, (0, 1))
            self.assertEqual(hashes[lead:-1], expected[:-1])
        else:
            rate = int(probe(out, "stream=sample_rate", stream="a:0")["streams"][0]["sample_rate"])
            # One frame of priming ahead of the sound, the last one filled up with silence.
            written = decoded_samples(out, rate) - AAC_FRAME
            self.assertLessEqual(abs(written - decoded_samples(source, rate, stream)), AAC_FRAME)
        steps = sound_steps(out)
        bigger = [s for s in steps if s != frame]
        self.assertEqual(len(bigger), 1 if gap else 0, bigger)
        if gap:
            self.assertGreater(bigger[0], frame)
        if has_video:
            offset = ((first_time(out, "a:0") - first_time(out, "v:0")) -
                      (first_time(source, stream) - first_time(source, "v:0")))
            if how == "aac":
                # The encoder's priming frame goes one frame before the input's first sound, so
                # that the decoded sound is where the input's was.
                rate = probe(out, "stream=sample_rate", stream="a:0")["streams"][0]["sample_rate"]
                offset += Fraction(AAC_FRAME, int(rate))
            # Decoded sound may start a little after its packet's time (Vorbis: 3 ms).
            limit = Fraction(1, 1000) if how == "copy" else Fraction(1, 100)
            self.assertLessEqual(abs(offset), limit)

    def test_codecs_into_one_file(self):
        for name, clip, args, how, codec, frame in CASES:
            with self.subTest(name):
                source = self.path(clip)
                ffmpeg(args + [source])
                run = run_fragmux(["-o", "out.mp4", clip], cwd=self.work)
                self.assertEqual(run.returncode, 0, run.stderr)
                if how == "aac":
                    self.assertRegex(run.stderr, r"note: the sound \(\w+\) is turned into AAC-LC")
                self.check_sound(source, self.path("out.mp4"), how, codec, frame)

    def test_timing_cases(self):
        # (name, arguments, gap, the input's sound stream written, arguments of fragmux)
        late = PICTURE + ["-itsoffset", "0.12"] + tone(48000)
        gap = PICTURE + tone(48000) + ["-af", "aselect='not(between(t,1,1.5))'"]
        two = PICTURE + tone(48000) + tone(44100) + ["-map", "0", "-map", "1", "-map", "2"]
        cases = [
            ("sound starts late", late, False, "a:0", []),
            ("sound ends early", PICTURE + tone(48000, ":duration=1"), False, "a:0", []),
            ("a gap in the sound", gap, True, "a:0", []),
            ("two sound streams, the best", two, False, "a:0", []),
            ("two sound streams, the second", two, False, "a:1", ["--audio-stream", "2"]),
        ]
        for name, args, has_gap, stream, options in cases:
            with self.subTest(name):
                source = self.path("in.mkv")
                ffmpeg(args + ["-t", "2"] + H264 + ["-c:a", "aac", source])
                run = run_fragmux(["-o", "out.mp4"] + options + ["in.mkv"], cwd=self.work)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.check_sound(source, self.path("out.mp4"), "copy", "aac", AAC_FRAME, has_gap,
                                 stream)
                if stream == "a:0" and "two" in name:
                    self.assertIn("audio stream 2 (aac) is not written", run.stderr)

    def test_sound_alone_in_segments(self):
        # The video's layout with the sound in its place: one media playlist, the sound's
        # Representation, segments of about two seconds.
        ffmpeg(clip_args(picture=False, seconds=5) + [self.path("radio.m4a")])
        run = run_fragmux(["--segments", "seg", "radio.m4a"], cwd=self.work)
        self.assertEqual(run.returncode, 0, run.stderr)
        names = sorted(os.listdir(self.path("seg")))
        self.assertEqual(names, ["index.m3u8", "init.mp4", "manifest.mpd", "player.html",
                                 "seg-00000.m4s", "seg-00001.m4s", "seg-00002.m4s"])
        with open(self.path("seg", "manifest.mpd")) as f:
            self.assertIn('contentType="audio" mimeType="audio/mp4"', f.read())
        joined = self.path("joined.mp4")
        with open(joined, "wb") as out:
            for name in names[1:2] + names[4:]:
                with open(self.path("seg", name), "rb") as f:
                    out.write(f.read())
        self.check_sound(self.path("radio.m4a"), joined, "copy", "aac", AAC_FRAME)

    def test_modes(self):
        # --audio: copy refuses what cannot be copied; aac converts even AAC; none writes
        # today's video-only file, without a note.
        ffmpeg(clip_args(rate=8000, sound=("-c:a", "pcm_alaw")) + [self.path("alaw.mkv")])
        ffmpeg(clip_args() + [self.path("aac.mkv")])
        ffmpeg(clip_args(rate=44100, sound=("-c:a", "libmp3lame")) + [self.path("mp3.mkv")])
        refused = run_fragmux(["--audio", "copy", "-o", "out.mp4", "alaw.mkv"], cwd=self.work)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("--audio copy: the sound of 'alaw.mkv' is pcm_alaw", refused.stderr)
        segments = run_fragmux(["--audio", "copy", "--segments", "seg", "mp3.mkv"], cwd=self.work)
        self.assertEqual(segments.returncode, 2)
        self.assertIn("browsers play no MP3 in MP4 segments", segments.stderr)
        aac = run_fragmux(["--audio", "aac", "--audio-bitrate", "96k", "-o", "out.mp4", "aac.mkv"],
                          cwd=self.work)
        self.assertEqual(aac.returncode, 0, aac.stderr)
        self.assertIn("(aac) is turned into AAC-LC, 96 kbit/s", aac.stderr)
        none = run_fragmux(["--audio", "none", "-o", "none.mp4", "aac.mkv"], cwd=self.work)
        self.assertEqual(none.returncode, 0, none.stderr)
        self.assertNotIn("note", none.stderr)
        self.assertIsNone(codec_of(self.path("none.mp4"), "a:0"))
        video = run_fragmux(["-o", "video.mp4", "aac.mkv"], cwd=self.work)
        self.assertEqual(video.returncode, 0, video.stderr)
        self.assertEqual(packet_hashes(self.path("none.mp4")), packet_hashes(self.path("video.mp4")))


class LiveSoundTest(CliTestCase):
    """Sound from servers the tool pulls from: G.711 over RTSP, AAC over RTMP."""

    def test_rtsp_alaw_becomes_aac(self):
        if feed_servers.missing("/usr/bin/python3", "gst-inspect-1.0"):
            self.skipTest("GStreamer's RTSP server is not installed")
        clip = self.path("camera.mov")
        ffmpeg(clip_args(rate=8000, sound=("-c:a", "pcm_alaw"), extra=["-bf", "0"]) + [clip])
        with feed_servers.RtspServer(clip, "--alaw") as server:
            with open(self.path("out.mp4"), "wb") as out:
                run = subprocess.run([os.environ["FRAGMUX"], "-o", "-", server.url], stdout=out,
                                     stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("the sound (pcm_alaw) is turned into AAC-LC", run.stderr)
        self.check_live(self.path("out.mp4"), clip, converted=True)

    def test_rtmp_aac_is_copied(self):
        if feed_servers.missing("nginx", feed_servers.RTMP_MODULE):
            self.skipTest("nginx with its RTMP module is not installed")
        clip = self.path("encoder.mp4")
        ffmpeg(clip_args(seconds=3, extra=["-bf", "0"]) + [clip])
        with feed_servers.Nginx(self.path("nginx")) as nginx:
            url = nginx.url("sound")
            with open(self.path("out.mp4"), "wb") as out:
                reader = subprocess.Popen([os.environ["FRAGMUX"], "-o", "-", url], stdout=out,
                                          stderr=subprocess.PIPE, text=True)
            # The reader joins first and waits: the publisher's whole stream reaches it. An RTMP
            # server does not end the stream when its publisher does: a signal ends the run.
            sender = feed_servers.publish(clip, url)
            try:
                sender.wait(timeout=60)
                reader.send_signal(signal.SIGINT)
                err = reader.communicate(timeout=60)[1]
            finally:
                feed_servers.stop(sender)
                feed_servers.stop(reader)
        self.assertEqual(reader.returncode, 0, err)
        self.check_live(self.path("out.mp4"), clip, "aac")

    def test_live_mpeg_ts_adts_is_split_and_copied(self):
        # Live MPEG-TS is read PES by PES, each holding several ADTS frames: split by FFmpeg's
        # parser, the first of each timed by its PES.
        clip = self.path("feed.ts")
        ffmpeg(clip_args(rate=44100, extra=["-bf", "0"]) + [clip])
        port = feed_servers.free_port()
        sender = subprocess.Popen(["ffmpeg", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f",
                                   "mpegts", "tcp://127.0.0.1:%d?listen=1" % port],
                                  stdin=subprocess.DEVNULL)
        try:
            run = self.pull("tcp://127.0.0.1:%d" % port, self.path("out.mp4"), sender)
        finally:
            feed_servers.stop(sender)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sound_hashes(self.path("out.mp4")), sound_hashes(clip))
        self.check_live(self.path("out.mp4"), clip)
        offset = ((first_time(self.path("out.mp4"), "a:0") - first_time(self.path("out.mp4"), "v:0"))
                  - (first_time(clip, "a:0") - first_time(clip, "v:0")))
        self.assertLessEqual(abs(offset), Fraction(1, 1000))

    def pull(self, url, path, sender):
        """The tool's run on url to its end, once the sender listens (its one connection)."""
        deadline = time.monotonic() + 60
        while True:
            with open(path, "wb") as out:
                run = subprocess.run([os.environ["FRAGMUX"], "-o", "-", url], stdout=out,
                                     stderr=subprocess.PIPE, text=True, timeout=120)
            if "Connection refused" not in run.stderr or time.monotonic() > deadline:
                return run
            self.assertIsNone(sender.poll(), "the sender ended")
            time.sleep(0.05)

    def check_live(self, out, clip, codec="aac", converted=False):
        self.assertEqual(codec_of(out, "a:0"), codec)
        self.assertEqual(codec_of(out, "v:0"), "h264")
        steps = sound_steps(out)
        self.assertTrue(steps)
        self.assertEqual(set(steps), {AAC_FRAME})
        # The clips' sound and picture start together; AAC's priming frame goes one frame before.
        rate = int(probe(out, "stream=sample_rate", stream="a:0")["streams"][0]["sample_rate"])
        offset = first_time(out, "a:0") - first_time(out, "v:0")
        if converted:
            offset += Fraction(AAC_FRAME, rate)
        self.assertLessEqual(abs(offset), Fraction(AAC_FRAME, 8000))


if __name__ == "__main__":
    unittest.main()
