#!/usr/bin/env python3
"""Reads the sound cases (av_prepare.py) with ffprobe, ffmpeg's framemd5, mediainfo and GStreamer
and compares them with what was fed in: every packet's times on both tracks, the audio packets'
bytes and decoded samples against the source clip's, each track's format, and a decode of every
track to its end."""

import concurrent.futures
import json
import os
import re
import subprocess
import sys
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_common import Checker, Results, work_dir  # noqa: E402

MEDIAINFO_FORMATS = {"aac": "AAC", "opus": "Opus", "mp3": "MPEG Audio", "flac": "FLAC"}


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          errors="replace", timeout=600)


def file_of(case, kind):
    return next(f["file"] for f in case["files"] if f["kind"] in (kind, "both"))


def check_times(k, case):
    """ffprobe's per-packet pts and dts of each track are the fed ones, on one timeline."""
    tracks = [("video", case["video"], Fraction(1, case["video_rate"])),
              ("audio", case["audio"], Fraction(1, case["audio_rate"]))]
    for kind, fed, unit in tracks:
        path = file_of(case, kind)
        out = run(["ffprobe", "-v", "error", "-select_streams", kind[0], "-show_entries",
                   "stream=time_base,start_time:packet=pts,dts", "-of", "json", path])
        k.equal(f"ffprobe exit status ({kind})", out.returncode, 0)
        k.equal(f"ffprobe errors ({kind})", out.stderr.strip(), "")
        info = json.loads(out.stdout or "{}")
        if not info.get("streams"):
            k.true(f"a {kind} stream", False)
            continue
        tb = Fraction(info["streams"][0]["time_base"])
        got = [(Fraction(int(p["pts"])) * tb, Fraction(int(p["dts"])) * tb)
               for p in info.get("packets", [])]
        want = [(pts * unit, dts * unit) for pts, dts in fed]
        k.equal(f"{kind} packets", len(got), len(want))
        wrong = [i for i, (g, w) in enumerate(zip(got, want)) if g != w]
        k.equal(f"{kind} packets whose times differ (first)", wrong[:1], [])
        k.equal(f"{kind} start_time", Fraction(info["streams"][0]["start_time"]),
                Fraction(round(want[0][0] * 1000000), 1000000))


def framemd5(path, copy):
    # Decoders keep what a container asks them to trim (an edit list, a LAME tag, Ogg's end
    # granule), which the muxer is not told of: both sides are decoded untrimmed.
    trims = ["-flags2", "+skip_manual"] + (["-ignore_editlist", "1"] if path.endswith(".m4a")
                                          else [])
    out = run(["ffmpeg", "-nostdin", "-v", "error"] + trims + ["-i", path, "-map", "0:a"] +
              (["-c", "copy"] if copy else []) + ["-f", "framemd5", "-"])
    lines = [line.split(",") for line in out.stdout.splitlines() if not line.startswith("#")]
    return out.returncode, [(int(f[4]), f[5].strip()) for f in lines if len(f) >= 6]


def check_md5(k, case):
    """The audio packets' bytes, and the samples they decode to, equal the source clip's (the
    frames of it that were fed)."""
    mine = file_of(case, "audio")
    for copy, what in ((True, "packet"), (False, "decoded frame")):
        status, got = framemd5(mine, copy)
        _, want = framemd5(case["audio_source"], copy)
        want = want[:len(case["audio"])]
        k.equal(f"framemd5 exit status ({what}s)", status, 0)
        k.equal(f"{what} count", len(got), len(case["audio"]))
        wrong = [i for i, (g, w) in enumerate(zip(got, want)) if g != w]
        k.equal(f"{what}s whose size or md5 differ (first of {len(wrong)})", wrong[:1], [])


def check_mediainfo(k, case):
    for f in case["files"]:
        out = run(["mediainfo", "--Output=JSON", f["file"]])
        tracks = json.loads(out.stdout or "{}").get("media", {}).get("track", [])
        types = [t["@type"] for t in tracks if t["@type"] != "General"]
        want = {"both": ["Video", "Audio"], "video": ["Video"], "audio": ["Audio"]}[f["kind"]]
        k.equal(f"mediainfo tracks of {f['kind']}.mp4", types, want)
        for t in tracks:
            if t["@type"] != "Audio":
                continue
            k.equal("mediainfo audio format", t.get("Format"), MEDIAINFO_FORMATS[case["codec"]])
            k.equal("mediainfo sampling rate", t.get("SamplingRate"), str(case["audio_rate"]))
            # mediainfo 23.04 gives no channel count for Opus in MP4.
            if case["codec"] != "opus":
                k.equal("mediainfo channels", t.get("Channels"), str(case["channels"]))


CHAIN = re.compile(r"last-message = chain .*\(fakesink\d+:sink\)")
DECODERS = {"video": ["avdec_h264"], "audio": ["decodebin", "!", "audioconvert"]}


def decode_track(path, track, other):
    """Decodes one track with its buffers counted; the other track, if any, goes to a silent
    sink (a pad of qtdemux left unlinked stops the pipeline)."""
    pipeline = ["filesrc", f"location={path}", "!", "qtdemux", "name=d", f"d.{track}_0", "!",
                "queue", "!"] + DECODERS[track] + ["!", "fakesink", "silent=false", "sync=false"]
    if other:
        pipeline += [f"d.{other}_0", "!", "queue", "!", "fakesink", "sync=false"]
    out = run(["gst-launch-1.0", "-v"] + pipeline)
    return out, out.stdout + out.stderr


def check_gstreamer(k, case):
    """Every track decoded to the end; the pictures counted."""
    for f in case["files"]:
        tracks = {"both": ["video", "audio"], "video": ["video"], "audio": ["audio"]}[f["kind"]]
        for track in tracks:
            other = next((t for t in tracks if t != track), None)
            out, text = decode_track(f["file"], track, other)
            k.equal(f"gst-launch exit status ({f['kind']}, {track})", out.returncode, 0)
            k.true(f"pipeline reached end of stream ({f['kind']}, {track})",
                   'Got EOS from element "pipeline0"' in text)
            errors = [line for line in text.splitlines()
                      if line.startswith(("ERROR:", "WARNING:"))]
            k.equal("errors and warnings", errors[:3], [])
            buffers = len(CHAIN.findall(text))
            if track == "video":
                k.equal(f"decoded pictures ({f['kind']})", buffers, len(case["video"]))
            else:
                k.true(f"decoded sound buffers ({buffers}, {f['kind']})", buffers > 0)


def check(case):
    k = Checker()
    k.equal("problems while muxing", case["problems"], [])
    for step in (check_times, check_md5, check_mediainfo, check_gstreamer):
        try:
            step(k, case)
        except Exception as e:  # one reader's crash is that case's failure
            k.failures.append(f"{step.__name__}: {e!r}")
    return k.failures


def main():
    work = work_dir()
    with open(os.path.join(work, "av", "cases.json")) as f:
        cases = json.load(f)
    results = Results(work, "av-readers")
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        verdicts = list(pool.map(check, cases))
    for case, failures in zip(cases, verdicts):
        results.add(f"sound {case['case']}", failures, "ffprobe, framemd5, mediainfo, GStreamer")
    sys.exit(results.save())


if __name__ == "__main__":
    main()
