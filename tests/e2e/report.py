#!/usr/bin/env python3
"""Prints the end-to-end results table (case x reader x verdict) after a CTest run.

usage: report.py WORK_DIR RUN_STAMP   (results older than RUN_STAMP belong to an earlier run)
"""

import json
import os
import sys

READERS = [("mp4box", "mp4box"), ("mediainfo", "mediainfo"), ("gstreamer", "gstreamer"),
           ("chromium", "chromium MSE"), ("firefox", "firefox MSE"), ("ctypes", "ctypes host"), ("failure", "failure run"),
           ("av-readers", "sound readers"), ("av-mp4box", "sound mp4box"),
           ("av-chromium", "sound chromium"), ("av-firefox", "sound firefox")]


def main():
    work, stamp = sys.argv[1], sys.argv[2]
    since = os.path.getmtime(stamp) if os.path.exists(stamp) else 0
    cases_file = os.path.join(work, "cases.json")
    if not os.path.exists(cases_file) or os.path.getmtime(cases_file) < since:
        return  # the end-to-end suite did not run this time
    with open(cases_file) as f:
        rows = [c["case"] for c in json.load(f)]
    verdicts = {}
    for reader, _ in READERS:
        path = os.path.join(work, "results", reader + ".json")
        if os.path.exists(path) and os.path.getmtime(path) >= since:
            with open(path) as f:
                for row in json.load(f)["rows"]:
                    verdicts[(row["case"], reader)] = row["verdict"]
                    if row["case"] not in rows:
                        rows.append(row["case"])
        else:
            verdicts[(None, reader)] = "not run"
    width = max(len(r) for r in rows) + 2
    header = "case".ljust(width) + "".join(title.ljust(14) for _, title in READERS)
    print("\nEnd-to-end results (pass / FAIL; '-' not a case of that reader; "
          "'not run' the reader did not finish)")
    print(header)
    print("-" * len(header))
    for case in rows:
        cells = []
        for reader, _ in READERS:
            cells.append(verdicts.get((case, reader), verdicts.get((None, reader), "-")))
        print(case.ljust(width) + "".join(c.ljust(14) for c in cells))
    failed = sum(1 for v in verdicts.values() if v in ("FAIL", "not run"))
    print(f"{failed} cells failed or not run" if failed else "every cell passed")


if __name__ == "__main__":
    main()
