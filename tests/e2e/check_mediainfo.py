#!/usr/bin/env python3
"""Reads every case's stream with mediainfo (its summary and its box-by-box trace) and compares
it with what was fed in."""

import concurrent.futures
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_common import Checker, Results, case_path, load_cases, work_dir  # noqa: E402

PROFILES = {66: "Baseline", 77: "Main", 88: "Extended", 100: "High"}
FLAG_BLOCK = re.compile(r"^(\w+_flags) \(\d+ bytes\)$")
SAMPLE = re.compile(r"^sample - \d+ ")


def number(value):
    return int(value.split()[0])


def read_trace(text):
    """Pulls the boxes this check needs out of mediainfo's trace (one field per line, prefixed
    with the field's offset in hex). Sample values are resolved the ISO BMFF way: a field in the
    run, else the fragment header's default, else the movie's track-extends default."""
    trace = {"timescales": [], "handlers": [], "entries": [], "avc1": [], "fragments": [],
             "tfra": [], "traks": 0}
    box = None
    block = None
    trex = {}
    for line in text.splitlines():
        head, _, rest = line.partition(" ")
        rest = rest.strip()
        match = FLAG_BLOCK.match(rest)
        if match:
            block = match.group(1)
            if box == "trun" and block == "sample_flags":
                fragment["samples"][-1]["flags"] = {}
            continue
        if box == "trun" and SAMPLE.match(rest):
            fragment["samples"].append({})
            block = None
            continue
        if box == "tfra" and rest.startswith("entry ("):
            trace["tfra"].append({})
            continue
        key, sep, value = rest.partition(":")
        if not sep:
            continue
        key, value = key.strip(), value.strip()
        if key == "Name":
            box, block = value, None
            if box == "trak":
                trace["traks"] += 1
            elif box == "avc1":
                trace["avc1"].append({})
            elif box == "moof":
                fragment = {"offset": int(head, 16) - 4, "tfhd": {}, "trun": {}, "samples": []}
                trace["fragments"].append(fragment)
            continue
        if box == "mdhd" and key == "Time scale":
            trace["timescales"].append(number(value))
        elif box == "hdlr" and key == "Component subtype":
            trace["handlers"].append(value)
        elif box == "avc1" and key in ("Width", "Height"):
            trace["avc1"][-1][key] = number(value)
        elif box == "avcC" and key in ("AVCProfileIndication", "AVCLevelIndication"):
            trace["avc1"][-1][key] = number(value)
        elif box == "trex":
            if block == "default_sample_flags" and key == "sample_is_difference_sample":
                trex["non_sync"] = value == "Yes"
            elif key in ("default_sample_duration", "default_sample_size"):
                trex[key] = number(value)
        elif box == "tfhd":
            if block == "default_sample_flags" and key == "sample_is_non_sync_sample":
                fragment["tfhd"]["non_sync"] = value == "Yes"
            elif key in ("default_sample_duration", "default_sample_size"):
                fragment["tfhd"][key] = number(value)
        elif box == "tfdt" and key == "baseMediaDecodeTime":
            fragment["tfdt"] = number(value)
        elif box == "trun":
            if block == "first_sample_flags" and key == "sample_is_non_sync_sample":
                fragment["trun"]["first_non_sync"] = value == "Yes"
            elif block == "sample_flags" and key == "sample_is_non_sync_sample":
                fragment["samples"][-1]["flags"]["non_sync"] = value == "Yes"
            elif key == "sample_count":
                fragment["trun"]["sample_count"] = number(value)
            elif key == "Version":
                fragment["trun"]["version"] = number(value)
            elif key.startswith("sample-") and key.endswith("-present"):
                fragment["trun"]["per_sample"] = (fragment["trun"].get("per_sample", False)
                                                  or value == "Yes")
            elif fragment["samples"] and key.startswith("sample_"):
                fragment["samples"][-1][key] = number(value)
        elif box == "tfra" and trace["tfra"] and key in ("time", "moof_offset"):
            trace["tfra"][-1][key] = number(value)

    # A run without any per-sample field: mediainfo 23 still lists its samples (empty), 25 lists
    # none. They are the run's sample_count samples of default values either way.
    for fragment in trace["fragments"]:
        if not fragment["samples"] and fragment["trun"].get("per_sample") is False:
            fragment["samples"] = [{} for _ in range(fragment["trun"].get("sample_count", 0))]

    samples = []
    for n, fragment in enumerate(trace["fragments"]):
        dts = fragment.get("tfdt")
        defaults = {**trex, **fragment["tfhd"]}
        for i, s in enumerate(fragment["samples"]):
            if "flags" in s:
                non_sync = s["flags"].get("non_sync")
            elif i == 0 and "first_non_sync" in fragment["trun"]:
                non_sync = fragment["trun"]["first_non_sync"]
            else:
                non_sync = defaults.get("non_sync", False)
            duration = s.get("sample_duration", defaults.get("default_sample_duration"))
            cto = s.get("sample_composition_time_offset", 0)
            if fragment["trun"].get("version") == 1 and cto >= 1 << 31:  # signed in version 1
                cto -= 1 << 32
            samples.append({
                "fragment": n, "dts": dts, "duration": duration,
                "size": s.get("sample_size", defaults.get("default_sample_size")),
                "cto": cto, "sync": not non_sync})
            dts = None if dts is None or duration is None else dts + duration
    trace["samples"] = samples
    return trace


def check(work, case):
    k = Checker()
    stream = case_path(work, case, "stream.mp4")
    summary = json.loads(subprocess.run(["mediainfo", "--Output=JSON", stream], check=True,
                                        stdout=subprocess.PIPE, text=True).stdout)
    tracks = summary["media"]["track"]
    general = [t for t in tracks if t["@type"] == "General"]
    video = [t for t in tracks if t["@type"] == "Video"]
    k.equal("tracks other than General", [t["@type"] for t in tracks if t["@type"] != "General"],
            ["Video"])
    k.equal("VideoCount", general[0].get("VideoCount") if general else None, "1")
    n = len(case["samples"])
    timescale = case.get("timescale", 12800)
    tick = 0 if case.get("exact") else 1
    seconds = n * case["period"] / timescale
    if "timescale" in case:  # mediainfo's duration is the sum of the sample durations
        seconds = sum(s["duration"] for s in case["samples"]) / timescale
    rate = case["rate_num"] / case["rate_den"]
    if video:
        v = video[0]
        avcc = bytes.fromhex(case["avcc"])
        k.equal("Format", v.get("Format"), "AVC")
        k.equal("CodecID", v.get("CodecID"), "avc1")
        k.equal("Format_Profile", v.get("Format_Profile"), PROFILES.get(avcc[1], str(avcc[1])))
        k.equal("Format_Level", v.get("Format_Level"), "%g" % (avcc[3] / 10))
        k.equal("Width", v.get("Width"), str(case["width"]))
        k.equal("Height", v.get("Height"), str(case["height"]))
        k.equal("FrameCount", v.get("FrameCount"), str(n))
        k.near("Duration (s)", float(v.get("Duration", "nan")), seconds, 0.0015)
        if not case.get("exact"):  # a constant rate
            k.near("FrameRate", float(v.get("FrameRate", "nan")), rate, 0.0015 * rate)
        if case.get("sar"):
            k.near("PixelAspectRatio", float(v.get("PixelAspectRatio", "nan")),
                   case["sar"][0] / case["sar"][1], 0.001)
        if "rotation" in case:
            k.equal("Rotation", float(v.get("Rotation", "0")), float(case["rotation"]))

    text = subprocess.run(["mediainfo", "--Details=1", stream], check=True,
                          stdout=subprocess.PIPE, text=True, errors="replace").stdout
    trace = read_trace(text)
    k.equal("trak boxes", trace["traks"], 1)
    k.equal("handlers", trace["handlers"][:1], ["vide"])
    k.equal("track timescale (mdhd)", trace["timescales"], [timescale])
    k.equal("sample entries", len(trace["avc1"]), 1)
    if trace["avc1"]:
        entry = trace["avc1"][0]
        avcc = bytes.fromhex(case["avcc"])
        k.equal("avc1 width", entry.get("Width"), case["width"])
        k.equal("avc1 height", entry.get("Height"), case["height"])
        k.equal("avcC profile", entry.get("AVCProfileIndication"), avcc[1])
        k.equal("avcC level", entry.get("AVCLevelIndication"), avcc[3])
    k.equal("fragment count", len(trace["fragments"]), len(case["fragments"]))
    for i, (got, want) in enumerate(zip(trace["fragments"], case["fragments"])):
        k.near(f"fragment {i} first decode time", got.get("tfdt"), want["dts"], tick)
        k.equal(f"fragment {i} trun sample_count", got["trun"].get("sample_count"),
                len(got["samples"]))
    k.equal("sample count", len(trace["samples"]), n)
    starts = {f["first"]: i for i, f in enumerate(case["fragments"])}
    fragment = -1
    for i, (got, want) in enumerate(zip(trace["samples"], case["samples"])):
        fragment = starts.get(i, fragment)
        k.equal(f"sample {i} size", got["size"], want["size"])
        k.near(f"sample {i} decode time", got["dts"], want["dts"], tick)
        k.near(f"sample {i} composition offset", got["cto"], want["cto"], tick)
        if "duration" in want:
            k.near(f"sample {i} duration", got["duration"], want["duration"], 2 * tick)
        k.equal(f"sample {i} sync", got["sync"], want["key"] == 1)
        k.equal(f"sample {i} fragment", got["fragment"], fragment)
    # The random access index: one entry per fragment, at that moof, at its first frame's
    # presentation time (a decode time plus a composition offset, each within a tick).
    indexed = case.get("index", True)
    k.equal("tfra entries", len(trace["tfra"]), len(trace["fragments"]) if indexed else 0)
    for i, (entry, fragment) in enumerate(zip(trace["tfra"], trace["fragments"])):
        k.equal(f"tfra entry {i} moof_offset", entry.get("moof_offset"), fragment["offset"])
        if i < len(case["fragments"]):
            first = case["samples"][case["fragments"][i]["first"]]
            k.near(f"tfra entry {i} time", entry.get("time"),
                   first["dts"] + first["cto"] + case.get("index_shift", 0), 2)
    return k.failures


def main():
    work = work_dir()
    results = Results(work, "mediainfo")
    cases = load_cases(work)

    def one(case):
        try:
            return check(work, case)
        except Exception as e:  # a reader that cannot be read is a failed case, not a crash
            return [f"reader failed: {e!r}"]

    with concurrent.futures.ThreadPoolExecutor(max(1, os.cpu_count() or 1)) as pool:
        for case, failures in zip(cases, pool.map(one, cases)):
            results.add(case["case"], failures,
                        f"{len(case['samples'])} samples, {len(case['fragments'])} fragments")
    sys.exit(results.save())


if __name__ == "__main__":
    main()
