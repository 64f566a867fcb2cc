"""Real servers from Debian for the live-feed tests, each on a free loopback port and stopped
when its block ends: GStreamer's RTSP server (rtsp_server.py under Debian's python3), nginx with
its RTMP module, and senders (ffmpeg's SRT listener, a UDP relay that loses packets)."""

import os
import shutil
import signal
import socket
import subprocess
import threading
import time

SOURCE_DIR = os.path.dirname(os.path.abspath(__file__))
# How long a server may take to start before it counts as broken (never a measure of speed).
PATIENCE = 60
RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port free at the moment."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def missing(*programs):
    """The programs (or files) of this list that are not installed."""
    return [p for p in programs if not (shutil.which(p) or os.path.exists(p))]


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_for_tcp(port, proc):
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the server on port %d did not start" % port)


class Nginx:
    """nginx with its RTMP module: publish to and play from rtmp://127.0.0.1:PORT/live/NAME."""

    def __init__(self, directory):
        self.directory, self.port = directory, free_port()
        os.makedirs(directory, exist_ok=True)
        self.conf = os.path.join(directory, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write("load_module %s;\ndaemon off;\nmaster_process off;\nworker_processes 1;\n"
                    "error_log %s/error.log;\npid %s/nginx.pid;\n"
                    "events { worker_connections 64; }\n"
                    "rtmp { server { listen 127.0.0.1:%d; application live { live on; } } }\n"
                    % (RTMP_MODULE, directory, directory, self.port))

    def url(self, name):
        return "rtmp://127.0.0.1:%d/live/%s" % (self.port, name)

    def __enter__(self):
        self.proc = subprocess.Popen(["nginx", "-p", self.directory, "-c", self.conf],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for_tcp(self.port, self.proc)
        return self

    def __exit__(self, *exc):
        stop(self.proc)
        return False


class RtspServer:
    """rtsp_server.py serving CLIP (or the live "camera") at rtsp://127.0.0.1:PORT/clip."""

    def __init__(self, clip, *flags):
        self.port = free_port()
        self.args = ["/usr/bin/python3", os.path.join(SOURCE_DIR, "rtsp_server.py"), clip,
                     str(self.port)] + list(flags)
        self.url = "rtsp://127.0.0.1:%d/clip" % self.port

    def __enter__(self):
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            stop(self.proc)
            raise RuntimeError("the RTSP server did not start")
        return self

    def __exit__(self, *exc):
        stop(self.proc)
        return False


def publish(clip, url, seconds=None):
    """ffmpeg sending clip (as it is) in real time to url, as FLV (rtmp) or MPEG-TS."""
    args = ["ffmpeg", "-v", "error", "-re", "-i", clip]
    if seconds:
        args += ["-t", str(seconds)]
    kind = "flv" if url.startswith("rtmp") else "mpegts"
    return subprocess.Popen(args + ["-c", "copy", "-f", kind, url], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class LossyRelay:
    """Forwards UDP datagrams from a loopback port to another, losing every `every`-th one."""

    def __init__(self, target_port, every):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port, self.target, self.every = self.sock.getsockname()[1], target_port, every
        self.forwarded = self.dropped = 0
        self.running = True

    def run(self):
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        seen = 0
        while self.running:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            seen += 1
            if seen % self.every == 0:
                self.dropped += 1
                continue
            out.sendto(data, ("127.0.0.1", self.target))
            self.forwarded += 1
        out.close()

    def __enter__(self):
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()
        self.sock.close()
        return False
