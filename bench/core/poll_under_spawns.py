#!/usr/bin/env python3
"""How long a GET /state waits while a job keeps starting programs.

    poll_under_spawns.py BACKEND [--seconds 10]

Starts BACKEND (a built BrisoltBackend) in a bundle of its own whose adb is a one-line script,
then measures GET /state latency over loopback twice: at rest, and while scans run back to back
(each scan starts adb, so the job thread spawns a program every few milliseconds). Where
descriptors are made in two steps (macOS, and Linux built with BRISOLT_PORTABLE_POSIX), a spawn
on Linux holds back every descriptor creation, accept() included: this shows what that costs
the service's loop. Prints the median, 99th percentile and maximum of each run, in ms.
"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def start(backend, folder):
    root = os.path.join(folder, "bundle")
    os.makedirs(os.path.join(root, "assets", "platform-tools"))
    shutil.copy(backend, os.path.join(root, "BrisoltBackend"))
    page = os.path.join(os.path.dirname(backend), "index.html")
    shutil.copy(page, os.path.join(root, "index.html"))
    adb = os.path.join(root, "assets", "platform-tools", "adb")
    with open(adb, "w") as f:
        f.write("#!/bin/sh\necho 'List of devices attached'\n")
    os.chmod(adb, 0o755)
    endpoint = os.path.join(folder, "endpoint.json")
    proc = subprocess.Popen([os.path.join(root, "BrisoltBackend"), "--endpoint-file", endpoint],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(endpoint):
        time.sleep(0.01)
    time.sleep(0.05)
    url = json.load(open(endpoint))["url"]
    return proc, url


def token(url):
    page = urllib.request.urlopen(url + "/").read().decode()
    at = page.index("const TOKEN = ") + len("const TOKEN = ") + 1
    return page[at:page.index('"', at)]


def latencies(host, port, seconds):
    seen = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = time.perf_counter()
        c = http.client.HTTPConnection(host, port)
        c.request("GET", "/state", headers={"Host": "%s:%d" % (host, port)})
        c.getresponse().read()
        c.close()
        seen.append((time.perf_counter() - t) * 1000)
    return seen


def show(name, seen):
    seen = sorted(seen)
    print("%-28s %6d polls  median %.3f ms  p99 %.3f ms  max %.3f ms" % (
        name, len(seen), statistics.median(seen), seen[int(len(seen) * 0.99)], seen[-1]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("backend")
    ap.add_argument("--seconds", type=float, default=10)
    args = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="brisolt-bench-")
    proc, url = start(os.path.abspath(args.backend), folder)
    try:
        host, port = url[len("http://"):].split(":")
        port = int(port)
        secret = token(url)
        show("at rest", latencies(host, port, args.seconds))

        done = threading.Event()
        scans = [0]

        def scan_loop():
            while not done.is_set():
                c = http.client.HTTPConnection(host, port)
                c.request("POST", "/", body='{"action": "scan"}', headers={
                    "Host": "%s:%d" % (host, port), "Origin": url, "X-Brisolt-Token": secret,
                    "Content-Type": "application/json"})
                if c.getresponse().status == 202:
                    scans[0] += 1
                c.close()
                time.sleep(0.001)

        t = threading.Thread(target=scan_loop)
        t.start()
        seen = latencies(host, port, args.seconds)
        done.set()
        t.join()
        show("while jobs start programs", seen)
        print("%d scans started" % scans[0])
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
