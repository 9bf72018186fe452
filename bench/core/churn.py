#!/usr/bin/env python3
"""GET /state latency while one local client opens silent connections and drops them.

The backend runs as under the shell (--endpoint-file); a poller asks for the state every
--poll-every seconds, each on a new connection as the shell does, and times it from connect to the
answer's end. It polls first at rest, then while an attacker process opens --rate connections a
second that send nothing and closes each one --hold seconds later (or when the backend closes it).
Prints, for each phase, the polls' p50, p99 and maximum, the polls not answered 200, and the rate
the attacker reached.

Usage: churn.py BACKEND_EXECUTABLE [--rate 6000] [--hold 1.0] [--seconds 20] [--poll-every 0.1]"""
import argparse
import collections
import errno
import json
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def attack(port, rate, hold, seconds):
    """Opens `rate` silent connections a second for `seconds`, each closed `hold` seconds later."""
    limit = raise_descriptor_limit()
    held = collections.deque()
    opened = 0
    refused = 0
    start = time.monotonic()
    while True:
        now = time.monotonic()
        if now - start >= seconds:
            break
        while held and (now - held[0][0] >= hold or len(held) >= limit - 64):
            held.popleft()[1].close()
        due = int((now - start) * rate) - opened
        for _ in range(min(due, 2000)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            err = s.connect_ex(("127.0.0.1", port))
            if err not in (0, errno.EINPROGRESS):
                refused += 1
                s.close()
            else:
                held.append((now, s))
            opened += 1
        time.sleep(0.002)
    elapsed = time.monotonic() - start
    for _, s in held:
        s.close()
    print(json.dumps({"opened": opened, "refused": refused, "rate": opened / elapsed}))


def poll_once(port, host):
    t0 = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(("GET /state HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        ok = data.startswith(b"HTTP/1.0 200 ")
    except OSError:
        ok = False
    return time.perf_counter() - t0, ok


def poll_for(port, host, seconds, every):
    times, failed = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        took, ok = poll_once(port, host)
        if ok:
            times.append(took)
        else:
            failed += 1
        time.sleep(max(0.0, every - took))
    return times, failed


def report(name, times, failed, extra=""):
    if not times:
        print("%-22s no poll answered, %d failed %s" % (name, failed, extra))
        return
    q = statistics.quantiles(times, n=100, method="inclusive") if len(times) > 1 else times * 99
    print("%-22s polls %4d  p50 %8.1f ms  p99 %8.1f ms  max %8.1f ms  not answered %d %s" %
          (name, len(times), q[49] * 1000, q[98] * 1000, max(times) * 1000, failed, extra))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("backend", nargs="?")
    ap.add_argument("--rate", type=int, default=6000)
    ap.add_argument("--hold", type=float, default=1.0)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--poll-every", type=float, default=0.1)
    ap.add_argument("--attack-port", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.attack_port:
        attack(args.attack_port, args.rate, args.hold, args.seconds)
        return
    if not args.backend:
        ap.error("the backend executable is required")

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "endpoint.json")
        backend = subprocess.Popen([args.backend, "--endpoint-file", path],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while True:
                try:
                    with open(path) as f:
                        url = json.load(f)["url"]
                    break
                except (OSError, ValueError):
                    if backend.poll() is not None:
                        sys.exit("the backend ended before it served")
                    time.sleep(0.01)
            host = url.split("//")[1]
            port = int(host.split(":")[1])
            print("backend %s, attacker: %d silent connections/s, each held %.1f s" %
                  (args.backend, args.rate, args.hold))
            times, failed = poll_for(port, host, min(args.seconds, 5), args.poll_every)
            report("at rest", times, failed)
            attacker = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--attack-port", str(port),
                 "--rate", str(args.rate), "--hold", str(args.hold),
                 "--seconds", str(args.seconds)], stdout=subprocess.PIPE, text=True)
            time.sleep(min(1.0, args.seconds / 4))  # the churn under way before polls are timed
            times, failed = poll_for(port, host, args.seconds - 1.5, args.poll_every)
            reached = json.loads(attacker.communicate()[0])
            report("under churn", times, failed,
                   "(attacker reached %.0f/s)" % reached["rate"])
        finally:
            backend.send_signal(signal.SIGTERM)
            backend.wait()


if __name__ == "__main__":
    main()
