"""Helpers for the command-line tests: running fragmux, making clips with the ffmpeg command,
and reading results back with ffprobe (a reader independent of the tool)."""

import hashlib
import json
import os
import re
import subprocess
import tempfile
import unittest
from fractions import Fraction

FRAGMUX = os.environ.get("FRAGMUX", "")
SOURCE_DIR = os.path.dirname(os.path.abspath(__file__))
TICK = 1.0 / 12800  # the library's track timescale


def run_fragmux(args, cwd=None, timeout=300):
    return subprocess.run([FRAGMUX] + list(args), cwd=cwd, capture_output=True, text=True,
                          timeout=timeout)


def ffmpeg(args, timeout=300):
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + list(args), check=True, timeout=timeout,
                   stdin=subprocess.DEVNULL)


def make_clip(path, frames, rate="25", size="320x240", gop=25, bframes=2, video_filter=None,
              extra=()):
    """An H.264 clip of a moving test picture, made with libx264."""
    args = ["-f", "lavfi", "-i", "testsrc2=size=%s:rate=%s" % (size, rate),
            "-frames:v", str(frames)]
    if video_filter:
        args += ["-vf", video_filter]
    args += ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
             "-bf", str(bframes), "-g", str(gop), "-sc_threshold", "0"]
    ffmpeg(args + list(extra) + [path])


def make_hevc(path, frames=60, size="320x240", gop=25, rate="25", extra=()):
    """An HEVC clip made with libx265: closed GOPs, 3 B-frames."""
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=%s:rate=%s" % (size, rate), "-frames:v",
            str(frames), "-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params",
            "keyint=%d:min-keyint=%d:scenecut=0:open-gop=0:bframes=3:log-level=error"
            % (gop, gop)] + list(extra) + [path])


def make_av1(path, frames=60, gop=25):
    """An AV1 clip made with libsvtav1 (its fastest preset), 320x240 at 25 fps. SVT_LOG=1 keeps
    its settings off standard error."""
    args = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
            "-frames:v", str(frames), "-c:v", "libsvtav1", "-preset", "12", "-g", str(gop),
            "-pix_fmt", "yuv420p", path]
    subprocess.run(args, check=True, timeout=300, stdin=subprocess.DEVNULL,
                   env=dict(os.environ, SVT_LOG="1"))


def remux(source, target, extra=()):
    ffmpeg(["-i", source, "-map", "0:v", "-c", "copy"] + list(extra) + [target])


def probe(path, entries, stream="v:0", count=False):
    """ffprobe's JSON for entries of the selected streams (all with stream=None)."""
    args = ["ffprobe", "-v", "error", "-of", "json", "-show_entries", entries]
    if stream:
        args += ["-select_streams", stream]
    if count:
        args.append("-count_packets")
    out = subprocess.run(args + [path], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def stream_info(path):
    return probe(path, "stream=codec_name,profile,level,width,height,r_frame_rate,duration,"
                       "nb_read_packets", count=True)["streams"][0]


def packets(path):
    """(pts, dts, duration, key) in seconds, in decoding order; dts None where unknown."""
    result = []
    for p in probe(path, "packet=pts_time,dts_time,duration_time,flags")["packets"]:
        dts = p.get("dts_time")
        result.append((float(p["pts_time"]), float(dts) if dts is not None else None,
                       float(p.get("duration_time", 0)), "K" in p["flags"]))
    return result


def exact_times(path):
    """[(pts, dts)] as exact fractions of a second, in decoding order; dts None where unknown."""
    data = probe(path, "stream=time_base:packet=pts,dts")
    base = Fraction(data["streams"][0]["time_base"])
    return [(p["pts"] * base, p["dts"] * base if "dts" in p else None) for p in data["packets"]]


def frame_hashes(path):
    """MD5 of each decoded picture, in presentation order. Each exactly once: without
    passthrough, FFmpeg 7 makes a variable-rate input constant for framemd5, dropping frames."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode",
                          "passthrough", "-f", "framemd5", "-"],
                         check=True, capture_output=True, text=True).stdout
    return [line.rsplit(",", 1)[1].strip() for line in out.splitlines()
            if line and not line.startswith("#")]


def decodes_cleanly(path):
    run = subprocess.run(["ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"],
                         capture_output=True, text=True)
    return run.returncode == 0 and run.stderr == ""


def top_boxes(data):
    """[(type, offset, size)] of the top-level ISO BMFF boxes; raises on a bad size."""
    boxes, at = [], 0
    while at < len(data):
        size = int.from_bytes(data[at:at + 4], "big")
        kind = data[at + 4:at + 8].decode("latin-1")
        if size == 1:
            size = int.from_bytes(data[at + 8:at + 16], "big")
        if size < 8 or at + size > len(data):
            raise ValueError("bad box size at %d" % at)
        boxes.append((kind, at, size))
        at += size
    return boxes


def child_box(data, path):
    """The payload of the first box along path (e.g. ["moof", "traf", "tfdt"]), or None."""
    for kind in path:
        found = None
        for name, at, size in top_boxes(data):
            if name == kind:
                found = data[at + 8:at + size]
                break
        if found is None:
            return None
        data = found
    return data


def fragment_timing(init, segment):
    """(decode time of the first sample, sum of the sample durations, sample count) of the video
    track of one moof, in ticks of the track timescale, read from tfdt, trun, tfhd and trex."""
    trex = child_box(init, ["moov", "mvex", "trex"])
    default = int.from_bytes(trex[16:20], "big")
    tfhd = child_box(segment, ["moof", "traf", "tfhd"])
    flags = int.from_bytes(tfhd[1:4], "big")
    at = 8 + (8 if flags & 1 else 0) + (4 if flags & 2 else 0)
    if flags & 8:
        default = int.from_bytes(tfhd[at:at + 4], "big")
    tfdt = child_box(segment, ["moof", "traf", "tfdt"])
    start = int.from_bytes(tfdt[4:12] if tfdt[0] == 1 else tfdt[4:8], "big")
    trun = child_box(segment, ["moof", "traf", "trun"])
    flags = int.from_bytes(trun[1:4], "big")
    count = int.from_bytes(trun[4:8], "big")
    at = 8 + (4 if flags & 1 else 0) + (4 if flags & 4 else 0)
    fields = [bit for bit in (0x100, 0x200, 0x400, 0x800) if flags & bit]
    ticks = 0
    for _ in range(count):
        ticks += int.from_bytes(trun[at:at + 4], "big") if flags & 0x100 else default
        at += 4 * len(fields)
    return start, ticks, count


def avcc_codec(data):
    """avc1.PPCCLL from the first avcC box in data."""
    at = data.index(b"avcC")
    return "avc1." + data[at + 5:at + 8].hex()


def read_playlist(path):
    with open(path) as f:
        lines = f.read().splitlines()
    playlist = {"lines": lines, "tags": {}, "segments": []}
    duration = None
    for line in lines:
        if line.startswith("#EXTINF:"):
            duration = float(line[len("#EXTINF:"):].split(",")[0])
        elif line.startswith("#"):
            name, _, value = line.partition(":")
            playlist["tags"][name] = value
        elif line:
            playlist["segments"].append((line, duration))
            duration = None
    return playlist


def read_mpd(path):
    """The DASH manifest's MPD attributes and its one representation's timeline."""
    import xml.etree.ElementTree as ET
    ns = {"d": "urn:mpeg:dash:schema:mpd:2011"}
    root = ET.parse(path).getroot()
    template = root.find("d:Period/d:AdaptationSet/d:Representation/d:SegmentTemplate", ns)
    adaptation = root.find("d:Period/d:AdaptationSet", ns)
    representation = root.find("d:Period/d:AdaptationSet/d:Representation", ns)
    segments = []
    t = 0
    for s in template.findall("d:SegmentTimeline/d:S", ns):
        t = int(s.get("t", t))
        for _ in range(int(s.get("r", "0")) + 1):
            segments.append((t, int(s.get("d"))))
            t += int(s.get("d"))
    number = int(template.get("startNumber", "1"))
    return {"mpd": dict(root.attrib), "adaptation": dict(adaptation.attrib),
            "template": dict(template.attrib),
            "representation": dict(representation.attrib),
            "timescale": int(template.get("timescale")),
            "segments": [(number + i, t, d) for i, (t, d) in enumerate(segments)]}


def iso_duration(text):
    match = re.fullmatch(r"PT(?:(\d+)H)?(?:(\d+)M)?(?:([\d.]+)S)?", text)
    hours, minutes, seconds = match.groups()
    return int(hours or 0) * 3600 + int(minutes or 0) * 60 + float(seconds or 0)


def summary_field(stdout, name):
    match = re.search(r"^%s +(.*)$" % re.escape(name), stdout, re.M)
    return match.group(1) if match else None


def segment_files(directory):
    return sorted(n for n in os.listdir(directory) if re.fullmatch(r"seg-\d{5}\.m4s", n))


def joined(directory, names):
    data = b""
    for name in names:
        with open(os.path.join(directory, name), "rb") as f:
            data += f.read()
    return data


def md5(data):
    return hashlib.md5(data).hexdigest()


class CliTestCase(unittest.TestCase):
    """Gives each test a fresh working directory."""

    @classmethod
    def setUpClass(cls):
        if not FRAGMUX or not os.access(FRAGMUX, os.X_OK):
            raise RuntimeError("set FRAGMUX to the fragmux binary (CTest does)")
        cls._class_dir = tempfile.TemporaryDirectory(prefix="fragmux-cli-")
        cls.clips = cls._class_dir.name

    @classmethod
    def tearDownClass(cls):
        cls._class_dir.cleanup()

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="fragmux-run-")
        self.work = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, *names):
        return os.path.join(self.work, *names)

    def fragmux_ok(self, args, cwd=None):
        run = run_fragmux(args, cwd=cwd or self.work)
        self.assertEqual(run.returncode, 0, "fragmux %s failed: %s" % (args, run.stderr))
        return run
