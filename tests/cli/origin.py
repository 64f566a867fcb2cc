"""An HTTP origin for the --publish tests: Debian's nginx with its WebDAV module (PUT, DELETE,
create_full_put_path) on a loopback port with a config of its own, and a proxy that the test
puts between the tool and nginx to inject faults and to record every request in order."""

import http.client
import http.server
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

# How long a wait may last before it counts as a hang (never a measure of speed).
PATIENCE = 60

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    """A loopback port nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process=None):
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError("the server ended at its start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


class Nginx:
    """nginx serving and taking files under root; tls=(cert, key) adds TLS with HTTP/2."""

    def __init__(self, work, root, tls=None):
        self.nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.access(self.nginx, os.X_OK):
            raise RuntimeError("nginx is missing: make deps-cli-test installs it")
        self.dir = os.path.join(work, "nginx")
        self.root = root
        os.makedirs(self.dir, exist_ok=True)
        os.makedirs(root, exist_ok=True)
        self.port = free_port()
        self.scheme = "https" if tls else "http"
        if tls:
            listen = ("listen 127.0.0.1:%d ssl http2;\n    ssl_certificate %s;\n"
                      "    ssl_certificate_key %s;" % (self.port, tls[0], tls[1]))
        else:
            listen = "listen 127.0.0.1:%d;" % self.port
        # As root its workers would run as nobody, who cannot write into the test's folders.
        user = "user root root;" if os.geteuid() == 0 else ""
        with open(os.path.join(HERE, "nginx_origin.conf")) as f:
            conf = f.read()
        for place, value in (("@DIR@", self.dir), ("@ROOT@", root), ("@LISTEN@", listen),
                             ("@USER@", user)):
            conf = conf.replace(place, value)
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(conf)
        self.process = None

    def url(self, path=""):
        return "%s://127.0.0.1:%d/%s" % (self.scheme, self.port, path)

    def start(self):
        self.process = subprocess.Popen(
            [self.nginx, "-p", self.dir, "-c", os.path.join(self.dir, "nginx.conf"), "-e",
             os.path.join(self.dir, "error.log")], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.process)
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def access_log(self):
        with open(os.path.join(self.dir, "access.log")) as f:
            return [line.split() for line in f.read().splitlines()]

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


class Request:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body
        self.began = time.monotonic()
        self.answered = None
        self.status = None


class FaultProxy:
    """Forwards each request to nginx, unless rule(request, tries) says otherwise: it returns
    None (forward), a status to answer with, or ("delay", seconds) to forward after a wait.
    tries counts earlier requests with the same method and path. listen=False: nothing listens
    on the port (connections are refused) until listen() is called."""

    def __init__(self, nginx, rule=None, listen=True):
        self.nginx, self.rule = nginx, rule or (lambda request, tries: None)
        self.port = free_port()
        self.requests = []
        self.lock = threading.Lock()
        self.server = None
        if listen:
            self.listen()

    def url(self, path=""):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def listen(self):
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_one(self):
                length = int(self.headers.get("Content-Length", 0))
                body = self.rfile.read(length) if length else b""
                proxy.serve(self, Request(self.command, self.path, dict(self.headers), body))

            do_PUT = do_DELETE = do_GET = handle_one

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a connection the tool dropped

        self.server = Server(("127.0.0.1", self.port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def serve(self, handler, request):
        with self.lock:
            tries = sum(1 for r in self.requests
                        if (r.method, r.path) == (request.method, request.path))
            self.requests.append(request)
        action = self.rule(request, tries)
        if isinstance(action, tuple) and action[0] == "delay":
            time.sleep(action[1])
            action = None
        if action is None:
            status, body = self.forward(request)
        else:
            status, body = action, b""
        # Taken before the tool can see the answer, so that what it does next comes later.
        answered = time.monotonic()
        try:
            handler.send_response(status)
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body)
        except OSError:
            return  # the tool has gone (it ended the run)
        request.status = status
        request.answered = answered

    def forward(self, request):
        connection = http.client.HTTPConnection("127.0.0.1", self.nginx.port, timeout=PATIENCE)
        try:
            connection.request(request.method, request.path, body=request.body or None,
                               headers={"Content-Length": str(len(request.body))})
            answer = connection.getresponse()
            return answer.status, answer.read()
        except OSError:
            return 502, b""
        finally:
            connection.close()

    def close(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
