"""The lab's remotes through the real adb: the lab's adb program (BRISOLT_BUILD_DIR/lab/adb/adb)
on a scenario, its USB listing, each install path with the device's answers and adb's own texts
and exit statuses, the faults, hot-plug, holds, and a server that ends with nothing left."""
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BRISOLT_BUILD_DIR", os.path.join(REPO, "build-lab"))
PROGRAM = os.path.join(BUILD, "lab/adb/adb")

# adb's notices when a client starts the server, as real captures show them (the "devices -l"
# table of the backend's unit tests): "* daemon not running; starting now at tcp:PORT" and
# "* daemon started successfully".
DAEMON_NOTICE = re.compile(r"^\* daemon (not running; starting now at tcp:\d+|started successfully)\n",
                           re.MULTILINE)

PUSH = ["shell_v2"]              # neither abb_exec nor cmd: a push, then `pm install`
CMD = ["shell_v2", "cmd"]        # `exec:cmd package install`
ABB = ["shell_v2", "cmd", "abb_exec"]


def remote(serial, **keys):
    d = {"serial": serial, "model": "DJI RC Plus", "sdk": "30", "version_code": 194,
         "version_name": "1.9.4", "install": {"version_code": 205, "version_name": "2.0.5"}}
    d.update(keys)
    return d


def loopback_serial():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return "127.0.0.1:%d" % s.getsockname()[1]


def running_with(text):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                if text.encode() in f.read():
                    found.append(int(name))
        except OSError:
            pass
    return found


class Lab(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="brisolt-remote-test-")
        cls.scenario = os.path.join(cls.tmp.name, "scenario.json")
        cls.env = dict(os.environ, BRISOLT_LAB_ADB=cls.scenario)
        cls.set([])
        # An APK larger than adb's biggest packet, whose packets are whole numbers of USB
        # packets: the writes that end with a zero-length packet.
        cls.apk = os.path.join(cls.tmp.name, "companion.apk")
        with open(cls.apk, "wb") as f:
            f.write(os.urandom(3 * 256 * 1024 + 512))

    @classmethod
    def tearDownClass(cls):
        subprocess.run([PROGRAM, "kill-server"], env=cls.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        try:
            gone = cls.wait_for(lambda: not running_with(cls.scenario), 10)
            assert gone, "the emulated remotes outlived the adb server"
        finally:
            for pid in running_with(cls.scenario):
                os.kill(pid, signal.SIGKILL)
            cls.tmp.cleanup()

    @staticmethod
    def wait_for(condition, within):
        deadline = time.time() + within
        while not condition():
            if time.time() > deadline:
                return False
            time.sleep(0.05)
        return True

    @classmethod
    def set(cls, devices, **keys):
        # Whole at once: the lab's adb and the remotes read the scenario at any time, and a file
        # caught half written reads as no remotes at all.
        with open(cls.scenario + ".new", "w") as f:
            json.dump(dict(keys, devices=devices), f)
        os.replace(cls.scenario + ".new", cls.scenario)

    def device(self, serial):
        with open(self.scenario) as f:
            return next(d for d in json.load(f)["devices"] if d["serial"] == serial)

    def adb(self, *args):
        return subprocess.run([PROGRAM] + list(args), env=self.env, capture_output=True,
                              text=True, timeout=120)

    def test_listing_states_and_usb_paths(self):
        net = loopback_serial()
        self.set([remote("R58N123"), remote("U1", state="unauthorized"),
                  remote("OFF1", state="offline"), remote(net, usb=None)])
        lines = self.adb("devices", "-l").stdout.splitlines()
        self.assertEqual(lines[0], "List of devices attached")
        listed = {line.split()[0]: line.split()[1:] for line in lines[1:] if line}
        self.assertEqual(set(listed), {"R58N123", "U1", "OFF1", net})
        self.assertEqual(listed["R58N123"][0], "device")
        self.assertTrue(listed["R58N123"][1].startswith("usb:1:"), listed["R58N123"])
        self.assertEqual(listed["R58N123"][2:5],
                         ["product:rcplus", "model:DJI_RC_Plus", "device:rcplus"])
        self.assertEqual(listed["U1"][0], "unauthorized")
        self.assertEqual(listed["OFF1"][0], "offline")
        self.assertFalse(any(f.startswith("usb:") for f in listed[net]))

        # adb's own refusals, as the backend reads them.
        for serial, stderr, status in (
                ("U1", "error: device unauthorized.\n", 1),
                ("OFF1", "error: device offline\n", 1),
                ("GONE", "error: device 'GONE' not found\n", 1)):
            with self.subTest(serial):
                r = self.adb("-s", serial, "shell", "getprop", "ro.product.model")
                self.assertEqual(r.returncode, status)
                self.assertTrue(r.stderr.startswith(stderr), r.stderr)

    def test_shell_answers_and_exit_statuses(self):
        security = "java.lang.SecurityException: Permission Denial\n"
        self.set([remote("V2", faults={"sdk": {"stderr": security, "exit": 1}}),
                  remote("V1", features=[], faults={"sdk": {"stderr": security, "exit": 1}})])
        self.assertEqual(self.adb("-s", "V2", "shell", "getprop", "ro.product.model").stdout,
                         "DJI RC Plus\n")
        dump = self.adb("-s", "V2", "shell", "dumpsys", "package", "fr.velmor.skyvane.alerts")
        self.assertIn("versionCode=194 minSdk=24 targetSdk=33\n", dump.stdout)
        # With the shell protocol the device's status reaches adb; without it, adb ends with 0.
        r = self.adb("-s", "V2", "shell", "getprop", "ro.build.version.sdk")
        self.assertEqual((r.returncode, r.stderr), (1, security))
        self.assertEqual(self.adb("-s", "V2", "shell", "no-such-tool").returncode, 127)
        r = self.adb("-s", "V1", "shell", "getprop", "ro.build.version.sdk")
        self.assertEqual((r.returncode, r.stdout), (0, security))

    def test_install_paths_answers_and_faults(self):
        path = self.apk
        cases = [
            # features, faults or keys, exit status, stdout holds, stderr, version after
            (ABB, {}, 0, "Performing Streamed Install\nSuccess\n", "", 205),
            (CMD, {}, 0, "Performing Streamed Install\nSuccess\n", "", 205),
            (PUSH, {}, 0, "Success\n", "", 205),
            (ABB, {"version_code": 206}, 1, "Performing Streamed Install\n",
             "adb: failed to install %s: Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n" % path,
             206),
            (CMD, {"faults": {"install": {"failure": "INSTALL_FAILED_INSUFFICIENT_STORAGE"}}}, 1,
             "Performing Streamed Install\n",
             "adb: failed to install %s: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n" % path,
             194),
            (PUSH, {"version_code": 206}, 1, "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n", "",
             206),
            # The connection ends mid-install: adb gives no reason.
            (ABB, {"faults": {"install": {"drop_after": 300000}}}, 1,
             "Performing Streamed Install\n", "adb: failed to install %s: " % path, 194),
            (ABB, {"faults": {"install": {"slow_ms": 20}}}, 0, "Success\n", "", 205),
            (ABB, {"install_keeps_version": True}, 0, "Success\n", "", 194),
        ]
        for features, keys, status, stdout, stderr, after in cases:
            with self.subTest(features=features, keys=keys):
                self.set([remote("R1", features=features, **keys)])
                r = self.adb("-s", "R1", "install", "-r", path)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(stdout, r.stdout)
                # adb's own notice that it had to start its server comes first when the server
                # was not running (on a loaded machine a case can find it still starting or
                # gone after the previous one's fault): it is not the install's answer.
                self.assertEqual(DAEMON_NOTICE.sub("", r.stderr), stderr)
                self.assertEqual(self.device("R1")["version_code"], after)

    def test_unplugged_remotes_leave_the_listing(self):
        self.set([remote("A"), remote("B", unplug_after=2)])
        self.assertEqual(self.adb("devices").stdout.split()[4:], ["A", "device", "B", "device"])
        self.assertEqual(self.adb("devices").stdout.split()[4:], ["A", "device", "B", "device"])
        self.assertEqual(self.adb("devices").stdout.split()[4:], ["A", "device"])
        self.set([])
        self.assertEqual(self.adb("devices").stdout, "List of devices attached\n\n")

    def test_a_held_command_waits_for_its_release(self):
        self.set([remote("R1")], hold=["model"])
        call = subprocess.Popen([PROGRAM, "-s", "R1", "shell", "getprop", "ro.product.model"],
                                env=self.env, stdout=subprocess.PIPE, text=True)
        try:
            with self.assertRaises(subprocess.TimeoutExpired):
                call.wait(1.5)
            open(self.scenario + ".release-model", "w").close()
            self.assertEqual(call.communicate(timeout=60)[0], "DJI RC Plus\n")
            self.assertFalse(os.path.exists(self.scenario + ".release-model"))
        finally:
            if call.poll() is None:
                call.kill()
                call.wait()


if __name__ == "__main__":
    unittest.main()
