#!/usr/bin/env python3
"""What the utility costs when nobody uses it: the desktop shell on the demo lab under an Xvfb
of its own, left alone after its first scan, and the CPU time of each of its processes read
from /proc over a window of idle time, printed as % of one core.

    idle.py [--build build-lab] [--settle 10] [--seconds 20] [--page FILE] [--profile DIR]

--page puts another index.html into the bundle (to compare one page with another on the same
build). The processes are found as descendants of the shell: the backend (with anything it
runs), WebKit's web and network processes, and any other helper; the Xvfb is listed apart.

--profile DIR, after the measurement, records where the shell and the web process spend their
time at rest: `perf record -g` of each for --seconds (reports in DIR/*.perf.txt), then
`strace -c -f` of each for --seconds (system calls and their counts, DIR/*.strace.txt). The
tracing slows what it traces, so it runs after the measured window, never during it.
"""
import argparse
import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "lab"))
from demo import end_adb_server  # noqa: E402
TICK = os.sysconf("SC_CLK_TCK")


def stat(pid):
    """(comm, parent pid, CPU ticks used) of a live process, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    # The command name is in parentheses and may hold spaces; the fields after it are fixed.
    comm = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return comm, int(fields[1]), int(fields[11]) + int(fields[12])


def descendants(root):
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            s = stat(int(name))
            if s:
                parents.setdefault(s[1], []).append(int(name))
    found, todo = [], [root]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def group(pid, shell):
    """The row a process is counted in: the backend's own descendants count with it."""
    s = stat(pid)
    if not s:
        return None
    comm = s[0]
    if comm.startswith("WebKitWebProces"):
        return "web process"
    if comm.startswith("WebKitNetworkPr"):
        return "network process"
    p = pid
    while p and p != shell:
        t = stat(p)
        if not t:
            return None
        if t[0] == "BrisoltBackend":
            return "backend"
        p = t[1]
    return "other helpers"


def free_display():
    for n in range(120, 400):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return ":%d" % n
    raise SystemExit("no free X display number")


def eventually(condition, within, what):
    deadline = time.time() + within
    while True:
        value = condition()
        if value:
            return value
        if time.time() > deadline:
            raise SystemExit("timed out waiting for " + what)
        time.sleep(0.05)


def endpoint(tmp):
    for name in os.listdir(tmp):
        path = os.path.join(tmp, name, "endpoint.json")
        if name.startswith("brisolt-ui-") and os.path.exists(path):
            try:
                with open(path) as f:
                    return json.load(f)["url"]
            except (OSError, ValueError):
                return None
    return None


def idle(url):
    try:
        with urllib.request.urlopen(url + "/state", timeout=2) as r:
            return json.load(r)["busy"] is False
    except OSError:
        return False


def profile(into, targets, seconds):
    os.makedirs(into, exist_ok=True)
    for name, pid in targets.items():
        if not pid:
            continue
        data = os.path.join(into, name + ".perf.data")
        subprocess.run(["perf", "record", "-q", "-F", "997", "-g", "-o", data, "-p", str(pid),
                        "--", "sleep", str(seconds)], check=True, stderr=subprocess.DEVNULL)
        with open(os.path.join(into, name + ".perf.txt"), "w") as out:
            subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                            "--percent-limit", "1", "--sort", "dso,symbol", "-g", "none"],
                           stdout=out, stderr=subprocess.DEVNULL, check=True)
        trace = os.path.join(into, name + ".strace.txt")
        tracer = subprocess.Popen(["strace", "-c", "-f", "-o", trace, "-p", str(pid)],
                                  stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        tracer.send_signal(signal.SIGINT)
        tracer.wait()


@contextlib.contextmanager
def lab_desk(build, prefix, arrange=None):
    """The demo lab (`lab/demo.py prepare`) in a private folder and an Xvfb of its own, ended with
    the block. `arrange(lab)` may change the lab's bundle before anything starts. Yields the lab,
    the environment for the shell, its TMPDIR and the Xvfb process."""
    folder = tempfile.mkdtemp(prefix=prefix)
    lab = xvfb = None
    try:
        lab = json.loads(subprocess.run(
            [sys.executable, os.path.join(REPO, "lab/demo.py"), "prepare", "--into",
             os.path.join(folder, "lab"), "--build", build],
            check=True, capture_output=True, text=True).stdout)
        if arrange:
            arrange(lab)
        display = free_display()
        xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten",
                                 "tcp", "-noreset"], stderr=subprocess.DEVNULL)
        eventually(lambda: os.path.exists("/tmp/.X11-unix/X" + display[1:]), 20, "Xvfb")
        tmp = os.path.join(folder, "tmp")
        os.mkdir(tmp)
        env = dict(os.environ, **lab["env"], DISPLAY=display, TMPDIR=tmp, NO_AT_BRIDGE="1",
                   GDK_BACKEND="x11", DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
        yield lab, env, tmp, xvfb
    finally:
        if lab:
            end_adb_server(lab)
            try:
                os.killpg(lab["relay_pid"], signal.SIGTERM)
            except ProcessLookupError:
                pass
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(REPO, "build-lab"))
    ap.add_argument("--settle", type=float, default=10)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--page")
    ap.add_argument("--profile")
    a = ap.parse_args()

    def arrange(lab):
        if a.page:
            shutil.copy(a.page, os.path.join(os.path.dirname(lab["backend"]), "index.html"))

    with lab_desk(a.build, "brisolt-idle-", arrange) as (lab, env, tmp, xvfb):
        measure(a, lab, env, tmp, xvfb)


def measure(a, lab, env, tmp, xvfb):
    shell = None
    try:
        shell = subprocess.Popen([os.path.join(lab["app"], "Contents/MacOS/BrisoltInstaller")],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        url = eventually(lambda: endpoint(tmp), 30, "the backend's endpoint")
        eventually(lambda: idle(url), 60, "the end of the first scan")
        time.sleep(a.settle)

        pids = [shell.pid] + descendants(shell.pid)
        rows = {shell.pid: "shell"}
        rows.update({p: group(p, shell.pid) for p in pids[1:]})
        before = {p: stat(p) for p in pids}
        xvfb_before = stat(xvfb.pid)
        t0 = time.monotonic()
        time.sleep(a.seconds)
        elapsed = time.monotonic() - t0
        totals = {}
        for p in pids:
            after = stat(p)
            if rows.get(p) and before.get(p) and after and after[0] == before[p][0]:
                totals[rows[p]] = totals.get(rows[p], 0) + after[2] - before[p][2]
        totals["Xvfb"] = stat(xvfb.pid)[2] - xvfb_before[2]

        def share(ticks):
            return 100.0 * ticks / TICK / elapsed

        print("idle over %.0f s after %.0f s of rest, %% of one core:" % (elapsed, a.settle))
        for name in ("shell", "web process", "network process", "other helpers", "backend",
                     "Xvfb"):
            if name in totals:
                print("  %-16s %5.2f %%" % (name, share(totals[name])))
        print("  %-16s %5.2f %%" % ("shell and page",
                                    share(sum(v for k, v in totals.items()
                                              if k not in ("backend", "Xvfb")))))
        # Everything the shell spent, shared out over its busy polls (one every 0.2 s): an upper
        # bound of one poll's cost, as the shell's few other wake-ups are counted in it.
        print("  %-16s %5.2f ms of CPU" % ("shell per poll",
                                           1000.0 * totals.get("shell", 0) / TICK /
                                           (elapsed / 0.2)))
        if a.profile:
            web = [p for p in pids if rows.get(p) == "web process"]
            profile(a.profile, {"shell": shell.pid, "web": web[0] if web else None}, a.seconds)
    finally:
        if shell and shell.poll() is None:
            shell.send_signal(signal.SIGTERM)  # the shell ends its backend when idle
            try:
                shell.wait(20)
            except subprocess.TimeoutExpired:
                shell.kill()
                shell.wait()


if __name__ == "__main__":
    main()
