"""Plays pages in WebKitGTK (Safari's engine): Debian's MiniBrowser driven by WebKitWebDriver over
plain W3C WebDriver, on a virtual X display of its own. A driver holds one session, so each page
that runs at the same time gets a driver and a browser of its own. Results have the shape of
browsers.browse()'s."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from concurrent.futures import ThreadPoolExecutor

MINIBROWSER_DIRS = ("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1",
                    "/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1")
# WebKit's GStreamer back end plays HLS and DASH in <video src> only when asked to.
ENVIRONMENT = {"WEBKIT_GST_ENABLE_HLS_SUPPORT": "1", "WEBKIT_GST_ENABLE_DASH_SUPPORT": "1",
               "GST_DEBUG": "0"}


def minibrowser():
    for directory in MINIBROWSER_DIRS:
        path = os.path.join(directory, "MiniBrowser")
        if os.access(path, os.X_OK):
            return path
    return None


def missing():
    """What is not installed for WebKit (scripts/install-deps.sh webkit), or None."""
    for tool in ("WebKitWebDriver", "Xvfb"):
        if not shutil.which(tool):
            return tool
    return None if minibrowser() else "MiniBrowser"


class Display:
    """An Xvfb server on the first free display number, which it reports itself."""

    def __enter__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    """One WebKitWebDriver and the MiniBrowser session it starts."""

    def __init__(self, display):
        self.port = free_port()
        self.home = tempfile.mkdtemp(prefix="fragmux-webkit-")
        env = dict(os.environ, DISPLAY=display, HOME=self.home,
                   XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                   XDG_DATA_HOME=os.path.join(self.home, "data"), **ENVIRONMENT)
        self.log = os.path.join(self.home, "driver.log")
        with open(self.log, "w") as log:
            self.driver = subprocess.Popen(
                ["WebKitWebDriver", "--host=127.0.0.1", "--port=%d" % self.port], env=env,
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.id = None
        deadline = time.monotonic() + 30
        while True:
            try:
                self.call("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.monotonic() > deadline or self.driver.poll() is not None:
                    self.close()
                    raise RuntimeError("WebKitWebDriver did not start")
                time.sleep(0.1)
        options = {"binary": minibrowser(), "args": ["--automation"]}
        try:
            value = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": options}}}, timeout=120)
        except (RuntimeError, OSError) as e:
            with open(self.log) as f:
                said = f.read()[-2000:]
            self.close()
            raise RuntimeError("no WebKit session (%s); the driver said: %s" % (e, said))
        self.id = value["sessionId"]

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError("WebDriver %s %s: %s" % (method, path, e.read()[:500])) from None

    def go(self, url):
        self.call("POST", "/session/%s/url" % self.id, {"url": url}, timeout=120)

    def evaluate(self, expression):
        return self.call("POST", "/session/%s/execute/sync" % self.id,
                         {"script": "return (%s);" % expression, "args": []})

    def close(self):
        try:
            if self.id:
                self.call("DELETE", "/session/%s" % self.id)
        except (RuntimeError, OSError):
            pass
        finally:
            self.driver.terminate()
            try:
                self.driver.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
            shutil.rmtree(self.home, ignore_errors=True)


def visit(display, job):
    out = {"report": None, "error": None, "console": [], "requests": []}
    try:
        session = Session(display)
    except RuntimeError as e:
        out["error"] = str(e)
        return out
    try:
        session.go(job["url"])
        # The page's own time starts once its browser runs: starting a browser takes long
        # on a loaded machine, and pages start one after the other.
        deadline = time.monotonic() + job["timeoutMs"] / 1000
        while not session.evaluate(job["until"]):
            if time.monotonic() > deadline:
                out["error"] = "not done in %d ms: %s" % (job["timeoutMs"], job["until"])
                break
            time.sleep(0.2)
        out["report"] = session.evaluate(job["report"])
    except (RuntimeError, OSError) as e:
        out["error"] = "page: %s" % e
        with open(session.log) as f:
            out["console"] = f.read().splitlines()[-20:]
    finally:
        session.close()
    return out


def browse(pages, parallel=4):
    """[page, ...] (browsers.page()) -> [{"report", "console", "requests", "error"}, ...]: at
    most `parallel` browsers at once, each a few processes of its own."""
    with Display() as display, ThreadPoolExecutor(parallel) as pool:
        return list(pool.map(lambda job: visit(display.name, job), pages))
