#!/usr/bin/env python3
"""From launch to the page painted: the desktop shell started on the demo lab under an Xvfb of
its own, several times, and the time from launch to the page's first paint, with the share of
each stage.

    launch.py [--build build-lab] [--runs 7] [--plain-adb]

Needs a lab build (its shell writes the page's console messages to its standard output when
BRISOLT_PAGE_CONSOLE is set). The bundle's page is a copy of the real one that, once it has
painted, reports its own `performance` timings on the console; everything else is the real
utility. The stages, each from the end of the one before:

  shell start      the shell from exec to starting the backend (the backend's start time, read
                   from /proc, is in clock ticks: 10 ms steps)
  backend start    until the backend has written its endpoint file (the file's time)
  endpoint seen    until the web view starts loading the page (the page's time origin): the
                   shell looks for the file on its 0.2 s timer, the first tick 0.2 s after launch
  page request     until the page's last byte has arrived
  first paint      until WebKit's first contentful paint of the page

All times are wall-clock times taken on this machine's one clock. The first run comes after a
warm-up launch that is not counted, so every run finds the files in the page cache.

The backend starts its first scan as it starts, and the lab's adb (a Python launcher in front of
the real adb, whose server starts the emulated remotes in Python) takes CPU time from the
launch on a two-core machine. --plain-adb puts a one-line shell script in its place that lists no
device: the launch of the utility alone, as with a native adb whose server already runs.
"""
import argparse
import json
import os
import pty
import select
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "idle"))
from idle import REPO, TICK, descendants, lab_desk, stat  # noqa: E402

MARK = "brisolt-launch "
# Appended to the page's own script: one console line once the first contentful paint is known.
REPORT = """
new PerformanceObserver((list, observer) => {
  const paint = list.getEntriesByName("first-contentful-paint")[0];
  if (!paint) return;
  observer.disconnect();
  const nav = performance.getEntriesByType("navigation")[0];
  console.log("%s" + JSON.stringify({origin: performance.timeOrigin, responseEnd: nav.responseEnd,
                                     paint: paint.startTime}));
}).observe({type: "paint", buffered: true});
""" % MARK

STAGES = ("shell start", "backend start", "endpoint seen", "page request", "first paint")


def start_ticks(pid):
    """When a process started, in clock ticks since boot."""
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    return int(text[text.rindex(")") + 2:].split()[19])


def one_launch(app, env, tmp):
    """Launches the shell once; returns the stages' ends in seconds since the launch."""
    for name in os.listdir(tmp):
        shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)
    # The console line is written by WebKit's web process with C stdio, which holds back what
    # goes to a pipe until its buffer fills: a terminal makes it write each line at once. The
    # shell's standard error goes there too (WebKit may write its console there).
    reader, writer = pty.openpty()
    launched = time.time()
    shell = subprocess.Popen([os.path.join(app, "Contents/MacOS/BrisoltInstaller")], env=env,
                             stdout=writer, stderr=writer)
    os.close(writer)
    try:
        report = None
        pending = b""
        while report is None:
            if not select.select([reader], [], [], 60)[0]:
                raise SystemExit("the page reported no paint within 60 s")
            try:
                chunk = os.read(reader, 65536)
            except OSError:  # the terminal's last writer has gone
                chunk = b""
            if not chunk:
                raise SystemExit("the shell ended before the page reported its paint")
            pending += chunk
            for line in pending.decode(errors="replace").splitlines():
                if MARK in line:
                    report = json.loads(line[line.index(MARK) + len(MARK):])
        backend = [p for p in descendants(shell.pid) if (stat(p) or ("",))[0] == "BrisoltBackend"]
        if not backend:
            raise SystemExit("no backend under the shell")
        folder = [n for n in os.listdir(tmp) if n.startswith("brisolt-ui-")][0]
        endpoint = os.stat(os.path.join(tmp, folder, "endpoint.json")).st_mtime_ns / 1e9
        origin = report["origin"] / 1000
        # The backend's start, from the shell's (both in clock ticks since boot, /proc's only
        # measure of a process's start; the shell's is taken as the launch).
        spawned = launched + (start_ticks(backend[0]) - start_ticks(shell.pid)) / TICK
        ends = [spawned, endpoint, origin, origin + report["responseEnd"] / 1000,
                origin + report["paint"] / 1000]
        return [t - launched for t in ends]
    finally:
        shell.send_signal(signal.SIGTERM)  # the shell ends its backend when idle
        try:
            shell.wait(20)
        except subprocess.TimeoutExpired:
            shell.kill()
            shell.wait()
        os.close(reader)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(REPO, "build-lab"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--plain-adb", action="store_true")
    a = ap.parse_args()

    def arrange(lab):
        backend = os.path.dirname(lab["backend"])
        if a.plain_adb:
            adb = os.path.join(backend, "assets/platform-tools/adb")
            os.unlink(adb)
            with open(adb, "w") as f:
                f.write("#!/bin/sh\nprintf 'List of devices attached\\n\\n'\n")
            os.chmod(adb, 0o755)
        page = os.path.join(backend, "index.html")
        with open(page) as f:
            text = f.read()
        cut = text.rindex("</script>")
        with open(page, "w") as f:
            f.write(text[:cut] + REPORT + text[cut:])

    with lab_desk(a.build, "brisolt-launch-", arrange) as (lab, env, tmp, _):
        env["BRISOLT_PAGE_CONSOLE"] = "1"
        one_launch(lab["app"], env, tmp)  # warm-up: not counted
        runs = [one_launch(lab["app"], env, tmp) for _ in range(a.runs)]

    print("launch to first paint, %d runs, ms (median, then each run):" % len(runs))
    for i, name in enumerate(STAGES):
        spans = [1000 * (r[i] - (r[i - 1] if i else 0)) for r in runs]
        print("  %-14s %6.0f   %s" % (name, statistics.median(spans),
                                      " ".join("%4.0f" % s for s in spans)))
    totals = [1000 * r[-1] for r in runs]
    print("  %-14s %6.0f   %s" % ("total", statistics.median(totals),
                                  " ".join("%4.0f" % s for s in totals)))

if __name__ == "__main__":
    main()
