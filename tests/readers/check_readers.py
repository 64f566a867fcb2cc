"""The reader-by-output table: a few inputs packaged by the tool (-o, HLS, DASH) and by ffmpeg's own
muxers (fragmented MP4, HLS with fMP4 segments, DASH) from the same input, each read by VLC 3.0,
mpv and GStreamer's playbin and playbin3, counting the pictures each one puts out.
Each reader takes its input over HTTP from the loopback, as a viewer would (GStreamer's newer
HLS and DASH readers take no file:// segments).
usage: check_readers.py FRAGMUX WORK_DIR    (make check-readers)
Prints the table; exits 1 if a reader fails the tool's output where it plays ffmpeg's."""

import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from test_cli_player import Server  # noqa: E402  python3 -m http.server on a free loopback port

KEYS = ["-force_key_frames", "expr:gte(t,n_forced)", "-vsync", "passthrough"]
X264 = ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-sc_threshold", "0"]
SOURCE = "testsrc2=size=320x240:rate=%s:d=%s"
NOBODY = 65534  # VLC refuses to run as root


def ffmpeg(args, quiet=False):
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + args, check=True, stdin=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL if quiet else None)


def make_inputs(work):
    """{name: (path, frames, shape)}: shape is the picture a reader should show (w, h)."""
    def path(name):
        return os.path.join(work, name + ".mp4")
    plain = ["-f", "lavfi", "-i", SOURCE % (25, 3)] + X264 + ["-bf", "2", "-g", "25"]
    ffmpeg(plain + [path("25fps")])
    ffmpeg(["-f", "lavfi", "-i", SOURCE % (25, 3), "-vf", "select='not(eq(n\\,49))'"] + X264 +
           ["-bf", "0", "-g", "250"] + KEYS + [path("dropped")])
    ffmpeg(["-filter_complex", "%s[a];%s[b];%s[c];[a][b][c]concat=n=3" % (
        SOURCE % (25, 1), SOURCE % (30, 1), SOURCE % (15, 1))] + X264 + ["-bf", "2", "-g", "250"]
        + KEYS + ["-video_track_timescale", "90000", path("25-30-15fps")])
    ffmpeg(plain + ["-vf", "setsar=16/15", path("sar16-15")])
    # A display matrix turned 90 degrees: FFmpeg 5.1 takes it as metadata, 7.1 as an option.
    try:
        ffmpeg(["-display_rotation", "90", "-i", path("25fps"), "-c", "copy", path("rotated")],
               quiet=True)
    except subprocess.CalledProcessError:
        ffmpeg(["-i", path("25fps"), "-c", "copy", "-metadata:s:v", "rotate=270",
                path("rotated")])
    # Sound: the tool reads no sound from files yet, so its built-in pattern with the tests'
    # AAC tone (from the first picture on) is the input, and ffmpeg packages the tool's -o file.
    return {"sound": (None, 75, (320, 240)),
            "25fps": (path("25fps"), 75, (320, 240)),
            "dropped": (path("dropped"), 74, (320, 240)),
            "25-30-15fps": (path("25-30-15fps"), 70, (320, 240)),
            "sar16-15": (path("sar16-15"), 75, (341, 240)),
            "rotated": (path("rotated"), 75, (240, 320))}


def package(fragmux, source, out):
    """{output: the file a reader opens}, the tool's and ffmpeg's."""
    os.makedirs(out, exist_ok=True)
    env = None
    if source is None:
        env = dict(os.environ, FRAGMUX_TEST_TONE="0")
        args = ["--duration", "3", "--fps", "25", "--size", "320x240"]
    else:
        args = [source]
    subprocess.run([fragmux, "-q", "-o", os.path.join(out, "tool.mp4"), "--segments",
                    os.path.join(out, "tool")] + args, check=True, env=env)
    source = source or os.path.join(out, "tool.mp4")
    ffmpeg(["-i", source, "-c", "copy", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
            os.path.join(out, "ffmpeg.mp4")])
    os.makedirs(os.path.join(out, "ffmpeg-hls"), exist_ok=True)
    ffmpeg(["-i", source, "-c", "copy", "-f", "hls", "-hls_segment_type", "fmp4", "-hls_time",
            "1", "-hls_playlist_type", "vod", os.path.join(out, "ffmpeg-hls", "index.m3u8")])
    os.makedirs(os.path.join(out, "ffmpeg-dash"), exist_ok=True)
    ffmpeg(["-i", source, "-c", "copy", "-f", "dash", "-seg_duration", "1",
            os.path.join(out, "ffmpeg-dash", "manifest.mpd")])
    return {"tool -o": os.path.join(out, "tool.mp4"),
            "tool HLS": os.path.join(out, "tool", "index.m3u8"),
            "tool DASH": os.path.join(out, "tool", "manifest.mpd"),
            "ffmpeg fMP4": os.path.join(out, "ffmpeg.mp4"),
            "ffmpeg HLS": os.path.join(out, "ffmpeg-hls", "index.m3u8"),
            "ffmpeg DASH": os.path.join(out, "ffmpeg-dash", "manifest.mpd")}


class Hung:
    stdout = stderr = ""


def run(args, **kw):
    """The reader's output; a reader that has not ended after a minute counts as hung."""
    try:
        return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60, **kw)
    except subprocess.TimeoutExpired:
        return Hung()


def read_vlc(media, scratch):
    """VLC's scene filter writes every picture it would show. It plays in real time, and its
    count moves by a picture or two from run to run on the same file (either way), so it plays
    each three times: ([pictures of each run], None)."""
    counts = []
    for attempt in range(3):
        where = os.path.join(scratch, str(attempt))
        os.makedirs(where)
        if os.getuid() == 0:
            os.chown(where, NOBODY, NOBODY)
        as_nobody = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        run((as_nobody if os.getuid() == 0 else []) +
            ["cvlc", "-I", "dummy", "--vout=dummy", "--no-audio", "--play-and-exit",
             "--no-drop-late-frames", "--no-skip-frames", "--video-filter=scene",
             "--scene-ratio=1", "--scene-prefix=p", "--scene-format=png", "--scene-path=" + where,
             media], env=dict(os.environ, HOME=where))
        counts.append(len([n for n in os.listdir(where) if n.endswith(".png")]))
    return counts, None


def read_mpv(media, scratch):
    """mpv writes every picture with --vo=image; its display size (after rotation and pixel
    aspect ratio) from video-out-params."""
    os.makedirs(scratch)
    out = run(["mpv", "--no-config", "--ao=null", "--untimed", "--vo=image",
               "--vo-image-format=png", "--vo-image-outdir=" + scratch, "--really-quiet",
               "--term-playing-msg=SHAPE ${video-params/dw} ${video-params/dh} "
               "${video-params/rotate}", media])
    shape = None
    match = re.search(r"SHAPE (\d+) (\d+) (\d+)", out.stdout)
    if match:
        w, h, rotate = (int(g) for g in match.groups())
        shape = (h, w) if rotate in (90, 270) else (w, h)
    return len([n for n in os.listdir(scratch) if n.endswith(".png")]), shape


def read_gstreamer(element):
    def read(media, scratch):
        """playbin or playbin3 into a fakesink that logs each buffer; the shape from the caps
        and the image-orientation tag."""
        out = run(["gst-launch-1.0", "-v", "-t", element, "uri=" + media,
                   "video-sink=fakesink sync=false silent=false", "audio-sink=fakesink"])
        text = out.stdout + out.stderr
        frames = len(re.findall(r"last-message = chain", text))
        shape = None
        caps = re.findall(r"video/x-raw[^\n]*width=\(int\)(\d+), height=\(int\)(\d+)"
                          r"(?:[^\n]*pixel-aspect-ratio=\(fraction\)(\d+)/(\d+))?", text)
        if caps:
            w, h, n, d = caps[-1]
            w, h = int(w), int(h)
            if n:
                w = round(w * int(n) / int(d))
            if re.search(r"image.orientation: rotate-(90|270)", text):
                w, h = h, w
            shape = (w, h)
        return frames, shape
    return read


READERS = {"VLC": read_vlc, "mpv": read_mpv, "playbin": read_gstreamer("playbin"),
           "playbin3": read_gstreamer("playbin3")}


def cell(result, frames, shape):
    """(text, passed): the count ("75", or "74/75"; "74-76/75" for counts of several runs, which
    pass if one run gave them all), and WxH where the shown size is not the input's."""
    got, seen = result
    counts = sorted(set(got if isinstance(got, list) else [got]))
    span = "%d" % counts[0] if len(counts) == 1 else "%d-%d" % (counts[0], counts[-1])
    text = span if counts == [frames] else "%s/%d" % (span, frames)
    if seen is not None and seen != shape:
        text += " %dx%d" % seen
    return text, frames in counts and (seen is None or seen == shape)


def main():
    fragmux, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    inputs = make_inputs(work)
    jobs = []
    for name, (source, frames, shape) in inputs.items():
        for output, media in package(fragmux, source, os.path.join(work, name)).items():
            for reader in READERS:
                jobs.append((name, output, reader, media, frames, shape))
    scratch = os.path.join(work, "read")

    with Server(work) as server:
        def read(i):
            name, output, reader, media, frames, shape = jobs[i]
            url = server.base + os.path.relpath(media, work)
            return cell(READERS[reader](url, os.path.join(scratch, str(i))), frames, shape)

        with ThreadPoolExecutor(max(2, min(8, (os.cpu_count() or 2) // 2))) as pool:
            cells = list(pool.map(read, range(len(jobs))))
    table = {}
    for (name, output, reader, _, _, _), result in zip(jobs, cells):
        table[(name, output, reader)] = result
    print("Pictures each reader put out (of the input's; a-b: the counts of VLC's three runs; WxH "
          "where the shown size is wrong)\n")
    print("| input | output | " + " | ".join(READERS) + " |")
    print("|---|---|" + "---|" * len(READERS))
    worse = []
    for name, (_, frames, shape) in inputs.items():
        for output in package_names():
            row = [table[(name, output, reader)][0] for reader in READERS]
            print("| %s (%d) | %s | %s |" % (name, frames, output, " | ".join(row)))
            if output.startswith("tool"):
                twin = output.replace("tool -o", "ffmpeg fMP4").replace("tool", "ffmpeg")
                for reader in READERS:
                    if table[(name, twin, reader)][1] and not table[(name, output, reader)][1]:
                        worse.append("%s %s in %s" % (name, output, reader))
    if worse:
        print("\nThe tool's output fails where ffmpeg's plays: " + "; ".join(worse))
    return 1 if worse else 0


def package_names():
    return ["tool -o", "tool HLS", "tool DASH", "ffmpeg fMP4", "ffmpeg HLS", "ffmpeg DASH"]


if __name__ == "__main__":
    sys.exit(main())
