"""--live: a feed packaged as it arrives. A pipe paced in real time (by ffmpeg -re), watched
while it runs; the players (hls.js, Shaka Player, player.html) following it in Chromium; -o -
read fragment by fragment; a UDP sender on the loopback; the signals that end a live run; flat
memory over an hour of input."""

import datetime
import fcntl
import http.server
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest
from fractions import Fraction

import cdp_pipe
from cli_support import (FRAGMUX, CliTestCase, decodes_cleanly, ffmpeg, fragment_timing,
                         frame_hashes, iso_duration, make_clip, make_hevc, packets, read_mpd,
                         read_playlist, summary_field, top_boxes)
from test_cli_segments import two_sizes
from test_cli_sound import parse_lists, track_times

# The names in each media playlist of a live run with sound.
SOUND_NAMES = {"video.m3u8": (r"init(-\d+)?\.mp4", "seg-%05d.m4s"),
               "audio.m3u8": (r"audio-init\.mp4", "audio-%05d.m4s")}


def sound_hashes(path):
    """MD5 of each decoded sound frame, in order."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "framemd5",
                          "-"], check=True, capture_output=True, text=True).stdout
    return [line.rsplit(",", 1)[1].strip() for line in out.splitlines()
            if line and not line.startswith("#")]

SOURCE_DIR = os.path.dirname(os.path.abspath(__file__))
NODE_MODULES = os.environ.get("FRAGMUX_NODE_MODULES", "")
# How long a wait may last before it counts as a hang (never a measure of speed).
PATIENCE = 120


def paced_ts(clip, streams="0:v"):
    """ffmpeg sending clip as MPEG-TS on its standard output, in real time."""
    return subprocess.Popen(["ffmpeg", "-v", "error", "-re", "-i", clip, "-map", streams, "-c",
                             "copy", "-f", "mpegts", "pipe:1"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)


def live_run(args, stdin):
    return subprocess.Popen([FRAGMUX] + args, stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def finish(run):
    """Waits for the run's end: its standard output and error as text."""
    out, err = run.communicate(timeout=PATIENCE)
    return out.decode(), err.decode()


def wait_for_segments(playlist, count, run=None):
    """Waits until the playlist lists at least `count` segments (or `run` has ended)."""
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline and (run is None or run.poll() is None):
        if os.path.exists(playlist):
            with open(playlist) as f:
                if f.read().count(".m4s") >= count:
                    return
        time.sleep(0.05)


def wait_until_idle(run):
    """Waits until the run has read everything written to its standard input and its CPU time
    has stood still for a moment: it is blocked, waiting for more input."""
    deadline = time.monotonic() + PATIENCE
    still, last = 0, None
    while time.monotonic() < deadline and still < 5:
        time.sleep(0.05)
        unread = struct.unpack("i", fcntl.ioctl(run.stdin.fileno(), termios.FIONREAD,
                                                b"\0\0\0\0"))[0]
        with open("/proc/%d/stat" % run.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (fields[11], fields[12])  # utime, stime
        still = still + 1 if unread == 0 and cpu == last else 0
        last = cpu


def join_segments(seg, segments, path):
    """Writes the init segment and the listed segments of `seg` into one file at `path`."""
    with open(path, "wb") as f:
        for name in ["init.mp4"] + [s[0] for s in segments]:
            with open(os.path.join(seg, name), "rb") as part:
                f.write(part.read())


def media_playlist(directory):
    """The path of the video's live media playlist in directory: index.m3u8, or video.m3u8 beside
    the multivariant index.m3u8 of a run with sound (its audio-init.mp4 comes first)."""
    sound = os.path.exists(os.path.join(directory, "audio-init.mp4"))
    return os.path.join(directory, "video.m3u8" if sound else "index.m3u8")


def parse_live_playlist(text, init=r"init(-\d+)?\.mp4", segment="seg-%05d.m4s"):
    """The playlist's tags and its segments [(name, extinf, program date-time)]; raises
    AssertionError where it is not a valid live media playlist (init: its init segments' names,
    a pattern; segment: the name of segment N)."""
    lines = text.splitlines()
    assert lines and lines[0] == "#EXTM3U", text
    tags, segments, extinf, date = {}, [], None, None
    discontinuities, marked = [], False
    for line in lines[1:]:
        if line.startswith("#EXTINF:"):
            extinf = float(line[len("#EXTINF:"):].split(",")[0])
        elif line.startswith("#EXT-X-PROGRAM-DATE-TIME:"):
            date = line.partition(":")[2]
        elif line == "#EXT-X-DISCONTINUITY":
            marked = True
        elif line.startswith("#EXT-X-MAP:") and segments:
            # Another init segment comes at a discontinuity.
            assert marked, text
            tags["#EXT-X-MAP"] = line.partition(":")[2]
        elif line.startswith("#"):
            name, _, value = line.partition(":")
            tags[name] = value
        elif line:
            assert extinf is not None and date is not None, text
            if marked:
                discontinuities.append(len(segments))
            segments.append((line, extinf, date))
            extinf, date, marked = None, None, False
    assert tags.get("#EXT-X-VERSION") == "7", text
    assert re.fullmatch('URI="%s"' % init, tags.get("#EXT-X-MAP", "")), text
    assert "#EXT-X-PLAYLIST-TYPE" not in tags, text
    target = int(tags["#EXT-X-TARGETDURATION"])
    sequence = int(tags["#EXT-X-MEDIA-SEQUENCE"])
    assert segments, text
    for i, (name, extinf, _) in enumerate(segments):
        assert name == segment % (sequence + i), text
        # No duration, rounded to the nearest second, exceeds the target.
        assert int(extinf + 0.5) <= target, text
    dates = [d for _, _, d in segments]
    assert dates == sorted(dates) or discontinuities, text
    # The dates follow the media: each is the one before plus its duration, except where a
    # discontinuity takes them from the clock again.
    for i in range(1, len(segments)):
        if i not in discontinuities:
            step = (iso_time(segments[i][2]) - iso_time(segments[i - 1][2])).total_seconds()
            assert abs(step - segments[i - 1][1]) <= 0.0015, (i, text)
    return {"tags": tags, "target": target, "sequence": sequence, "segments": segments,
            "ended": lines[-1] == "#EXT-X-ENDLIST", "discontinuities": discontinuities}


def iso_time(text):
    """A PROGRAM-DATE-TIME ("2026-12-23T19:20:00.123Z") as a datetime."""
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")


class Watcher:
    """Reads DIR while a live run writes it: every playlist seen is valid, lists at most K
    segments, and every listed segment exists (or has been deleted by the window rule); each
    segment's bytes are kept as first seen, for checks once the run is over."""

    def __init__(self, test, directory, window):
        self.test, self.directory, self.window = test, directory, window
        self.segments = {}  # sequence -> bytes
        self.sequences = []  # media sequence of each playlist seen
        self.ended = False
        self.most_files = 0

    def path(self, name):
        return os.path.join(self.directory, name)

    def read_playlist(self):
        try:
            with open(media_playlist(self.directory)) as f:
                return parse_live_playlist(f.read())
        except FileNotFoundError:
            return None

    def check(self):
        playlist = self.read_playlist()
        if playlist is None:
            return
        self.test.assertFalse(self.ended and not playlist["ended"], "ENDLIST went away")
        self.ended = playlist["ended"]
        self.test.assertLessEqual(len(playlist["segments"]), self.window)
        if self.sequences:
            self.test.assertGreaterEqual(playlist["sequence"], self.sequences[-1])
        self.sequences.append(playlist["sequence"])
        listed = [(playlist["sequence"] + i, s[0]) for i, s in enumerate(playlist["segments"])]
        on_disk = [n for n in os.listdir(self.directory) if re.fullmatch(r"seg-\d+\.m4s", n)]
        # A segment that left the window stays while K more are written: 2K, and the newest
        # one for the moment before the oldest goes.
        self.most_files = max(self.most_files, len(on_disk))
        self.test.assertLessEqual(len(on_disk), 2 * self.window + 1, on_disk)
        wanted = listed + [(int(n[4:-4]), n) for n in on_disk]
        for sequence, name in wanted:
            if sequence in self.segments:
                continue
            try:
                with open(self.path(name), "rb") as f:
                    self.segments[sequence] = f.read()
            except FileNotFoundError:
                if (sequence, name) not in listed:
                    continue
                # Gone since the playlist was read: only the window rule may have taken it.
                now = self.read_playlist()
                self.test.assertGreater(now["sequence"], sequence + self.window,
                                        "listed segment %s is missing" % name)

    def follow(self, proc):
        while proc.poll() is None:
            self.check()
            time.sleep(0.05)
        self.check()


class Server:
    """A static file server on 127.0.0.1 for directory, in a thread."""

    def __init__(self, directory):
        handler = lambda *a, **k: cdp_pipe.Quiet(*a, directory=directory, **k)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.base = "http://127.0.0.1:%d/" % self.httpd.server_address[1]

    def __enter__(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        return False


def first_sample_is_sync(init, segment):
    """From the boxes: the first sample of the segment's fragment is a sync sample."""
    def children(data, start, end):
        at = start
        while at + 8 <= end:
            size = int.from_bytes(data[at:at + 4], "big")
            yield data[at + 4:at + 8].decode("latin-1"), at + 8, at + size
            at += size

    def find(data, path):
        start, end = 0, len(data)
        for kind in path:
            for child, s, e in children(data, start, end):
                if child == kind:
                    start, end = s, e
                    break
            else:
                return None
        return start, end

    u32 = lambda data, at: int.from_bytes(data[at:at + 4], "big")
    tfhd = find(segment, ["moof", "traf", "tfhd"])
    trun = find(segment, ["moof", "traf", "trun"])
    trex = find(init, ["moov", "mvex", "trex"])
    flags = u32(init, trex[0] + 20) if trex else 0
    tf = u32(segment, tfhd[0]) & 0xffffff
    at = tfhd[0] + 8
    for bit in (0x1, 0x2, 0x8, 0x10):
        if tf & bit:
            at += 8 if bit == 0x1 else 4
    if tf & 0x20:
        flags = u32(segment, at)
    tr = u32(segment, trun[0]) & 0xffffff
    at = trun[0] + 8 + (4 if tr & 0x1 else 0)
    if tr & 0x4:
        flags = u32(segment, at)
    elif tr & 0x400:
        at += (4 if tr & 0x100 else 0) + (4 if tr & 0x200 else 0)
        flags = u32(segment, at)
    return not flags & 0x10000


def presentation_times(init, segment):
    """Presentation time in seconds of each sample of the segment, as a player computes it
    from the boxes: the decode time (tfdt plus the durations before it) plus the composition
    offset (signed in trun version 1)."""
    def child(data, start, end, kind):
        at = start
        while at + 8 <= end:
            size = int.from_bytes(data[at:at + 4], "big")
            if data[at + 4:at + 8] == kind:
                return at + 8, at + size
            at += size
        raise ValueError("no %s box" % kind)

    def path(data, kinds):
        start, end = 0, len(data)
        for kind in kinds:
            start, end = child(data, start, end, kind)
        return start, end

    u32 = lambda data, at: int.from_bytes(data[at:at + 4], "big")
    mdhd = path(init, [b"moov", b"trak", b"mdia", b"mdhd"])[0]
    scale = u32(init, mdhd + (20 if init[mdhd] == 1 else 12))
    trex = path(init, [b"moov", b"mvex", b"trex"])[0]
    duration = u32(init, trex + 12)
    tfhd = path(segment, [b"moof", b"traf", b"tfhd"])[0]
    flags = u32(segment, tfhd) & 0xffffff
    at = tfhd + 8 + (8 if flags & 0x1 else 0) + (4 if flags & 0x2 else 0)
    if flags & 0x8:
        duration = u32(segment, at)
    tfdt = path(segment, [b"moof", b"traf", b"tfdt"])[0]
    decode = (int.from_bytes(segment[tfdt + 4:tfdt + 12], "big") if segment[tfdt] == 1
              else u32(segment, tfdt + 4))
    trun = path(segment, [b"moof", b"traf", b"trun"])[0]
    version, flags = segment[trun], u32(segment, trun) & 0xffffff
    count = u32(segment, trun + 4)
    at = trun + 8 + (4 if flags & 0x1 else 0) + (4 if flags & 0x4 else 0)
    times = []
    for _ in range(count):
        d, offset = duration, 0
        if flags & 0x100:
            d = u32(segment, at)
            at += 4
        at += (4 if flags & 0x200 else 0) + (4 if flags & 0x400 else 0)
        if flags & 0x800:
            offset = int.from_bytes(segment[at:at + 4], "big", signed=version == 1)
            at += 4
        times.append((decode + offset) / scale)
        decode += d
    return times


class LiveTest(CliTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # 30 fps, a key frame each second, B-frames.
        cls.clip = os.path.join(cls.clips, "clip.mp4")
        make_clip(cls.clip, frames=240, rate="30", gop=30, bframes=2)

    def joined(self, segments, sequences):
        path = self.path("joined-%d.mp4" % len(os.listdir(self.work)))
        with open(path, "wb") as f:
            f.write(segments["init"])
            for s in sequences:
                f.write(segments[s])
        return path

    def test_live_segments_tile_the_timeline_across_rate_changes(self):
        # The frame that closes a live fragment is known when it closes: each segment's frames
        # last until the next segment's first frame, and EXTINF says so.
        clip = self.path("rates.ts")
        ffmpeg(["-filter_complex", "testsrc2=size=320x240:rate=25:d=2[a];"
                "testsrc2=size=320x240:rate=30:d=2[b];testsrc2=size=320x240:rate=15:d=2[c];"
                "[a][b][c]concat=n=3", "-c:v", "libx264", "-preset", "veryfast", "-g", "250",
                "-force_key_frames", "expr:gte(t,n_forced)", "-vsync", "passthrough", clip])
        seg = self.path("seg")
        with open(clip, "rb") as f:
            out, err = finish(live_run(["--live", "--window", "100", "--fragment", "keyframe",
                                        "--segments", seg, "-"], f))
        with open(os.path.join(seg, "init.mp4"), "rb") as f:
            init = f.read()
        playlist = read_playlist(os.path.join(seg, "index.m3u8"))
        timing = []
        for name, _ in playlist["segments"]:
            with open(os.path.join(seg, name), "rb") as f:
                timing.append(fragment_timing(init, f.read()))
        self.assertEqual(sum(count for _, _, count in timing), 50 + 60 + 30, err)
        for (start, ticks, _), (after, _, _) in zip(timing, timing[1:]):
            self.assertEqual(start + ticks, after)
        for (_, extinf), (_, ticks, _) in zip(playlist["segments"][:-1], timing):
            self.assertAlmostEqual(extinf, ticks / 90000, delta=1e-6)

    def test_paced_pipe_rolling_window(self):
        window = 3
        seg = self.path("seg")
        feed = paced_ts(self.clip)
        run = live_run(["--live", "--window", str(window), "--fragment", "ms:1000",
                        "--segments", seg, "-"], feed.stdout)
        feed.stdout.close()
        os.makedirs(seg, exist_ok=True)
        watcher = Watcher(self, seg, window)
        manifests = []
        try:
            while run.poll() is None:
                watcher.check()
                if os.path.exists(os.path.join(seg, "manifest.mpd")):
                    manifests.append(read_mpd(os.path.join(seg, "manifest.mpd")))
                time.sleep(0.05)
            watcher.check()
            out, err = finish(run)
        finally:
            feed.kill()
            feed.wait()
            run.kill()
            run.wait()
        self.assertEqual(run.returncode, 0, err)
        self.assertEqual(err, "")
        count = int(summary_field(out, "fragments"))
        self.assertEqual(summary_field(out, "frames"), "240 (320x240, 30 fps)")
        self.assertEqual(count, 8)

        # The window slid while the run went on, and ENDLIST came at the end.
        self.assertGreater(len(set(watcher.sequences)), 1, watcher.sequences)
        self.assertTrue(watcher.ended)
        last = watcher.read_playlist()
        self.assertTrue(last["ended"])
        self.assertEqual(last["sequence"], count - window)
        self.assertEqual(len(last["segments"]), window)
        # The old files went: what is left is the last 2K segments, beside the rest.
        names = sorted(os.listdir(seg))
        self.assertEqual(names, sorted(["index.m3u8", "manifest.mpd", "init.mp4", "player.html"] +
                                       ["seg-%05d.m4s" % s for s in range(count - 2 * window,
                                                                          count)]))
        self.assertGreaterEqual(watcher.most_files, 2 * window)

        # Every segment starts with a key frame (by its boxes and for ffprobe) and decodes; all
        # of them together are the input's pictures.
        with open(os.path.join(seg, "init.mp4"), "rb") as f:
            watcher.segments["init"] = f.read()
        self.assertEqual(sorted(k for k in watcher.segments if k != "init"), list(range(count)))
        for sequence in range(count):
            data = watcher.segments[sequence]
            self.assertEqual([b[0] for b in top_boxes(data)], ["moof", "mdat"])
            self.assertTrue(first_sample_is_sync(watcher.segments["init"], data), sequence)
            one = self.joined(watcher.segments, [sequence])
            self.assertTrue(packets(one)[0][3], sequence)
            self.assertTrue(decodes_cleanly(one), sequence)
        self.assertEqual(frame_hashes(self.joined(watcher.segments, range(count))),
                         frame_hashes(self.clip))

        # The DASH manifest followed the same window: dynamic while live, then final.
        # Dynamic while live; the final one (static) may have been read just before the run
        # ended, and none after it is dynamic again.
        self.assertTrue(manifests)
        types = [mpd["mpd"]["type"] for mpd in manifests]
        self.assertEqual(types, sorted(types))  # "dynamic" before "static"
        for mpd in manifests:
            numbers = [n for n, _, _ in mpd["segments"]]
            self.assertLessEqual(len(numbers), window)
            self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))))
        self.assertIn("minimumUpdatePeriod", manifests[0]["mpd"])
        final = read_mpd(os.path.join(seg, "manifest.mpd"))
        self.assertEqual(final["mpd"]["type"], "static")
        self.assertNotIn("minimumUpdatePeriod", final["mpd"])
        self.assertEqual([n for n, _, _ in final["segments"]], list(range(count - window, count)))
        self.assertAlmostEqual(iso_duration(final["mpd"]["mediaPresentationDuration"]),
                               (final["segments"][-1][1] + final["segments"][-1][2]) /
                               final["timescale"], delta=0.001)
        self.assertAlmostEqual(iso_duration(final["mpd"]["timeShiftBufferDepth"]),
                               sum(d for _, _, d in final["segments"]) / final["timescale"],
                               delta=0.001)

    def test_paced_pipe_with_sound(self):
        # Each track in its own files, cut at the same times; a segment listed only once both
        # of its tracks are written; both playlists slide with one window.
        window = 3
        clip = self.path("sound.ts")
        ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:d=8", "-f", "lavfi", "-i",
                "sine=f=440:r=48000:d=8", "-c:v", "libx264", "-preset", "veryfast", "-g", "30",
                "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts", clip])
        seg = self.path("seg")
        feed = paced_ts(clip, "0")
        run = live_run(["--live", "--window", str(window), "--fragment", "ms:1000",
                        "--segments", seg, "-"], feed.stdout)
        feed.stdout.close()
        kept, lists = {}, []
        try:
            while run.poll() is None:
                self.follow_sound(seg, window, kept, lists)
                time.sleep(0.05)
            self.follow_sound(seg, window, kept, lists)
            out, err = finish(run)
        finally:
            feed.kill()
            feed.wait()
            run.kill()
            run.wait()
        self.assertEqual(run.returncode, 0, err)
        self.assertEqual(err, "")
        count = int(summary_field(out, "fragments"))
        self.assertEqual(count, 8)
        self.assertGreater(len(set(v["sequence"] for v in lists)), 1)
        for name in ("video.m3u8", "audio.m3u8"):
            with open(os.path.join(seg, name)) as f:
                last = parse_live_playlist(f.read(), *SOUND_NAMES[name])
            self.assertTrue(last["ended"], name)
            self.assertEqual((last["sequence"], len(last["segments"])), (count - window, window))
        names = sorted(os.listdir(seg))
        self.assertEqual(names, sorted(
            ["audio-init.mp4", "audio.m3u8", "index.m3u8", "init.mp4", "manifest.mpd",
             "player.html", "video.m3u8"] +
            ["%s-%05d.m4s" % (k, n) for k in ("seg", "audio") for n in range(count - 2 * window,
                                                                               count)]))
        with open(os.path.join(seg, "index.m3u8")) as f:
            index = f.read()
        with open(os.path.join(seg, "manifest.mpd")) as f:
            manifest = f.read()
        master, mpd = parse_lists([index, {"mpd": manifest}])
        variant, = master["variants"]
        self.assertEqual(variant["uri"], "video.m3u8")
        self.assertEqual(variant["audio"][0]["uri"], "audio.m3u8")
        self.assertTrue(variant["codecs"].endswith(",mp4a.40.2"), variant)
        sound_set, = [r for g in mpd["mediaGroups"]["AUDIO"].values() for r in g.values()]
        self.assertEqual([s["uri"] for s in sound_set["playlists"][0]["segments"]],
                         ["audio-%05d.m4s" % n for n in range(count - window, count)])

        # Both tracks joined: every packet at the input's time less one shared zero, the sound
        # decoded as the input's.
        self.assertEqual(sorted(kept), sorted([("video", n) for n in range(count)] +
                                              [("audio", n) for n in range(count)]))
        tracks = {}
        for track, init in (("video", "init.mp4"), ("audio", "audio-init.mp4")):
            path = self.path(track + ".mp4")
            with open(path, "wb") as f, open(os.path.join(seg, init), "rb") as i:
                f.write(i.read() + b"".join(kept[(track, n)] for n in range(count)))
            tracks[track] = [p for p, _ in track_times(path, track[0] + ":0")]
        inputs = {t: [p for p, _ in track_times(clip, t[0] + ":0")] for t in tracks}
        zeros = {t: {a - b for a, b in zip(inputs[t], tracks[t])} for t in tracks}
        self.assertEqual(len(tracks["audio"]), len(inputs["audio"]))
        self.assertEqual(len(zeros["video"]), 1, zeros["video"])
        self.assertEqual(len(zeros["audio"]), 1, zeros["audio"])
        self.assertLess(abs(zeros["audio"].pop() - zeros["video"].pop()), Fraction(1, 48000))
        self.assertEqual(sound_hashes(self.path("audio.mp4")), sound_hashes(clip))

    def follow_sound(self, seg, window, kept, lists):
        """One look at a live run with sound: both playlists valid and within the window, the
        newest video segment listed only with its sound written; each segment's bytes kept as
        first seen (by (track, number))."""
        read = {}
        for name in ("video.m3u8", "audio.m3u8"):
            try:
                with open(os.path.join(seg, name)) as f:
                    read[name] = parse_live_playlist(f.read(), *SOUND_NAMES[name])
            except FileNotFoundError:
                return
            self.assertLessEqual(len(read[name]["segments"]), window)
        for name in os.listdir(seg):
            match = re.fullmatch(r"(seg|audio)-(\d{5})\.m4s", name)
            key = match and ("video" if match.group(1) == "seg" else "audio", int(match.group(2)))
            if not key or key in kept:
                continue
            try:
                with open(os.path.join(seg, name), "rb") as f:
                    kept[key] = f.read()
            except FileNotFoundError:
                pass
        video = read["video.m3u8"]
        newest = video["sequence"] + len(video["segments"]) - 1
        self.assertIn(("audio", newest), set(kept),
                      "seg-%05d.m4s listed before its sound" % newest)
        lists.append(video)

PAGE_REPORT = """(() => {
  const v = document.querySelector("video");
  if (!v) return JSON.stringify({state: "loading", latency: null});  // not loaded yet
  const q = v.getVideoPlaybackQuality();
  const r = window.report || {};
  const p = window.fragmuxPlayer;
  return JSON.stringify({state: p ? p.state : r.state, errors: p ? (p.error ? [p.error] : [])
      : r.errors, start: p ? p.start : r.start, latency: p ? p.latency : r.latency,
    live: p ? p.live : r.live, warnings: r.warnings || [], ended: v.ended,
    decoded: q.totalVideoFrames, corrupted: q.corruptedVideoFrames,
    currentTime: v.currentTime, status: (document.getElementById("status") || {}).textContent});
})()"""


class LivePlayersTest(CliTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.chromium = cdp_pipe.require_chromium()
        if not os.path.isdir(NODE_MODULES):
            raise RuntimeError("set FRAGMUX_NODE_MODULES to the e2e suite's node_modules "
                               "(CTest does)")
        cls.clip = os.path.join(cls.clips, "clip.mp4")
        make_clip(cls.clip, frames=300, rate="30", gop=30, bframes=2)

    def test_players_follow_the_live_playlist_to_its_end(self):
        root = self.work
        os.mkdir(self.path("lib"))
        shutil.copy(os.path.join(NODE_MODULES, "hls.js", "dist", "hls.min.js"), self.path("lib"))
        shutil.copy(os.path.join(NODE_MODULES, "shaka-player", "dist",
                                 "shaka-player.compiled.js"), self.path("lib"))
        shutil.copy(os.path.join(NODE_MODULES, "dashjs", "dist", "modern", "umd",
                                 "dash.all.min.js"), self.path("lib"))
        shutil.copy(os.path.join(NODE_MODULES, "video.js", "dist", "video.min.js"),
                    self.path("lib"))
        shutil.copy(os.path.join(SOURCE_DIR, "live_players.html"), root)
        # The static manifest of a finished stream, for Shaka beside the live ones.
        self.fragmux_ok(["--segments", "vod", self.clip])
        seg = self.path("live")
        feed = paced_ts(self.clip)
        # The window holds the whole run: a player slowed down by a busy machine never sees
        # its next segment leave the window.
        run = live_run(["--live", "--window", "20", "--fragment", "ms:1000", "--segments", seg,
                        "-"], feed.stdout)
        feed.stdout.close()
        pages = {"hls.js": "live_players.html?hls", "Shaka": "live_players.html?shaka",
                 "dash.js": "live_players.html?dash", "player.html": "live/player.html",
                 "video.js": "live_players.html?videojs",
                 "Shaka, static": "live_players.html?shaka&src=vod/manifest.mpd"}
        reports, latencies = {}, {name: [] for name in pages}
        try:
            with Server(root) as server, cdp_pipe.Chromium(self.chromium) as browser:
                # The players start near the live edge once three segments are listed.
                wait_for_segments(os.path.join(seg, "index.m3u8"), 3, run)
                self.assertIsNone(run.poll(), "the live run ended before the players started")
                sessions = {name: cdp_pipe.open_window(browser, server.base + url)
                            for name, url in pages.items()}
                deadline = time.monotonic() + PATIENCE
                while time.monotonic() < deadline:
                    for name, session in sessions.items():
                        reports[name] = json.loads(browser.evaluate(session, PAGE_REPORT))
                        if reports[name]["latency"] is not None:
                            latencies[name].append(reports[name]["latency"])
                    if all(r["state"] in ("ended", "error") for r in reports.values()):
                        break
                    time.sleep(0.25)
            out, err = finish(run)
        finally:
            feed.kill()
            feed.wait()
            run.kill()
            run.wait()
        self.assertEqual(run.returncode, 0, err)
        self.assertEqual(summary_field(out, "frames"), "300 (320x240, 30 fps)")

        # Presentation times of every frame, to count those from where each player started.
        names = sorted(n for n in os.listdir(seg) if n.endswith(".m4s"))
        with open(os.path.join(seg, "init.mp4"), "rb") as f:
            init = f.read()
        times = []
        for name in names:
            with open(os.path.join(seg, name), "rb") as f:
                times += presentation_times(init, f.read())
        times.sort()
        self.assertEqual(len(times), 300)
        for name, report in reports.items():
            with self.subTest(player=name):
                self.assertEqual(report["state"], "ended", report)
                self.assertEqual(report["errors"], [], report)
                self.assertTrue(report["ended"], report)
                self.assertEqual(report["live"], name != "Shaka, static", report)
                self.assertEqual(report["corrupted"], 0, report)
                # Every frame from the start position on was decoded (Chromium decodes from
                # the key frame before it, and again after a stall, so it may decode more).
                start = report["start"]
                self.assertIsNotNone(start, report)
                if name == "player.html":
                    self.assertTrue(latencies[name], "player.html showed no latency")
                    self.assertRegex(report["status"], r"^Played to the end")
                expected = sum(1 for t in times if t >= start - 1 / 60)
                self.assertGreaterEqual(report["decoded"], expected, report)
                self.assertLess(start, times[-1] - 1, report)


    def test_page_follows_an_encoder_restarted_at_another_size(self):
        # 4 s at 640x360, then 4 s at 320x240, written about as fast as they play: the page
        # appends the second init segment where the live playlist maps it and plays on.
        data = b""
        for i, size in enumerate(("640x360", "320x240")):
            part = self.path("part%d.ts" % i)
            make_clip(part, frames=100, rate="25", gop=25, size=size)
            with open(part, "rb") as f:
                data += f.read()
        seg = self.path("live")
        run = live_run(["--live", "--fragment", "ms:1000", "--window", "20", "--segments", seg,
                        "-"], subprocess.PIPE)

        def feed():
            step = len(data) // 160  # 8 s in steps of 50 ms
            for at in range(0, len(data), step):
                run.stdin.write(data[at:at + step])
                run.stdin.flush()
                time.sleep(0.05)
            run.stdin.close()

        writer = threading.Thread(target=feed)
        writer.start()
        report = None
        try:
            with Server(self.work) as server, cdp_pipe.Chromium(self.chromium) as browser:
                wait_for_segments(os.path.join(seg, "index.m3u8"), 3, run)
                session = cdp_pipe.open_window(browser, server.base + "live/player.html")
                deadline = time.monotonic() + PATIENCE
                while time.monotonic() < deadline:
                    # Asked until the page has loaded, when there is no video element yet.
                    report = json.loads(browser.evaluate(session, """(() => {
                        const video = document.querySelector("video");
                        return JSON.stringify({
                          player: window.fragmuxPlayer || null,
                          width: video ? video.videoWidth : 0,
                          height: video ? video.videoHeight : 0});
                      })()"""))
                    if report["player"] and report["player"]["state"] in ("ended", "error"):
                        break
                    time.sleep(0.25)
            writer.join()
            run.wait(timeout=PATIENCE)
            err = run.stderr.read().decode()
        finally:
            run.kill()
            run.wait()
            run.stdout.close()
            run.stderr.close()
        self.assertEqual(run.returncode, 0, err)
        with open(os.path.join(seg, "index.m3u8")) as f:
            self.assertIn('#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI="init-1.mp4"\n', f.read())
        player = report["player"]
        self.assertEqual(player["state"], "ended", report)
        self.assertIsNone(player["error"], report)
        self.assertEqual(player["inits"], 2, report)
        self.assertEqual((report["width"], report["height"]), (320, 240), report)


class LiveStdoutTest(CliTestCase):
    def test_fragments_arrive_one_by_one(self):
        # The test is the sender: it writes the MPEG-TS frame by frame and, after each key
        # frame, waits for the fragment before it on standard output.
        # GOPs of 1.5 s: the reader has learnt the stream (its first second) before the first
        # fragment can end. HEVC's key frames are found by its own NAL unit types, its PID by
        # the program map table.
        makers = {"h264": lambda path: make_clip(path, frames=180, rate="30", gop=45, bframes=2,
                                                 extra=["-f", "mpegts"]),
                  "hevc": lambda path: make_hevc(path, frames=180, rate="30", gop=45,
                                                 extra=["-f", "mpegts"])}
        for codec, make in makers.items():
            with self.subTest(codec=codec):
                self.fragments_arrive_one_by_one(make)

    def fragments_arrive_one_by_one(self, make):
        clip = self.path("clip.ts")
        make(clip)
        with open(clip, "rb") as f:
            ts = f.read()
        frames, keys = split_ts_frames(ts)
        self.assertEqual(len(frames), 180)
        run = subprocess.Popen([FRAGMUX, "-q", "-o", "-", "-"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        got = bytearray()
        cond = threading.Condition()

        def reader():
            while True:
                data = run.stdout.read1(65536)
                with cond:
                    if not data:
                        got.extend(b"")
                        cond.notify_all()
                        return
                    got.extend(data)
                    cond.notify_all()

        thread = threading.Thread(target=reader, daemon=True)
        thread.start()

        def whole_boxes():
            boxes, at = [], 0
            while at + 8 <= len(got):
                size = int.from_bytes(got[at:at + 4], "big")
                if size < 8 or at + size > len(got):
                    break
                boxes.append(got[at + 4:at + 8].decode("latin-1"))
                at += size
            return boxes

        try:
            key_frames = [i for i, k in enumerate(keys) if k]
            self.assertEqual(key_frames, [0, 45, 90, 135])
            written = 0
            for n, key in enumerate(key_frames[1:], 1):
                # The key frame that ends a fragment has arrived, and nothing after it.
                upto = key + 1
                run.stdin.write(b"".join(frames[written:upto]))
                run.stdin.flush()
                written = upto
                with cond:
                    self.assertTrue(cond.wait_for(lambda: whole_boxes().count("mdat") >= n,
                                                  timeout=PATIENCE),
                                    "fragment %d not delivered while the input goes on" % n)
                    boxes = whole_boxes()
                self.assertEqual(boxes, ["ftyp", "moov"] + ["moof", "mdat"] * n)
            run.stdin.write(b"".join(frames[written:]))
            run.stdin.close()
            self.assertEqual(run.wait(timeout=PATIENCE), 0, run.stderr.read())
            thread.join(timeout=PATIENCE)
        finally:
            run.kill()
            run.wait()
        # The end: the last fragment, and no index (a stream from a pipe has no end to index).
        self.assertEqual(whole_boxes(), ["ftyp", "moov"] + ["moof", "mdat"] * 4)
        out = self.path("out.mp4")
        with open(out, "wb") as f:
            f.write(got)
        self.assertEqual(frame_hashes(out), frame_hashes(clip))

    def test_segment_listed_once_its_closing_key_frame_arrives(self):
        # As above, into a live playlist: each segment is listed as soon as the key frame after
        # it has arrived, from the second on (a playlist of one segment is never written), and
        # the segments are those the same input gives as a file.
        clip = self.path("clip.ts")
        make_clip(clip, frames=180, rate="30", gop=45, bframes=2, extra=["-f", "mpegts"])
        with open(clip, "rb") as f:
            frames, keys = split_ts_frames(f.read())
        seg = self.path("live")
        playlist = os.path.join(seg, "index.m3u8")
        run = live_run(["--live", "--fragment", "ms:1000", "--segments", seg, "-"],
                       subprocess.PIPE)
        try:
            written = 0
            for n, key in enumerate([i for i, k in enumerate(keys) if k][1:], 1):
                run.stdin.write(b"".join(frames[written:key + 1]))
                run.stdin.flush()
                written = key + 1
                if n == 1:
                    wait_until_idle(run)
                else:
                    wait_for_segments(playlist, n, run)
                listed = 0
                if os.path.exists(playlist):
                    with open(playlist) as f:
                        listed = f.read().count(".m4s")
                self.assertEqual(listed, n if n > 1 else 0,
                                 "segment %d not listed as it should while the input goes on" % n)
                self.assertEqual(os.path.exists(os.path.join(seg, "manifest.mpd")), n > 1)
            run.stdin.write(b"".join(frames[written:]))
            run.stdin.close()
            self.assertEqual(run.wait(timeout=PATIENCE), 0, run.stderr.read())
        finally:
            run.kill()
            run.wait()
        whole = self.path("file")
        self.fragmux_ok(["--fragment", "ms:1000", "--segments", whole, clip])
        names = sorted(n for n in os.listdir(whole) if n.endswith(".m4s"))
        self.assertEqual(len(names), 4)
        for name in ["init.mp4"] + names:
            with open(os.path.join(seg, name), "rb") as a:
                with open(os.path.join(whole, name), "rb") as b:
                    self.assertEqual(a.read(), b.read(), name)


    def test_key_frames_without_idr_cut_as_from_a_file(self):
        # Live MPEG-TS frames are the PES packets as sent, not FFmpeg's parser's: key frames that
        # are not IDR pictures (recovery point SEI) still end fragments, as from a file.
        cases = [("open gop", ["-bf", "3", "-x264-params", "open-gop=1"]),
                 ("intra refresh", ["-bf", "0", "-x264-params", "intra-refresh=1"])]
        for name, options in cases:
            with self.subTest(name):
                clip = self.path(name + ".ts")
                make_clip(clip, frames=75, rate="25", gop=25, extra=options + ["-f", "mpegts"])
                live, whole = self.path(name, "live"), self.path(name, "file")
                run = live_run(["--live", "--fragment", "keyframe", "--segments", live, "-"],
                               subprocess.PIPE)
                with open(clip, "rb") as f:
                    _, err = run.communicate(f.read(), timeout=PATIENCE)
                self.assertEqual(run.returncode, 0, err.decode())
                self.fragmux_ok(["--fragment", "keyframe", "--segments", whole, clip])
                names = sorted(n for n in os.listdir(whole) if n.endswith(".m4s"))
                self.assertEqual(len(names), 3)
                self.assertEqual(sorted(n for n in os.listdir(live) if n.endswith(".m4s")), names)
                for segment in ["init.mp4"] + names:
                    with open(os.path.join(live, segment), "rb") as a:
                        with open(os.path.join(whole, segment), "rb") as b:
                            self.assertEqual(a.read(), b.read(), segment)


    def test_encoder_restarted_at_another_size(self):
        # The feed's encoder starts again at 320x240: the segments from there on are under a
        # new init segment, after a discontinuity in the playlist and in a new Period of the
        # manifest, byte for byte what the same input gives as a file.
        source, pictures = two_sizes(self.work, "ts")
        live, whole = self.path("live"), self.path("file")
        run = live_run(["--live", "--fragment", "keyframe", "--segments", live, "-"],
                       subprocess.PIPE)
        with open(source, "rb") as f:
            out, err = run.communicate(f.read(), timeout=PATIENCE)
        self.assertEqual(run.returncode, 0, err.decode())
        self.assertIn("new init   %s (320x240, from seg-00002.m4s)\n"
                      % os.path.join(live, "init-1.mp4"), out.decode())
        self.fragmux_ok(["--fragment", "keyframe", "--segments", whole, source])
        names = sorted(n for n in os.listdir(whole) if n.endswith(".mp4") or n.endswith(".m4s"))
        self.assertEqual(names, ["init-1.mp4", "init.mp4", "seg-00000.m4s", "seg-00001.m4s",
                                 "seg-00002.m4s", "seg-00003.m4s"])
        for name in names:
            with open(os.path.join(live, name), "rb") as a:
                with open(os.path.join(whole, name), "rb") as b:
                    self.assertEqual(a.read(), b.read(), name)
        with open(os.path.join(live, "index.m3u8")) as f:
            lines = f.read().splitlines()
        at = lines.index("seg-00001.m4s")
        self.assertEqual(lines[at + 1:at + 3],
                         ["#EXT-X-DISCONTINUITY", '#EXT-X-MAP:URI="init-1.mp4"'])
        with open(os.path.join(live, "manifest.mpd")) as f:
            manifest = f.read()
        self.assertEqual(re.findall(r'<Period id="(\d)" start="([^"]+)"', manifest),
                         [("0", "PT0S"), ("1", "PT2.000S")])
        self.assertEqual(re.findall(r'initialization="([^"]+)"', manifest),
                         ["init.mp4", "init-1.mp4"])
        for init, segments, part in (("init.mp4", names[2:4], 0), ("init-1.mp4", names[4:], 1)):
            media = self.path("part%d.mp4" % part)
            with open(media, "wb") as f:
                for name in [init] + segments:
                    with open(os.path.join(live, name), "rb") as segment:
                        f.write(segment.read())
            self.assertEqual(frame_hashes(media), pictures[part])

    def test_pes_packets_that_are_not_whole_frames(self):
        # Each PES packet is taken for one whole frame. One that continues the frame before it
        # ends the run with a message, rather than half a picture written as a frame; one cut
        # off before its picture, as the input ends, is left out with a note.
        clip = self.path("slices.ts")
        make_clip(clip, frames=30, rate="30", gop=30, bframes=0,
                  extra=["-x264-params", "slices=2", "-f", "mpegts"])
        with open(clip, "rb") as f:
            ts = f.read()

        def split(index, pes):
            if index != 10:
                return ts_packets(pes)
            # The second slice in a PES of its own, without timestamps.
            slices = [at for at in range(len(pes) - 3)
                      if pes[at:at + 3] == b"\0\0\1" and 1 <= pes[at + 3] & 0x1f <= 5]
            self.assertEqual(len(slices), 2)
            return (ts_packets(pes[:slices[1]]) +
                    ts_packets(b"\0\0\1\xe0\0\0\x80\0\0" + pes[slices[1]:]))

        def cut(index, pes):
            # The last frame: its PES header and access unit delimiter only.
            return ts_packets(pes[:pes.index(b"\0\0\1", 9) + 5] if index == 29 else pes)

        cases = [("split", split, 1, "does not begin a picture"),
                 ("cut", cut, 0, "frame 29 ends inside one of its NAL units")]
        for name, change, status, message in cases:
            with self.subTest(name):
                changed, index = bytearray(), 0
                for packet, pes in video_pes(ts):
                    if pes is None:
                        changed += packet
                    else:
                        changed += change(index, pes)
                        index += 1
                self.assertEqual(index, 30)
                run = live_run(["-o", "-", "-"], subprocess.PIPE)
                stream, err = run.communicate(bytes(changed), timeout=PATIENCE)
                self.assertEqual(run.returncode, status, err.decode())
                self.assertIn(message, err.decode())
                if status == 0:
                    out = self.path(name + ".mp4")
                    with open(out, "wb") as f:
                        f.write(stream)
                    self.assertEqual(frame_hashes(out), frame_hashes(clip)[:29])


def video_pes(ts):
    """The packets of MPEG-TS bytes, with each video PES (PID 0x100) in one piece: yields
    (packet, None) for the others and (b"", PES bytes) for each video PES."""
    pes = None
    for at in range(0, len(ts), 188):
        packet = ts[at:at + 188]
        pid = ((packet[1] & 0x1f) << 8) | packet[2]
        if pid != 0x100:
            yield packet, None
            continue
        start = 4 + (1 + packet[4] if packet[3] & 0x20 else 0)
        if packet[1] & 0x40:
            if pes is not None:
                yield b"", bytes(pes)
            pes = bytearray()
        pes += packet[start:]
    if pes is not None:
        yield b"", bytes(pes)


counter = [0]


def ts_packets(pes):
    """A video PES (PID 0x100) in TS packets, the last one padded."""
    out = bytearray()
    for at in range(0, len(pes), 184):
        part = pes[at:at + 184]
        head = bytes([0x47, (0x40 if at == 0 else 0) | 0x01, 0x00])
        if len(part) == 184:
            out += head + bytes([0x10 | counter[0]]) + part
        else:
            stuffing = 183 - len(part)
            field = bytes([stuffing]) + (b"\0" + b"\xff" * (stuffing - 1) if stuffing else b"")
            out += head + bytes([0x30 | counter[0]]) + field + part
        counter[0] = (counter[0] + 1) % 16
    return bytes(out)


def split_ts_frames(ts):
    """MPEG-TS bytes cut at each start of a video PES (PID 0x100, as ffmpeg writes it); other
    packets stay with the frame before them. Returns the parts and their random access flags."""
    frames, keys = [], []
    start = 0
    for at in range(0, len(ts), 188):
        packet = ts[at:at + 188]
        pid = ((packet[1] & 0x1f) << 8) | packet[2]
        if pid == 0x100 and packet[1] & 0x40:
            if keys:
                frames.append(ts[start:at])
                start = at
            adaptation = packet[3] & 0x20 and packet[4] > 0
            keys.append(bool(adaptation and packet[5] & 0x40))
    frames.append(ts[start:])
    # The first part also carries the tables before the first frame.
    return frames, keys


class LiveEndTest(CliTestCase):
    def test_signals_end_the_run_with_endlist(self):
        clip = self.path("clip.ts")
        make_clip(clip, frames=90, rate="30", gop=30, bframes=2, extra=["-f", "mpegts"])
        with open(clip, "rb") as f:
            ts = f.read()
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                seg = self.path("seg-" + sig.name)
                run = live_run(["--live", "--fragment", "ms:1000", "--segments", seg, "-"],
                               subprocess.PIPE)
                try:
                    # Three seconds of input, then the pipe stays open and quiet.
                    run.stdin.write(ts)
                    run.stdin.flush()
                    playlist = os.path.join(seg, "index.m3u8")
                    wait_for_segments(playlist, 2)
                    # The signal comes once the tool has taken all the input and waits for more.
                    wait_until_idle(run)
                    run.send_signal(sig)
                    out, err = finish(run)
                finally:
                    run.kill()
                    run.wait()
                self.assertEqual(run.returncode, 0, err)
                with open(playlist) as f:
                    last = parse_live_playlist(f.read())
                self.assertTrue(last["ended"])
                # Every frame that arrived is written, also those the reader still held, but
                # the last one: nothing after it showed that it was whole.
                frames = int(summary_field(out, "frames").split()[0])
                self.assertEqual(frames, 89)
                self.assertEqual(len(last["segments"]), int(summary_field(out, "fragments")))
                whole = self.path(sig.name + ".mp4")
                join_segments(seg, last["segments"], whole)
                self.assertEqual(frame_hashes(whole), frame_hashes(clip)[:89])

    def test_udp_url_from_a_loopback_sender(self):
        clip = os.path.join(self.clips, "udp.mp4")
        make_clip(clip, frames=90, rate="30", gop=30, bframes=0)
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        seg = self.path("seg")
        url = "udp://127.0.0.1:%d?localaddr=127.0.0.1" % port
        run = live_run(["--live", "--fragment", "ms:1000", "--segments", seg, url],
                       subprocess.DEVNULL)
        sender = None
        try:
            # The receiver binds first; the sender starts once the port is taken.
            deadline = time.monotonic() + PATIENCE
            while time.monotonic() < deadline:
                test = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                try:
                    test.bind(("127.0.0.1", port))
                except OSError:
                    break
                finally:
                    test.close()
                time.sleep(0.05)
            sender = subprocess.run(
                ["ffmpeg", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f", "mpegts",
                 "udp://127.0.0.1:%d?pkt_size=1316" % port],
                stdin=subprocess.DEVNULL, timeout=PATIENCE)
            self.assertEqual(sender.returncode, 0)
            playlist = os.path.join(seg, "index.m3u8")
            wait_for_segments(playlist, 2)
            run.send_signal(signal.SIGINT)
            out, err = finish(run)
        finally:
            run.kill()
            run.wait()
        self.assertEqual(run.returncode, 0, err)
        with open(playlist) as f:
            last = parse_live_playlist(f.read())
        self.assertTrue(last["ended"])
        # The signal may come before the tool has read all that was sent: what it wrote is
        # the sender's pictures from the first on, whole, at least the two closed segments.
        frames = int(summary_field(out, "frames").split()[0])
        self.assertGreaterEqual(frames, 60)
        whole = self.path("whole.mp4")
        join_segments(seg, last["segments"], whole)
        self.assertEqual(frame_hashes(whole), frame_hashes(clip)[:frames])

    def test_other_names_are_local_files(self):
        # No other FFmpeg protocol is reached through INPUT: these are file names.
        for name in ["file:///etc/hostname", "ftp://127.0.0.1/a.ts", "concat:/etc/hostname",
                     "pipe:0", "rtp://127.0.0.1:5004"]:
            with self.subTest(name=name):
                run = subprocess.run([FRAGMUX, "--live", "--segments", self.path("seg"), name],
                                     capture_output=True, text=True, timeout=PATIENCE,
                                     stdin=subprocess.DEVNULL)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr, "fragmux: cannot open '%s': No such file or "
                                 "directory\n" % name)


class LiveMemoryTest(CliTestCase):
    def test_memory_stays_flat_for_an_hour_of_input(self):
        # One hour at 30 fps, every frame a key frame and so a segment (108000 of them), fed
        # as fast as the tool takes it. Resident memory after the first minute of input stays
        # within 1 MiB. The segments go to memory-backed storage where there is some.
        one_second = self.path("second.h264")
        make_clip(one_second, frames=30, rate="30", size="64x64", gop=1, bframes=0,
                  extra=["-f", "h264"])
        with open(one_second, "rb") as f:
            block = f.read()
        base = "/dev/shm" if os.path.isdir("/dev/shm") else None
        with tempfile.TemporaryDirectory(prefix="fragmux-live-", dir=base) as seg:
            run = subprocess.Popen([FRAGMUX, "-q", "--live", "--fragment", "keyframe",
                                    "--segments", seg, "-"], stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            samples = []
            try:
                for second in range(3600):
                    run.stdin.write(block)
                    if second % 60 == 59:
                        run.stdin.flush()
                        with open("/proc/%d/status" % run.pid) as f:
                            rss = re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M)
                        samples.append(int(rss.group(1)) * 1024)
                run.stdin.close()
                err = run.stderr.read().decode()
                self.assertEqual(run.wait(timeout=PATIENCE), 0, err)
            finally:
                run.kill()
                run.wait()
            growth = max(samples) - samples[0]
            self.assertLessEqual(growth, 1 << 20, "grew %d bytes after the first minute: %s"
                                 % (growth, samples))
            self.assertLessEqual(len([n for n in os.listdir(seg) if n.endswith(".m4s")]), 12)


if __name__ == "__main__":
    unittest.main()
