#!/usr/bin/env python3
"""Whole-process benchmarks of the backend, in one run:
  1. start to endpoint file written (median of N starts), beside a Python http.server baseline;
  2. GET /state throughput over loopback with wrk (one request per connection, as the backend
     closes every connection), beside the same baseline and beside nginx (one worker,
     keep-alive off) serving the same JSON.
Usage: bench.py BACKEND_EXECUTABLE [--starts N] [--seconds S]"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def start(cmd, folder):
    path = os.path.join(folder, "endpoint.json")
    if os.path.exists(path):
        os.unlink(path)
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd + ["--endpoint-file", path], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    while True:
        try:
            with open(path) as f:
                url = json.load(f)["url"]
            break
        except (OSError, ValueError):
            if time.perf_counter() - t0 > 10:
                proc.kill()
                raise SystemExit("no endpoint from " + " ".join(cmd))
    return proc, time.perf_counter() - t0, url


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait()


def wait_idle(url):
    import urllib.request
    host = url.split("//")[1]
    for _ in range(500):
        req = urllib.request.Request(url + "/state", headers={"Host": host})
        if b'"busy": false' in urllib.request.urlopen(req).read():
            return
        time.sleep(0.01)


def wrk(url, seconds):
    out = subprocess.run(["wrk", "-t2", "-c8", "-d%ds" % seconds, url + "/state"],
                         capture_output=True, text=True, check=True).stdout
    return float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1))


NGINX_CONF = """
daemon off;
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_timeout 0;
    client_body_temp_path %(dir)s;
    proxy_temp_path %(dir)s;
    fastcgi_temp_path %(dir)s;
    uwsgi_temp_path %(dir)s;
    scgi_temp_path %(dir)s;
    server {
        listen 127.0.0.1:%(port)d;
        location = /state {
            default_type application/json;
            alias %(dir)s/state.json;
        }
    }
}
"""


def nginx_rate(state_json, seconds, folder):
    """GET /state from nginx serving the same bytes as a file; None without nginx."""
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if not nginx:
        return None
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    d = os.path.join(folder, "nginx")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "state.json"), "wb") as f:
        f.write(state_json)
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF % {"dir": d, "port": port})
    proc = subprocess.Popen([nginx, "-c", conf, "-p", d], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.01)
        return wrk("http://127.0.0.1:%d" % port, seconds)
    finally:
        proc.send_signal(signal.SIGQUIT)
        proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("backend")
    ap.add_argument("--starts", type=int, default=30)
    ap.add_argument("--seconds", type=int, default=5)
    a = ap.parse_args()
    baseline = [sys.executable, os.path.join(HERE, "baseline_server.py")]
    with tempfile.TemporaryDirectory(prefix="brisolt-bench-") as folder:
        # A copy of the backend with its page and no assets: its first scan ends at once instead
        # of starting the machine's adb server.
        root = os.path.join(folder, "root")
        os.mkdir(root)
        shutil.copy2(a.backend, root)
        shutil.copy2(os.path.join(os.path.dirname(a.backend), "index.html"), root)
        backend = [os.path.join(root, os.path.basename(a.backend))]
        times = {}
        for name, cmd in (("backend", backend), ("python", baseline)):
            runs = []
            for _ in range(a.starts):
                proc, took, _ = start(cmd, folder)
                runs.append(took)
                stop(proc)
            times[name] = statistics.median(runs)
        print("start to endpoint file: backend %.1f ms, python http.server %.1f ms, ratio %.2f"
              % (times["backend"] * 1e3, times["python"] * 1e3, times["python"] / times["backend"]))

        if not shutil.which("wrk"):
            print("wrk not found: throughput skipped")
            return
        rates = {}
        state_json = b""
        for name, cmd in (("backend", backend), ("python", baseline)):
            proc, _, url = start(cmd, folder)
            wait_idle(url)
            if name == "backend":
                import urllib.request
                req = urllib.request.Request(url + "/state", headers={"Host": url.split("//")[1]})
                state_json = urllib.request.urlopen(req).read()
            rates[name] = wrk(url, a.seconds)
            stop(proc)
        print("GET /state: backend %.0f req/s, python http.server %.0f req/s, ratio %.2f"
              % (rates["backend"], rates["python"], rates["backend"] / rates["python"]))
        rate = nginx_rate(state_json, a.seconds, folder)
        if rate is None:
            print("nginx not found: the nginx comparison skipped")
        else:
            print("GET /state: backend %.0f req/s, nginx (1 worker, no keep-alive) %.0f req/s, "
                  "ratio %.2f" % (rates["backend"], rate, rates["backend"] / rate))


if __name__ == "__main__":
    main()
