#!/usr/bin/env python3
"""Time and bytes of a later install of the same release in one service run, beside an install
that downloads and proves the release again (what every install did before the proven release
was kept), in the same backend, on the lab's adb and remotes, the lab relay over TLS and the
real JVM verifier:

    python3 bench/release/second_install.py [BUILD_DIR] [--payload BYTES] [--rounds N]
                                            [--backend EXE]

BUILD_DIR is a lab build (default build-lab). The release carries an incompressible asset of
--payload bytes (default 15,000,000, a field-sized APK). After a first install, each round
installs the release on the second remote (the kept proof reused) and then, with one byte of the
kept APK changed so that the backend must prove the release again, on the first one. --backend
runs another BrisoltBackend in the same bundle (an earlier commit's, which keeps nothing: its
rounds are two later installs that both download and prove).
"""
import argparse
import glob
import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "lab"))
import demo  # noqa: E402  (the lab's assembly of a bundle, relay and remotes)

REMOTE = {"state": "device", "model": "DJI RC Plus", "sdk": "30", "version_code": 194,
          "version_name": "1.9.4"}


class Backend:
    def __init__(self, program, env, folder):
        endpoint_file = os.path.join(folder, "endpoint.json")
        self.process = subprocess.Popen([program, "--endpoint-file", endpoint_file], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_for(lambda: os.path.exists(endpoint_file), "the endpoint file")
        self.endpoint = json.load(open(endpoint_file))["url"][len("http://"):]
        page = self.request("GET", "/")
        self.token = re.search(r'const TOKEN = "([A-Za-z0-9_-]{43})"', page).group(1)
        self.wait_for(lambda: not self.state()["busy"], "the first scan")

    def request(self, method, path, body=None, headers=None):
        host, port = self.endpoint.split(":")
        connection = http.client.HTTPConnection(host, int(port), timeout=30)
        connection.request(method, path, body=body, headers=dict(headers or {}, Host=self.endpoint))
        answer = connection.getresponse().read().decode()
        connection.close()
        return answer

    def state(self):
        return json.loads(self.request("GET", "/state"))

    def post(self, action, serial=""):
        body = json.dumps({"action": action, "confirm": True, "serial": serial})
        self.request("POST", "/", body, {"Origin": "http://" + self.endpoint,
                                         "X-Brisolt-Token": self.token,
                                         "Content-Type": "application/json"})

    def install(self, serial):
        start = time.monotonic()
        self.post("install", serial)
        self.wait_for(lambda: not self.state()["busy"], "the install", poll=0.01)
        elapsed = time.monotonic() - start
        state = self.state()
        if state["phase"] != "done":
            sys.exit("the install failed: %s" % state["message"])
        return elapsed

    @staticmethod
    def wait_for(condition, what, within=300, poll=0.02):
        deadline = time.monotonic() + within
        while not condition():
            if time.monotonic() > deadline:
                sys.exit("no %s within %d s" % (what, within))
            time.sleep(poll)


def served_bytes(log, relay_root, start):
    """Requests and bytes the relay served from line `start` of its log on."""
    lines = open(log).read().splitlines()[start:] if os.path.exists(log) else []
    size = sum(os.path.getsize(os.path.join(relay_root, line.split(" ", 1)[1].lstrip("/")))
               for line in lines)
    return len(lines), size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(REPO, "build-lab"))
    parser.add_argument("--payload", type=int, default=15_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--backend", help="another BrisoltBackend to run in the bundle")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    work = tempfile.mkdtemp(prefix="brisolt-bench-")
    lab, helpers, backend = None, (), None
    try:
        lab, helpers = demo.prepare(os.path.join(work, "lab"), build, 205)
        if args.backend:
            shutil.copy2(args.backend, lab["backend"])
        with open(lab["scenario"] + ".new", "w") as f:
            json.dump({"devices": [dict(REMOTE, serial="R1", usb="1-1"),
                                   dict(REMOTE, serial="R2", usb="1-2")]}, f)
        os.replace(lab["scenario"] + ".new", lab["scenario"])
        relay_root = os.path.join(work, "lab", "relay")
        subprocess.run([sys.executable, os.path.join(REPO, "lab/relay/make-release.py"), "--root",
                        relay_root, "--key", os.path.join(REPO, "tests/fixtures/apk-signer"),
                        "--version-code", "205", "--version-name", "2.0.5", "--host", demo.HOST,
                        "--payload", str(args.payload)], check=True, stdout=subprocess.DEVNULL)
        log = os.path.join(work, "lab", "relay.log")
        tmp = os.path.join(work, "tmp")
        os.makedirs(tmp)
        backend = Backend(lab["backend"], dict(os.environ, TMPDIR=tmp, **lab["env"]), work)

        def measured(serial):
            start = len(open(log).read().splitlines())
            elapsed = backend.install(serial)
            return (elapsed,) + served_bytes(log, relay_root, start)

        first = measured("R1")
        reused, proven = [], []
        for _ in range(args.rounds):
            reused.append(measured("R2"))
            for kept in glob.glob(os.path.join(tmp, "brisolt-release-*", "companion.apk")):
                with open(kept, "r+b") as f:
                    f.seek(100)
                    byte = f.read(1)
                    f.seek(100)
                    f.write(bytes([byte[0] ^ 0x5A]))
            proven.append(measured("R1"))
        backend.post("quit")
        backend.process.wait(60)

        manifest = json.load(open(os.path.join(relay_root, "zavevuri-demo/updates/companion.json")))
        print("archive %d bytes, APK %d bytes; %d rounds, medians" % (
            manifest["artifact_bytes"], manifest["apk_bytes"], args.rounds))
        print("first install:                       %.3f s, %d requests, %d bytes" % first)
        for name, runs in (("later install, other remote:        ", reused),
                           ("later install, kept APK changed:    ", proven)):
            print("%s%.3f s (min %.3f, max %.3f), %d requests, %d bytes" % (
                name, statistics.median(r[0] for r in runs), min(r[0] for r in runs),
                max(r[0] for r in runs), runs[0][1], runs[0][2]))
        print("ratio other remote / APK changed:    %.2f" % (
            statistics.median(r[0] for r in reused) / statistics.median(r[0] for r in proven)))
    finally:
        if backend is not None and backend.process.poll() is None:
            backend.process.kill()
            backend.process.wait()
        if lab is not None:
            demo.end_adb_server(lab)
        for helper in helpers:
            demo.end_group(helper, 5)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
