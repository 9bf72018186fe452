#!/usr/bin/env python3
"""Release proof benchmarks, each beside a baseline in the same run:

1. the backend's proof of a 16 MiB release from the loopback lab relay (manifest, archive
   download, archive SHA-256, unzip, APK SHA-256; the JVM verifier replaced by a stub that prints
   its object) beside curl -o + sha256sum + unzip -p | sha256sum on the same files;
2. the backend's peak memory (max RSS) during that proof;
3. the verifier (InspectApk on the JVM) beside `apksigner verify` on the same APK.

    python3 bench/release/bench.py [BUILD_DIR]      (default build-lab, a lab build)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST = "relay.brisolt.test"
PAYLOAD = 16_700_000  # the archive and the APK stay just under the 16 MiB limit


def hyperfine(commands, runs, export):
    subprocess.run(["hyperfine", "--style", "basic", "--warmup", "1", "--runs", str(runs),
                    "--export-json", export] + commands, check=True, stdout=sys.stderr)
    with open(export) as f:
        return [(r["mean"], r["stddev"]) for r in json.load(f)["results"]]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build-lab"))
    root = os.path.join(build, "BrisoltInstaller.app/Contents/Resources/backend/BrisoltBackend")
    pki = os.path.join(build, "lab/relay/pki")
    for needed in (os.path.join(root, "BrisoltBackend"), os.path.join(pki, "ca.pem")):
        if not os.path.exists(needed):
            sys.exit("missing %s: build the lab configuration first (bash scripts/test.sh)" % needed)

    work = tempfile.mkdtemp(prefix="brisolt-bench-")
    relay = None
    try:
        served = os.path.join(work, "served")
        subprocess.run([sys.executable, os.path.join(REPO, "lab/relay/make-release.py"), "--root",
                        served, "--key", os.path.join(REPO, "tests/fixtures/apk-signer"),
                        "--payload", str(PAYLOAD)], check=True)
        manifest = json.load(open(os.path.join(served, "zavevuri-demo/updates/companion.json")))
        apk = os.path.join(served, "companion.apk")

        port_file = os.path.join(work, "port")
        relay = subprocess.Popen([sys.executable, os.path.join(REPO, "lab/relay/relay.py"), "--pki",
                                  pki, "--root", served, "--host", HOST, "--port-file", port_file],
                                 stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            if time.monotonic() > deadline:
                sys.exit("the relay did not start")
            time.sleep(0.05)
        port = int(open(port_file).read())
        connect_to = "%s:443:127.0.0.1:%d" % (HOST, port)

        # The real verifier's object, then a bundle whose Java runtime only prints it.
        java = [os.path.join(root, "assets/jre/bin/java"), "-cp",
                os.path.join(root, "assets/verifier") + ":" +
                os.path.join(root, "assets/verifier/apksigner.jar"), "InspectApk"]
        verifier_object = subprocess.run(java + [apk], check=True, stdout=subprocess.PIPE).stdout
        bundle = os.path.join(work, "bundle")
        os.makedirs(os.path.join(bundle, "assets/jre/bin"))
        shutil.copy2(os.path.join(root, "BrisoltBackend"), bundle)
        with open(os.path.join(bundle, "assets/jre/bin/object.json"), "wb") as f:
            f.write(verifier_object)
        stub = os.path.join(bundle, "assets/jre/bin/java")
        with open(stub, "w") as f:
            f.write('#!/bin/sh\nexec cat "$(dirname "$0")/object.json"\n')
        os.chmod(stub, 0o755)
        backend = "env BRISOLT_CONNECT_TO=%s %s --check-release >/dev/null" % (
            connect_to, os.path.join(bundle, "BrisoltBackend"))
        fetched = os.path.join(work, "fetched")
        os.makedirs(fetched)
        curl = "curl -sS --fail --proto =https --cacert %s --connect-to %s" % (
            os.path.join(pki, "ca.pem"), connect_to)
        baseline = ("%s -o %s/m.json https://%s/zavevuri-demo/updates/companion.json && "
                    "%s -o %s/a.zip %s && sha256sum %s/a.zip >/dev/null && "
                    "unzip -p %s/a.zip companion.apk | sha256sum >/dev/null" % (
                        curl, fetched, HOST, curl, fetched, manifest["artifact_url"], fetched,
                        fetched))

        (b_mean, b_sd), (c_mean, c_sd) = hyperfine([backend, baseline], 10,
                                                   os.path.join(work, "proof.json"))

        peak = 0
        for _ in range(3):
            r = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", backend],
                               stderr=subprocess.PIPE, check=True, text=True)
            peak = max(peak, int(r.stderr.strip().splitlines()[-1]))

        (v_mean, v_sd), (a_mean, a_sd) = hyperfine(
            [" ".join(java + [apk]) + " >/dev/null", "apksigner verify %s" % apk], 5,
            os.path.join(work, "verifier.json"))

        mib = 1024 * 1024
        print()
        print("archive %d bytes (%.2f MiB), APK %d bytes" % (
            manifest["artifact_bytes"], manifest["artifact_bytes"] / mib, manifest["apk_bytes"]))
        print("proof of the release, backend --check-release (stub verifier): %.3f s ± %.3f" % (b_mean, b_sd))
        print("curl -o + sha256sum + unzip -p | sha256sum:                    %.3f s ± %.3f" % (c_mean, c_sd))
        print("ratio backend / baseline:                                      %.2f" % (b_mean / c_mean))
        print("backend peak memory (max RSS) during the proof:                %.1f MiB (%.2f x archive)" % (
            peak / 1024, peak * 1024 / manifest["artifact_bytes"]))
        print("InspectApk on the JVM:                                         %.3f s ± %.3f" % (v_mean, v_sd))
        print("apksigner verify:                                              %.3f s ± %.3f" % (a_mean, a_sd))
        print("ratio InspectApk / apksigner verify:                           %.2f" % (v_mean / a_mean))
    finally:
        if relay:
            relay.kill()
            relay.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
