#!/usr/bin/env python3
# A stand-in backend for the shell's window tests: it publishes its address like the real one
# and reports itself busy until the file "idle" appears beside it, so that a test can hold the
# shell in an operation for as long as it needs. While the file "hang" is beside it, it stays
# alive but answers no state request: each one is held until the file goes. Every state request
# is logged beside it too, a held one as "hung" when it arrives.
import http.server
import json
import os
import sys
import time

root = os.path.dirname(os.path.realpath(__file__))
endpoint_file = sys.argv[sys.argv.index("--endpoint-file") + 1]


def log(line):
    with open(os.path.join(root, "state-requests"), "a") as f:
        f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/state":
            hang = os.path.join(root, "hang")
            if os.path.exists(hang):
                log("hung")
                while os.path.exists(hang):
                    time.sleep(0.05)
            busy = not os.path.exists(os.path.join(root, "idle"))
            log("busy" if busy else "idle")
            body, kind = json.dumps({"busy": busy}).encode(), "application/json"
        else:
            with open(os.path.join(root, "index.html"), "rb") as page:
                body, kind = page.read(), "text/html; charset=utf-8"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(endpoint_file + ".part", "w") as f:
    json.dump({"url": "http://127.0.0.1:%d" % server.server_address[1]}, f)
os.replace(endpoint_file + ".part", endpoint_file)
server.serve_forever()
