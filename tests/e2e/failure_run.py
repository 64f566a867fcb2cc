#!/usr/bin/env python3
"""The failure run: the C host's write callback fails once N bytes are taken, N swept over the
init segment, the middle of fragments and the trailer. Each run must end normally, print exactly
the documented messages on standard error, deliver a true prefix of the stream and, under
valgrind, release everything without an invalid access.

usage: failure_run.py HOST_EXECUTABLE   (E2E_WORK names the work directory)
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_common import Checker, Results, case_path, load_cases, work_dir  # noqa: E402

CASES = ["c25/key", "c2997/every"]
HEADER = "Writing header error"
PACKET = "Writing video frame error"
TRAILER = "Writing trailer error"
PIECE = 4096
EINVAL = -22


def regions(case, work):
    """The byte ranges each call of the good run delivered: (kind, start, end, frame index)."""
    out = []
    position = 0
    with open(case_path(work, case, "run.txt")) as f:
        for line in f:
            word, *values = line.split()
            if word == "header":
                size, frame = int(values[0]), 0
            elif word == "close":
                frame, size = int(values[0]), int(values[2])
            elif word == "end":
                size, frame = int(values[0]), None
            else:
                continue
            kind = {"header": "header", "close": "fragment", "end": "trailer"}[word]
            out.append((kind, position, position + size, frame))
            position += size
    return out, position


def sweep_points(spans, total):
    """First, middle and last byte of the header, the first and a middle fragment, the last
    fragment before the end, and the trailer; and one run that never fails."""
    fragments = [s for s in spans if s[0] == "fragment"]
    chosen = [spans[0]] + sorted({fragments[0], fragments[len(fragments) // 2], fragments[-1]},
                                 key=lambda s: s[1]) + [spans[-1]]
    points = []
    for span in chosen:
        kind, start, end, _ = span
        for n in sorted({start, (start + end) // 2, end - 1}):
            points.append((n, span))
    points.append((total, None))
    return points


def expected(case, spans, span):
    """Messages and fragment-close results a careless host sees when the delivery fails in
    span (None: it never fails)."""
    frames = len(case["samples"])
    closes = [s for s in spans if s[0] == "fragment"]
    if span is None:
        return "", [1] * len(closes)
    kind, _, _, frame = span
    if kind == "header":
        # The stream never opened: every packet is refused, fragments are outside it, the end
        # does nothing.
        return HEADER + PACKET * frames, [EINVAL] * len(closes)
    if kind == "trailer":
        return TRAILER, [1] * len(closes)
    failed = closes.index(span)
    return PACKET * (frames - frame) + TRAILER, [1] * failed + ["<0"] * (len(closes) - failed)


def describe(text):
    """Standard error as messages with repeat counts, anything else quoted."""
    parts = []
    i = 0
    while i < len(text):
        message = next((m for m in (HEADER, PACKET, TRAILER) if text.startswith(m, i)), None)
        if message is None:
            parts.append(f"other text {text[i:i + 200]!r}")
            break
        if parts and parts[-1][0] == message:
            parts[-1][1] += 1
        else:
            parts.append([message, 1])
        i += len(message)
    return " + ".join(p if isinstance(p, str) else f"'{p[0]}' x{p[1]}" for p in parts) or "nothing"


def run_point(host, valgrind, work, case, spans, good, n, span, out_dir):
    k = Checker()
    os.makedirs(out_dir)
    cmd = [host, os.path.join(work, "clips", case["clip"]), case["policy"], out_dir, str(n)]
    log = os.path.join(out_dir, "valgrind.txt")
    if valgrind:
        cmd = [valgrind, "-q", f"--log-file={log}", "--leak-check=full",
               "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99"] + cmd
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    where = f"N={n} ({span[0] if span else 'no failure'})"
    k.equal(f"{where}: host exit status", result.returncode, 0)
    if result.stdout:
        k.failures.append(f"{where}: host says {result.stdout.decode(errors='replace')!r}")
    if valgrind and os.path.exists(log) and os.path.getsize(log):
        k.failures.append(f"{where}: valgrind: {open(log).read()[:2000]}")
    want_stderr, want_closes = expected(case, spans, span)
    got_stderr = result.stderr.decode(errors="replace")
    if got_stderr != want_stderr:
        k.failures.append(f"{where}: standard error: got {describe(got_stderr)}, "
                          f"documented {describe(want_stderr)}")
    closes = []
    run_log = os.path.join(out_dir, "run.txt")
    if os.path.exists(run_log):
        closes = [int(line.split()[2]) for line in open(run_log) if line.startswith("close ")]
    # After a failed delivery any negative FFmpeg code will do; elsewhere the exact value.
    seen = ["<0" if want == "<0" and got < 0 else got for got, want in zip(closes, want_closes)]
    k.equal(f"{where}: fragment close results", seen + closes[len(want_closes):], want_closes)
    delivered_path = os.path.join(out_dir, "delivered.bin")
    delivered = open(delivered_path, "rb").read() if os.path.exists(delivered_path) else None
    if delivered is not None:
        k.true(f"{where}: delivered bytes are the stream's first {len(delivered)}",
               delivered == good[:len(delivered)])
        if span is None:
            k.equal(f"{where}: delivered length", len(delivered), len(good))
        else:
            k.true(f"{where}: delivery stopped at the piece holding byte {n} "
                   f"(got {len(delivered)})", n - PIECE < len(delivered) <= n)
    else:
        k.failures.append(f"{where}: no delivered.bin")
    return k.failures


def main():
    host = os.path.abspath(sys.argv[1])
    work = work_dir()
    valgrind = shutil.which("valgrind")
    results = Results(work, "failure")
    cases = {c["case"]: c for c in load_cases(work)}
    base = os.path.join(work, "failure")
    shutil.rmtree(base, ignore_errors=True)
    with concurrent.futures.ThreadPoolExecutor(max(1, os.cpu_count() or 1)) as pool:
        jobs = []
        for name in CASES:
            case = cases[name]
            spans, total = regions(case, work)
            good = open(case_path(work, case, "stream.mp4"), "rb").read()
            if total != len(good):
                results.add(name, [f"run.txt accounts for {total} bytes of {len(good)}"])
                continue
            points = sweep_points(spans, total)
            futures = [pool.submit(run_point, host, valgrind, work, case, spans, good, n, span,
                                   os.path.join(base, case["dir"].replace(os.sep, "-"), str(n)))
                       for n, span in points]
            jobs.append((name, points, futures))
        for name, points, futures in jobs:
            failures = [f for future in futures for f in future.result()]
            note = f"{len(points)} failure points" + (", under valgrind" if valgrind else
                                                       ", valgrind not found")
            results.add(name, failures, note)
    sys.exit(results.save())


if __name__ == "__main__":
    main()
