"""Plays pages in headless Chromium and Firefox through browse.js (Node, with the drivers pinned
in tests/e2e/package-lock.json): each browser in a process of its own, both at once."""

import json
import os
import subprocess
import tempfile

BROWSERS = ("chromium", "firefox")
SOURCE_DIR = os.path.dirname(os.path.abspath(__file__))


def page(url, until, report, timeout):
    """One page to open: wait until the expression `until` is true, then read `report`."""
    return {"url": url, "until": until, "report": report, "timeoutMs": int(timeout * 1000)}


def browse(pages_by_browser):
    """{browser: [page, ...]} -> {browser: [{"report", "console", "requests", "error"}, ...]}."""
    node = os.environ.get("NODE", "node")
    if not os.environ.get("NODE_PATH"):
        raise RuntimeError("set NODE_PATH to the e2e suite's node_modules (CTest does)")
    runs = {}
    with tempfile.TemporaryDirectory(prefix="fragmux-browse-") as tmp:
        for browser, pages in pages_by_browser.items():
            job = os.path.join(tmp, browser + ".json")
            with open(job, "w") as f:
                json.dump({"browser": browser, "pages": pages}, f)
            runs[browser] = subprocess.Popen(
                [node, os.path.join(SOURCE_DIR, "browse.js"), job], stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The pages' own timeouts end every run; this one is for a browser that hangs.
        longest = max(p["timeoutMs"] for pages in pages_by_browser.values() for p in pages)
        results = {}
        for browser, run in runs.items():
            try:
                out, err = run.communicate(timeout=longest / 1000 + 120)
            except subprocess.TimeoutExpired:
                run.kill()
                out, err = run.communicate()
            if run.returncode != 0:
                raise RuntimeError("%s: browse.js failed (%s):\n%s" % (
                    browser, run.returncode, err[-3000:]))
            results[browser] = json.loads(out)
    return results
