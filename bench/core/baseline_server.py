#!/usr/bin/env python3
"""Baseline for the backend benchmarks: Python's threaded http.server, serving the same state
JSON as GET /state, started the same way (--endpoint-file PATH, port 0, file written once bound)."""
import http.server
import json
import os
import sys

STATE = ('{"busy": false, "phase": "ready", "progress": 0, "devices": [], "bridges": [], '
         '"release": null, "message": "", "diagnostic": ""}').encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(STATE)

    def log_message(self, *args):
        pass


def main():
    path = sys.argv[sys.argv.index("--endpoint-file") + 1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, json.dumps({"url": "http://127.0.0.1:%d" % server.server_port}).encode())
    os.close(fd)
    os.rename(path + ".tmp", path)
    server.serve_forever()


if __name__ == "__main__":
    main()
