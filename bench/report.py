#!/usr/bin/env python3
"""Summarises Google Benchmark JSON files of fragmux_bench: medians and ranges over the
repetitions, and the library/baseline ratio paired repetition by repetition."""
import json
import statistics
import sys
from collections import defaultdict


def runs(data):
    """name -> list of runs (one per repetition), without the aggregates."""
    out = defaultdict(list)
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        out[b["run_name"]].append(b)
    for name in out:
        out[name].sort(key=lambda b: b.get("repetition_index", 0))
    return out


def spread(values, scale=1.0, fmt="{:.0f}"):
    values = [v * scale for v in values]
    return "{} ({}..{})".format(fmt.format(statistics.median(values)),
                                fmt.format(min(values)), fmt.format(max(values)))


def main(paths):
    data = {"benchmarks": []}
    for path in paths:
        with open(path) as f:
            part = json.load(f)
        data.setdefault("context", part["context"])
        data["benchmarks"] += part["benchmarks"]
    ctx = data["context"]
    by_name = runs(data)
    reps = max((len(v) for v in by_name.values()), default=0)
    print("{} repetitions; {} CPUs at {} MHz; {}".format(
        reps, ctx.get("num_cpus"), ctx.get("mhz_per_cpu"), ctx.get("date")))
    print()
    print("| frames | library frames/s | baseline frames/s | library MB/s | baseline MB/s "
          "| ratio library/baseline |")
    print("|---|---|---|---|---|---|")
    worst = None
    for name in sorted(n for n in by_name if n.startswith("mux/")):
        rs = by_name[name]
        row = name[len("mux/"):].replace("/every", ", fragment every ")
        med = statistics.median(b["ratio"] for b in rs)
        worst = med if worst is None else min(worst, med)
        print("| {} | {} | {} | {} | {} | {} |".format(
            row, spread([b["lib_fps"] for b in rs]), spread([b["base_fps"] for b in rs]),
            spread([b["lib_MBps"] for b in rs], 1.0, "{:.1f}"),
            spread([b["base_MBps"] for b in rs], 1.0, "{:.1f}"),
            spread([b["ratio"] for b in rs], 1.0, "{:.3f}")))
    print()
    controls = sorted(n for n in by_name if n.startswith("control/"))
    if controls:
        print("Control, the baseline paired with itself (the method's own spread): " + "; ".join(
            "{} {}".format(n[len("control/"):].replace("/every", ", fragment every "),
                           spread([b["ratio"] for b in by_name[n]], 1.0, "{:.3f}"))
            for n in controls))
        print()

    scale = defaultdict(dict)
    for name, rs in by_name.items():
        if name.startswith("scale/"):
            who = name.split("/")[1]
            scale[rs[0]["threads"]][who] = [b["items_per_second"] for b in rs]
    if scale:
        one = {w: statistics.median(v) for w, v in scale[min(scale)].items()}
        print("| muxers on threads | library frames/s (all) | speed-up | baseline frames/s (all) "
              "| speed-up | ratio |")
        print("|---|---|---|---|---|---|")
        for n in sorted(scale):
            lib, base = scale[n].get("lib", [0]), scale[n].get("base", [0])
            print("| {} | {} | {:.2f} | {} | {:.2f} | {:.3f} |".format(
                n, spread(lib), statistics.median(lib) / one["lib"], spread(base),
                statistics.median(base) / one["base"],
                statistics.median(lib) / statistics.median(base)))
        print()

    for name in sorted(n for n in by_name if n.startswith("live/")):
        rs = by_name[name]
        for who, label in (("lib", "library"), ("base", "baseline")):
            fps = [b[who + "_fps"] for b in rs]
            print("live stream (30 fps, 16 KiB frames = 3.9 Mbit/s, one fragment per second), "
                  "{}: CPU per stream {} % of a core, streams per core {}".format(
                      label, spread([30.0 / f * 100 for f in fps], 1.0, "{:.4f}"),
                      spread([f / 30.0 for f in fps])))
        print("live stream ratio library/baseline {}".format(
            spread([b["ratio"] for b in rs], 1.0, "{:.3f}")))
    if worst is not None:
        print()
        print("lowest median ratio: {:.3f}".format(worst))


if __name__ == "__main__":
    main(sys.argv[1:])
