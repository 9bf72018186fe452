#!/usr/bin/env python3
"""The lab's update relay: an HTTPS server on loopback that serves the files of a folder (the
release manifest under /zavevuri-demo/updates/, archives under /zavevuri-demo/releases/) with the
lab's test certificates, and misbehaves on request.

    relay.py --pki DIR --root DIR [--port N] [--port-file FILE] [--log FILE]
             [--cert relay|wrong-host|rogue] [--host NAME] [--fault PATH=KIND[:ARG]]...

--cert picks the certificate the relay presents: "relay" (for --host, from the lab CA; the
default), "wrong-host" (from the lab CA, for another host name) or "rogue" (for --host, from a CA
nobody trusts). Faults, for one path each:

    redirect[:TARGET]  302 with Location https://HOST + TARGET (default: the same path + "?moved")
    status:N           answer with status N
    short[:N]          announce the file's length, send only its first N bytes (default: half)
    length:N           announce Content-Length N, send no body, hold the connection until the
                       client closes it (at most 60 s)
    nolength           no Content-Length: the body ends when the connection closes
    drip:MS            send the body in pieces of 1024 bytes, MS milliseconds apart

Each request is appended to --log as "GET /path" (so a test can tell what was never asked for),
and its headers to --log + ".headers" as one JSON object a line.
With --port 0 the system picks the port; --port-file then receives it once the relay listens.
"""
import argparse
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time


class Relay(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, options):
        self.context = context
        self.options = options
        self.log_lock = threading.Lock()
        super().__init__(address, Handler)

    # The TLS handshake runs on the connection's own thread, so that a client that stalls or
    # refuses the certificate cannot hold up the others.
    def finish_request(self, request, client_address):
        request.settimeout(60)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            Handler(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            close_tls(tls)

    def record(self, line, headers):
        if not self.options.log:
            return
        with self.log_lock:
            with open(self.options.log + ".headers", "a", encoding="utf-8") as f:
                f.write(json.dumps(headers) + "\n")
            with open(self.options.log, "a", encoding="utf-8") as f:
                f.write(line + "\n")


def close_tls(sock):
    """Ends the TLS session with a close_notify, so that a body delimited by the connection's end
    reaches the client as complete; a client that has gone already is no failure."""
    try:
        sock.settimeout(5)
        sock.unwrap().close()
    except (ssl.SSLError, OSError, ValueError):
        try:
            sock.close()
        except OSError:
            pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "BrisoltLabRelay/1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.close_connection = True
        path = self.path
        self.server.record("GET " + path, dict(self.headers.items()))
        kind, _, arg = self.server.options.faults.get(path, "").partition(":")
        if kind == "redirect":
            target = arg or path + "?moved"
            return self.answer(302, b"moved\n", extra=[("Location", "https://%s%s" % (self.server.options.host, target))])
        if kind == "status":
            return self.answer(int(arg), b"lab relay fault\n")
        body = self.file_for(path)
        if body is None:
            return self.answer(404, b"not found\n")
        if kind == "short":
            cut = int(arg) if arg else len(body) // 2
            return self.answer(200, body[:cut], length=len(body))
        if kind == "length":
            self.head(200, int(arg))
            self.hold()
            return
        if kind == "nolength":
            return self.answer(200, body, length=None)
        if kind == "drip":
            self.head(200, len(body))
            for at in range(0, len(body), 1024):
                self.wfile.write(body[at:at + 1024])
                self.wfile.flush()
                time.sleep(int(arg) / 1000)
            return
        return self.answer(200, body)

    def file_for(self, path):
        if "?" in path or "#" in path:
            return None
        root = os.path.realpath(self.server.options.root)
        full = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def head(self, status, length, extra=()):
        self.send_response(status)
        ctype = "application/json" if self.path.endswith(".json") else "application/octet-stream"
        self.send_header("Content-Type", ctype)
        if length is not None:
            self.send_header("Content-Length", str(length))
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()

    def answer(self, status, body, length="auto", extra=()):
        self.head(status, len(body) if length == "auto" else length, extra)
        self.wfile.write(body)
        self.wfile.flush()

    def hold(self):
        """Waits, sending nothing, until the client closes the connection."""
        deadline = time.monotonic() + 60
        self.connection.settimeout(1)
        while time.monotonic() < deadline:
            try:
                if not self.connection.recv(1):
                    return
            except socket.timeout:
                continue
            except (ssl.SSLError, OSError):
                return


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--pki", required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--log")
    p.add_argument("--cert", choices=["relay", "wrong-host", "rogue"], default="relay")
    p.add_argument("--host", default="relay.brisolt.test")
    p.add_argument("--fault", action="append", default=[], metavar="PATH=KIND[:ARG]")
    options = p.parse_args()
    options.faults = {}
    for fault in options.fault:
        path, sep, kind = fault.partition("=")
        if not sep or not path.startswith("/"):
            p.error("a fault is PATH=KIND[:ARG]: " + fault)
        options.faults[path] = kind

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(options.pki, options.cert + ".pem"),
                            os.path.join(options.pki, options.cert + ".key"))
    relay = Relay(("127.0.0.1", options.port), context, options)
    if options.port_file:
        tmp = options.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % relay.server_address[1])
        os.replace(tmp, options.port_file)
    print("lab relay on https://127.0.0.1:%d (as %s)" % (relay.server_address[1], options.host), flush=True)
    try:
        relay.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
