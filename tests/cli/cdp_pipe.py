"""A small driver for headless Chromium over the DevTools protocol on a pipe (no websocket,
no third-party package): commands go to the browser's fd 3, answers and events come from fd 4,
each message a JSON text ended by a NUL byte. Also: a quiet handler for serving pages to it,
and opening a page in a window of its own."""

import http.server
import json
import os
import select
import shutil
import subprocess
import tempfile
import time


def find_chromium():
    """The Chromium to use: $CHROMIUM, else chromium or chromium-browser on PATH."""
    for name in (os.environ.get("CHROMIUM"), "chromium", "chromium-browser"):
        if name:
            path = shutil.which(name)
            if path:
                return path
    return None


def require_chromium():
    """find_chromium(), or an error that says how the suite gets one."""
    path = find_chromium()
    if not path:
        raise RuntimeError("no chromium on PATH (make test installs Debian's chromium)")
    return path


class CdpError(Exception):
    pass


class Chromium:
    def __init__(self, executable):
        self.executable = executable
        self.events = []
        self._buffer = b""
        self._next_id = 0
        self.proc = None

    def __enter__(self):
        self.profile = tempfile.mkdtemp(prefix="fragmux-chromium-")
        args = [
            self.executable,
            "--headless",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--autoplay-policy=no-user-gesture-required",
            "--remote-debugging-pipe",
            "--user-data-dir=" + self.profile,
        ]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            # Chromium refuses to start as root with its sandbox on.
            args.append("--no-sandbox")
        args.append("about:blank")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def wire_fds():
            # Move the pipe ends out of the way first, then onto 3 and 4.
            a = os.dup(to_browser_r)
            b = os.dup(from_browser_w)
            a2 = os.dup2(a, 100)
            b2 = os.dup2(b, 101)
            os.dup2(a2, 3)
            os.dup2(b2, 4)

        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            args,
            stdin=subprocess.DEVNULL,
            stdout=self.log,
            stderr=self.log,
            preexec_fn=wire_fds,
            pass_fds=(3, 4),
        )
        os.close(to_browser_r)
        os.close(from_browser_w)
        return self

    def __exit__(self, *exc):
        try:
            self.send("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self._to_browser)
        os.close(self._from_browser)
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)
        return False

    def browser_log(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def send(self, method, params=None, session=None, timeout=30):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        answer = None
        while answer is None:
            # Keep every event of a batch, also those that came after the answer.
            for reply in self._read(deadline):
                if reply.get("id") == self._next_id:
                    answer = reply
                elif "method" in reply:
                    self.events.append(reply)
        if "error" in answer:
            raise CdpError("%s: %s" % (method, answer["error"]))
        return answer.get("result", {})

    def _read(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise CdpError("no answer from Chromium in time")
        ready, _, _ = select.select([self._from_browser], [], [], remaining)
        if not ready:
            raise CdpError("no answer from Chromium in time")
        data = os.read(self._from_browser, 1 << 20)
        if not data:
            raise CdpError("Chromium closed the pipe:\n" + self.browser_log()[-2000:])
        self._buffer += data
        *messages, self._buffer = self._buffer.split(b"\0")
        return [json.loads(m) for m in messages if m]

    def open_page(self, url):
        """Opens url in a new tab and returns the session to talk to it."""
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})[
            "sessionId"]
        self.send("Network.enable", session=session)
        self.send("Runtime.enable", session=session)
        self.send("Page.navigate", {"url": url}, session=session)
        return session

    def evaluate(self, session, expression):
        result = self.send(
            "Runtime.evaluate",
            {"expression": expression, "returnByValue": True},
            session=session,
        )
        if "exceptionDetails" in result:
            raise CdpError("page error: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def requested_urls(self):
        return [e["params"]["request"]["url"] for e in self.events
                if e.get("method") == "Network.requestWillBeSent"]


class Quiet(http.server.SimpleHTTPRequestHandler):
    """Serves files without logging each request, and never to be cached."""

    def log_message(self, *args):
        pass

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


def open_window(browser, url):
    """Opens url in a window of its own: a page in a background tab does not play."""
    target = browser.send("Target.createTarget", {"url": "about:blank", "newWindow": True})
    session = browser.send("Target.attachToTarget", {"targetId": target["targetId"],
                                                     "flatten": True})["sessionId"]
    browser.send("Runtime.enable", session=session)
    browser.send("Page.navigate", {"url": url}, session=session)
    return session
