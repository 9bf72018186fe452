"""The demo command ended by a signal ends what it started: the lab relay, the backend and
whatever these run. BRISOLT_BUILD_DIR names the lab build (default: build-lab)."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BRISOLT_BUILD_DIR", os.path.join(REPO, "build-lab"))


def eventually(condition, within):
    deadline = time.time() + within
    while True:
        value = condition()
        if value or time.time() > deadline:
            return value
        time.sleep(0.05)


def running_in(folder):
    """Pids of the live processes whose command line names `folder`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if folder.encode() in cmdline:  # a zombie's command line is empty
            found.append(int(name))
    return found


def command(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return "?"


@unittest.skipUnless(
    os.path.isdir("/proc"),
    "on macOS the backend opens its page with /usr/bin/open, which no stand-in on PATH replaces "
    "(a real browser would open), and the demo's processes are found through /proc")
class DemoEndsOnSignals(unittest.TestCase):
    def test_a_signal_ends_the_relay_and_the_backend(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name), tempfile.TemporaryDirectory(
                    prefix="brisolt-demo-test-") as tmp:
                # Without --endpoint-file the backend opens its page with xdg-open: a stand-in
                # notes the address instead, which also tells that the backend serves.
                bin_dir = os.path.join(tmp, "bin")
                os.mkdir(bin_dir)
                opened = os.path.join(tmp, "opened")
                with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
                    f.write('#!/bin/sh\necho "$1" > %s\n' % opened)
                os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
                demo_dir = os.path.join(tmp, "demo")
                env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
                # Its output goes to a file: a pipe would stay open as long as anything it
                # started runs.
                errors = os.path.join(tmp, "stderr")
                with open(errors, "w") as err:
                    demo = subprocess.Popen(
                        [sys.executable, os.path.join(REPO, "lab/demo.py"), "run", "--backend",
                         "--build", BUILD, "--into", demo_dir],
                        env=env, stdout=subprocess.DEVNULL, stderr=err)
                started = []
                try:
                    self.assertTrue(eventually(lambda: os.path.exists(opened), 120),
                                    "the backend did not open its page")
                    started = [p for p in running_in(demo_dir) if p != demo.pid]
                    names = " ".join(command(p) for p in started)
                    self.assertIn("relay.py", names)
                    self.assertIn("BrisoltBackend", names)

                    demo.send_signal(sig)
                    demo.wait(60)
                    with open(errors) as err:
                        self.assertEqual(demo.returncode, -sig, err.read())
                    gone = eventually(lambda: not running_in(demo_dir), 10)
                    self.assertTrue(gone, "left running: %s"
                                    % [command(p) for p in running_in(demo_dir)])
                finally:
                    if demo.poll() is None:
                        demo.kill()
                        demo.wait()
                    for pid in set(started) | set(running_in(demo_dir)) - {demo.pid}:
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass


if __name__ == "__main__":
    unittest.main()
