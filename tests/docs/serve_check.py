#!/usr/bin/env python3
"""What `python3 -m http.server -d DIR --bind 127.0.0.1 PORT` does, on a free port: serves DIR
and fetches the given files from it, then stops. Fails if one of them cannot be fetched.

usage: serve_check.py DIR FILE...   (the documented command's other arguments are not needed)"""

import functools
import http.server
import sys
import threading
import urllib.request


def main(argv):
    directory, names = argv[1], argv[2:]
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        for name in names:
            url = "http://127.0.0.1:%d/%s" % (server.server_address[1], name)
            with urllib.request.urlopen(url, timeout=30) as response:
                if response.status != 200 or not response.read():
                    sys.exit("serve_check: %s: HTTP %d or empty" % (url, response.status))
    finally:
        server.shutdown()
    print("serve_check: %s served %s" % (directory, " ".join(names)))


if __name__ == "__main__":
    main(sys.argv)
