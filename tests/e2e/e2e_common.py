"""Shared by the end-to-end checks: the work directory's layout, the cases, the results files."""

import json
import os
from fractions import Fraction

TIMESCALE = 12800


def work_dir():
    path = os.environ.get("E2E_WORK")
    if not path:
        raise SystemExit("E2E_WORK is not set")
    return path


def load_cases(work):
    with open(os.path.join(work, "cases.json")) as f:
        return json.load(f)


def case_path(work, case, name):
    return os.path.join(work, case["dir"], name)


def period_ticks(case):
    return Fraction(TIMESCALE * case["rate_den"], case["rate_num"])


class Results:
    """Verdicts of one reader, one per case; written as results/READER.json for the table."""

    def __init__(self, work, reader):
        self.path = os.path.join(work, "results", reader + ".json")
        self.reader = reader
        self.rows = []

    def add(self, name, failures, note=""):
        self.rows.append({"case": name, "verdict": "FAIL" if failures else "pass",
                          "failures": failures, "note": note})
        status = "FAIL" if failures else "pass"
        print(f"{self.reader} {name}: {status} {note}".rstrip())
        for failure in failures[:20]:
            print(f"    {failure}")
        if len(failures) > 20:
            print(f"    ... {len(failures) - 20} more")

    def save(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        with open(self.path, "w") as f:
            json.dump({"reader": self.reader, "rows": self.rows}, f, indent=1)
        return 1 if any(r["failures"] for r in self.rows) else 0


class Checker:
    """Collects failed comparisons of one case instead of stopping at the first."""

    def __init__(self):
        self.failures = []

    def equal(self, what, got, want):
        if got != want:
            self.failures.append(f"{what}: got {got!r}, fed {want!r}")

    def near(self, what, got, want, tolerance):
        if got is None or abs(Fraction(got) - Fraction(want)) > tolerance:
            self.failures.append(f"{what}: got {got!r}, fed {float(want):.6g} (within {tolerance})")

    def true(self, what, condition):
        if not condition:
            self.failures.append(what)
