#!/usr/bin/env python3
"""Makes the sound cases: a libx264 clip and one clip per audio codec (aac, libopus, libmp3lame,
flac), split into frames with ffprobe, muxed through the ctypes host (foreign_host.py) as one
muxer with both tracks ("muxed") and as a video muxer beside an audio-only muxer ("split"). The
sound starts 120 ms after the picture; fragments end at every key frame (one second). What was
fed in goes to av/cases.json; the readers compare against that.

usage: av_prepare.py LIBFRAGMUX   (E2E_WORK names the work directory)
"""

import json
import os
import shutil
import subprocess
import sys
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_common import work_dir  # noqa: E402
from foreign_host import FRAGMUX_PARAM_START_OFFSET, Host, Muxer, load  # noqa: E402

RATE, FRAMES, GOP = 25, 100, 25  # four seconds of picture
DELAY = Fraction(12, 100)  # the sound starts this much later
# name, file, encoder options, codec id, the MSE codecs string (None: "from the stream")
AUDIO = [
    ("aac", "a.m4a", ["-c:a", "aac", "-ar", "48000", "-ac", "2"], 86018, "mp4a.40.2"),
    ("opus", "a.ogg", ["-c:a", "libopus", "-ar", "48000", "-ac", "2"], 86076, "opus"),
    ("mp3", "a.mp3", ["-c:a", "libmp3lame", "-ar", "44100", "-ac", "2"], 86017, "mp3"),
    ("flac", "a.flac", ["-c:a", "flac", "-ar", "48000", "-ac", "2"], 86028, "flac"),
]
MODES = ["muxed", "split"]


def run(cmd):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True).stdout


def hex_dump(text):
    """ffprobe's hex dump ("00000000: 0102 0304 ...  ascii" lines) as bytes."""
    out = bytearray()
    for line in (text or "").splitlines():
        if ":" in line:
            out += bytes.fromhex(line.split(":", 1)[1][1:].split("  ")[0].replace(" ", ""))
    return bytes(out)


def probe(path, selector):
    info = json.loads(run(["ffprobe", "-v", "error", "-select_streams", selector, "-show_streams",
                           "-show_packets", "-show_data", "-of", "json", path]))
    stream = info["streams"][0]
    packets = [{"pts": int(p["pts"]), "dts": int(p["dts"]), "key": "K" in p["flags"],
                "duration": int(p.get("duration", 0)), "data": hex_dump(p.get("data"))}
               for p in info["packets"]]
    return stream, packets


def make_video(work):
    path = os.path.join(work, "v.mp4")
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         f"testsrc2=size=320x240:rate={RATE}", "-frames:v", str(FRAMES), "-c:v", "libx264",
         "-preset", "veryfast", "-bf", "0", "-g", str(GOP), "-keyint_min", str(GOP),
         "-sc_threshold", "0", "-pix_fmt", "yuv420p", path])
    stream, packets = probe(path, "v:0")
    tb = Fraction(stream["time_base"])
    first = packets[0]["dts"]
    frames = [dict(p, pts=int((p["pts"] - first) * tb * RATE), dts=int((p["dts"] - first) * tb * RATE))
              for p in packets]
    extradata = hex_dump(stream["extradata"])
    return {"avcc": extradata, "rate": (RATE, 1), "size": (320, 240), "frames": frames,
            "codec": "avc1.%02x%02x%02x" % tuple(extradata[1:4])}


def make_audio(work, row):
    name, file, options, codec, _ = row
    path = os.path.join(work, file)
    # The sound ends where the picture does.
    seconds = Fraction(FRAMES, RATE) - DELAY
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000", "-t", str(float(seconds))] + options + [path])
    stream, packets = probe(path, "a:0")
    rate = int(stream["sample_rate"])
    tb = Fraction(stream["time_base"])
    start = int(DELAY * rate)
    first = packets[0]["dts"]
    frames = [dict(p, pts=start + int((p["pts"] - first) * tb * rate),
                   dts=start + int((p["dts"] - first) * tb * rate),
                   duration=int(p["duration"] * tb * rate)) for p in packets]
    # Encoders add frames at the end (priming moves the rest later): the frames fed are those
    # that end within half a frame after the picture, so that both tracks end together.
    end = Fraction(FRAMES, RATE) * rate + Fraction(frames[0]["duration"], 2)
    frames = [f for f in frames if f["dts"] + f["duration"] <= end]
    return {"source": path, "codec": codec, "rate": rate, "channels": int(stream["channels"]),
            "config": hex_dump(stream.get("extradata")), "frames": frames, "start": start}


def last_length(codec, audio):
    """How long the last frame fed lasts. Ogg shortens the last Opus frame by its end granule,
    which an MP4 without an edit list does not: there it lasts its whole 20 ms, as the others."""
    return audio["frames"][0 if codec == "opus" else -1]["duration"]


def mux(host, video, audio, mode):
    """Feeds the frames in time order, closing every muxer's fragment before each key frame."""
    if mode == "muxed":
        both = Muxer(host, video=video, audio=audio)
        muxers, v_muxer, a_muxer = [both], both, both
    else:
        v_muxer = Muxer(host, video=video)
        # The audio muxer starts later: its first frame lies DELAY after the video's zero.
        a_muxer = Muxer(host, audio=audio, parameters=[(FRAGMUX_PARAM_START_OFFSET,
                                                       audio["start"])])
        muxers = [v_muxer, a_muxer]
    problems = []
    if a_muxer.add_result != 0:
        problems.append(f"audio track refused: {a_muxer.add_result}")
    for m in muxers:
        if m.header() != 0:
            problems.append("header refused")
    a = 0
    frames = audio["frames"]
    for i, f in enumerate(video["frames"]):
        if i > 0 and f["key"]:
            for m in muxers:
                if m.close() != 1:
                    problems.append(f"close before frame {i} refused")
        while a < len(frames) and Fraction(frames[a]["dts"], audio["rate"]) < Fraction(i, RATE):
            if a_muxer.frame(True, frames[a]["data"], frames[a]["pts"], frames[a]["dts"]) != 0:
                problems.append(f"audio frame {a} refused")
            a += 1
        if v_muxer.frame(False, f["data"], f["pts"], f["dts"], 1 if f["key"] else 0) != 0:
            problems.append(f"video frame {i} refused")
    for k in range(a, len(frames)):
        a_muxer.frame(True, frames[k]["data"], frames[k]["pts"], frames[k]["dts"])
    for m in muxers:
        if m.end() != 0:
            problems.append("trailer refused")
    return muxers, problems


def main():
    work = os.path.join(work_dir(), "av")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    host = Host(load(sys.argv[1]))
    video = make_video(work)
    cases = []
    for row in AUDIO:
        audio = make_audio(work, row)
        for mode in MODES:
            name = f"{row[0]}/{mode}"
            out = os.path.join(work, name.replace("/", "-"))
            os.makedirs(out)
            muxers, problems = mux(host, video, audio, mode)
            files = []
            for m, kind in zip(muxers, ["both"] if mode == "muxed" else ["video", "audio"]):
                with open(os.path.join(out, f"{kind}.mp4"), "wb") as f:
                    f.write(m.sink.stream)
                files.append({"kind": kind, "file": os.path.join(out, f"{kind}.mp4"),
                              "segments": len(m.segments)})
            cases.append({
                "case": name, "codec": row[0], "mode": mode, "files": files, "problems": problems,
                "audio_source": audio["source"], "audio_rate": audio["rate"],
                "channels": audio["channels"], "mse_audio": row[4], "mse_video": video["codec"],
                "video": [[f["pts"], f["dts"]] for f in video["frames"]], "video_rate": RATE,
                "audio": [[f["pts"], f["dts"]] for f in audio["frames"]],
                "audio_frame": audio["frames"][0]["duration"],
                "audio_end": audio["frames"][-1]["dts"] + last_length(row[0], audio)})
    with open(os.path.join(work, "cases.json"), "w") as f:
        json.dump(cases, f, indent=1)
    for c in cases:
        print(c["case"], "problems:", c["problems"] or "none")
    sys.exit(1 if any(c["problems"] for c in cases) else 0)


if __name__ == "__main__":
    main()
