#!/usr/bin/python3
"""The lab's stand-in for Android Debug Bridge.

Placed at assets/platform-tools/adb in test and demo bundles. It answers the command lines the
backend sends, printing what real adb prints, for the devices of a scenario file: the path in
BRISOLT_LAB_ADB, else "scenario.json" beside this program. Any other command line fails loudly,
so a change in what the backend sends shows at once.

Scenario (JSON):

    {
      "daemon_start": true,          # the first call prints adb's daemon start lines on stderr
      "usb_backend": "libusb",       # devices -l prints USB paths as adb's libusb backend does
                                     # ("3-1"); absent: as its native backend ("usb:3-1")
      "faults": {COMMAND: FAULT},    # faults for every device (and for the listings)
      "devices": [{
        "serial": "R58N123",
        "state": "device",           # adb's state word: device, unauthorized, offline...
        "usb": "1-1",                # USB path; null: attached over the network
        "model": "DJI RC Plus",
        "sdk": "30",                 # the property text as the device prints it
        "version_code": 193,         # installed companion app; null or absent: not installed
        "version_name": "1.9.3",
        "cloud": {"profile_valid": false, ...},  # flags the cloud diagnostic reports
        "diagnostic": "...",         # raw diagnostic text, in place of "cloud"
        "cloud_after_prepare": {"after": 3, "flags": {...}},  # the 3rd diagnostic after the
                                     # prepare call reports these flags, and every later one too
        "install": {"version_code": 205, "version_name": "2.0.5"},  # what an install puts on
                                     # the device; absent: read from the APK's manifest
        "install_keeps_version": false,  # installs print Success but change nothing
        "unplug_after": 4,           # the device is gone from the 5th adb call on
        "faults": {COMMAND: FAULT}
      }],
      "hold": [COMMAND, ...]         # each such call waits, before it answers, until the test
                                     # drops the file SCENARIO.release-COMMAND (it takes the
                                     # file away); it gives up and answers after 60 s
    }

COMMAND is one of devices, devices-l, model, sdk, dumpsys, diagnostic, prepare, install.
FAULT is {"stdout": "...", "stderr": "...", "exit": 1, "hang": false, "times": N}: the call
prints those texts and ends with that status (or never ends with "hang"); with "times", only
the first N such calls fail.

The program writes its state back into the scenario (the installed version, "_calls") and
appends each call, as {"argv": [...], "pid": N}, to the scenario's path followed by ".log".
"""

import fcntl
import json
import os
import struct
import sys
import time
import zipfile

PACKAGE = "fr.velmor.skyvane.alerts"
URI = "content://" + PACKAGE + ".state"

DAEMON_LINES = "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"


class Reply:
    def __init__(self, stdout="", stderr="", status=0, hang=False):
        self.stdout, self.stderr, self.status, self.hang = stdout, stderr, status, hang


def scenario_path():
    env = os.environ.get("BRISOLT_LAB_ADB")
    if env:
        return env
    return os.path.join(os.path.dirname(os.path.realpath(__file__)), "scenario.json")


def classify(argv):
    """The command name and the serial of a command line the backend may send."""
    if argv == ["devices"]:
        return "devices", None
    if argv == ["devices", "-l"]:
        return "devices-l", None
    if len(argv) < 3 or argv[0] != "-s":
        return None, None
    serial, rest = argv[1], argv[2:]
    shapes = {
        "model": ["shell", "getprop", "ro.product.model"],
        "sdk": ["shell", "getprop", "ro.build.version.sdk"],
        "dumpsys": ["shell", "dumpsys", "package", PACKAGE],
        "diagnostic": ["shell", "content", "call", "--uri", URI, "--method",
                       "cloud_profile_diagnostic"],
        "prepare": ["shell", "content", "call", "--uri", URI, "--method",
                    "cloud_profile_prepare"],
    }
    for name, shape in shapes.items():
        if rest == shape:
            return name, serial
    if len(rest) == 3 and rest[:2] == ["install", "-r"]:
        return "install", serial
    return None, None


def present(device, call):
    limit = device.get("unplug_after")
    return limit is None or call <= limit


def listing(devices, call, long_form, usb_prefix):
    out = "List of devices attached\n"
    for n, d in enumerate(devices, start=1):
        if not present(d, call):
            continue
        state = d.get("state", "device")
        if not long_form:
            out += "%s\t%s\n" % (d["serial"], state)
            continue
        line = "%-22s %s" % (d["serial"], state)
        if d.get("usb", "1-1") is not None:
            line += " " + usb_prefix + d.get("usb", "1-1")
        if state == "device":
            product = d.get("product", "rcplus")
            line += " product:%s model:%s device:%s" % (
                product, d.get("model", "DJI RC Plus").replace(" ", "_"), product)
        line += " transport_id:%d" % n
        out += line + "\n"
    return out + "\n"


def package_dump(device):
    code = device.get("version_code")
    if not code:
        return ("Dexopt state:\n  Unable to find package: %s\n\n"
                "Compiler stats:\n  Unable to find package: %s\n" % (PACKAGE, PACKAGE))
    return (
        "Key Set Manager:\n  [%s]\n      Signing KeySets: 57\n\n"
        "Packages:\n"
        "  Package [%s] (4b2e1f0):\n"
        "    userId=10187\n"
        "    pkg=Package{8c1d2a3 %s}\n"
        "    codePath=/data/app/~~Xq3V0b==/%s-Lk2w9Q==\n"
        "    versionCode=%d minSdk=24 targetSdk=33\n"
        "    versionName=%s\n"
        "    splits=[base]\n"
        "    apkSigningVersion=2\n"
        "    flags=[ HAS_CODE ALLOW_CLEAR_USER_DATA ALLOW_BACKUP ]\n"
        % (PACKAGE, PACKAGE, PACKAGE, PACKAGE, code, device.get("version_name") or "")
    )


FLAGS = ("profile_valid", "identity_matches", "account_provisioned", "active")


def diagnostic(device):
    if "diagnostic" in device:
        return device["diagnostic"]
    flags = device.get("cloud") or {}
    body = ", ".join("%s=%s" % (f, "true" if flags.get(f) else "false") for f in FLAGS)
    return "Result: Bundle[{%s}]\n" % body


def no_provider():
    return Reply(stderr="Error while accessing provider:%s.state\n"
                        "java.lang.IllegalArgumentException: Unknown authority %s.state\n"
                 % (PACKAGE, PACKAGE), status=1)


def manifest_versions(apk):
    """versionCode and versionName from the binary AndroidManifest.xml of an APK."""
    with zipfile.ZipFile(apk) as z:
        data = z.read("AndroidManifest.xml")
    strings = []
    pos = struct.unpack_from("<H", data, 2)[0]
    code = name = None
    while pos + 8 <= len(data):
        kind, header, size = struct.unpack_from("<HHI", data, pos)
        if kind == 0x0001:
            count, _, flags, start = struct.unpack_from("<IIII", data, pos + 8)
            utf8 = flags & 0x100
            for i in range(count):
                at = pos + start + struct.unpack_from("<I", data, pos + header + 4 * i)[0]
                if utf8:
                    at += 2 if data[at] & 0x80 else 1
                    n = data[at]
                    if n & 0x80:
                        n = ((n & 0x7F) << 8) | data[at + 1]
                        at += 1
                    strings.append(data[at + 1:at + 1 + n].decode("utf-8"))
                else:
                    n = struct.unpack_from("<H", data, at)[0]
                    if n & 0x8000:
                        n = ((n & 0x7FFF) << 16) | struct.unpack_from("<H", data, at + 2)[0]
                        at += 2
                    strings.append(data[at + 2:at + 2 + 2 * n].decode("utf-16-le"))
        elif kind == 0x0102:
            ext = pos + header
            tag = strings[struct.unpack_from("<I", data, ext + 4)[0]]
            first, width, count = struct.unpack_from("<HHH", data, ext + 8)
            if tag == "manifest":
                for i in range(count):
                    a = ext + first + i * width
                    attr, raw = struct.unpack_from("<II", data, a + 4)
                    kind_of_value, value = struct.unpack_from("<BI", data, a + 15)
                    if strings[attr] == "versionCode":
                        code = value
                    elif strings[attr] == "versionName":
                        name = strings[raw if raw != 0xFFFFFFFF else value]
                return code, name
        pos += size
    return code, name


def install(device, path):
    if not os.path.isfile(path):
        return Reply(stderr="adb: failed to stat %s: No such file or directory\n" % path,
                     status=1)
    if not device.get("install_keeps_version"):
        wanted = device.get("install")
        if wanted is None:
            try:
                code, name = manifest_versions(path)
            except (zipfile.BadZipFile, KeyError, IndexError, struct.error):
                code = None
            if code is None:
                return Reply(stdout="Performing Streamed Install\n",
                             stderr="adb: failed to install %s: Failure "
                                    "[INSTALL_PARSE_FAILED_NOT_APK: Failed to parse %s]\n"
                                    % (path, path), status=1)
            wanted = {"version_code": code, "version_name": name}
        if (device.get("version_code") or 0) > wanted["version_code"]:
            return Reply(stdout="Performing Streamed Install\n",
                         stderr="adb: failed to install %s: Failure "
                                "[INSTALL_FAILED_VERSION_DOWNGRADE]\n" % path, status=1)
        device["version_code"] = wanted["version_code"]
        device["version_name"] = wanted.get("version_name")
    return Reply(stdout="Performing Streamed Install\nSuccess\n")


def answer(scenario, argv, call):
    command, serial = classify(argv)
    if command is None:
        return Reply(stderr="lab adb: unsupported command line: %s\n" % " ".join(argv),
                     status=1)
    devices = scenario.setdefault("devices", [])
    device = None
    if serial is not None:
        device = next((d for d in devices if d["serial"] == serial and present(d, call)), None)

    faults = dict(scenario.get("faults") or {})
    if device is not None:
        faults.update(device.get("faults") or {})
    fault = faults.get(command)
    if fault is not None:
        used = fault.get("_used", 0)
        if "times" not in fault or used < fault["times"]:
            fault["_used"] = used + 1
            return Reply(fault.get("stdout", ""), fault.get("stderr", ""), fault.get("exit", 0),
                         fault.get("hang", False))

    if command in ("devices", "devices-l"):
        prefix = "" if scenario.get("usb_backend") == "libusb" else "usb:"
        return Reply(listing(devices, call, command == "devices-l", prefix))
    if device is None:
        return Reply(stderr="error: device '%s' not found\n" % serial, status=1)
    state = device.get("state", "device")
    if state == "unauthorized":
        return Reply(stderr="error: device unauthorized.\n"
                            "This adb server's $ADB_VENDOR_KEYS is not set\n"
                            "Try 'adb kill-server' if that seems wrong.\n"
                            "Otherwise check for a confirmation dialog on your device.\n",
                     status=1)
    if state != "device":
        return Reply(stderr="error: device %s\n" % state, status=1)

    if command == "model":
        return Reply(device.get("model", "DJI RC Plus") + "\n")
    if command == "sdk":
        return Reply(str(device.get("sdk", "30")) + "\n")
    if command == "dumpsys":
        return Reply(package_dump(device))
    if command in ("diagnostic", "prepare") and not device.get("version_code"):
        return no_provider()
    if command == "diagnostic":
        later = device.get("cloud_after_prepare")
        if later is not None and device.get("_prepared"):
            device["_diagnostics"] = device.get("_diagnostics", 0) + 1
            if device["_diagnostics"] >= later.get("after", 1):
                device["cloud"] = later.get("flags", {})
        return Reply(diagnostic(device))
    if command == "prepare":
        device["_prepared"] = True
        device["_diagnostics"] = 0
        return Reply("Result: Bundle[{accepted=true}]\n")
    return install(device, argv[4])


HOLD_LIMIT = 60  # seconds: a test that never lets a held call go leaves no adb behind for long


def hold(path, argv):
    """Waits, without the scenario's lock, while the test holds this command (see "hold")."""
    with open(path, encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_SH)
        held = json.load(f).get("hold") or []
    command, _ = classify(argv)
    if command not in held:
        return
    release = path + ".release-" + command
    deadline = time.monotonic() + HOLD_LIMIT
    while time.monotonic() < deadline:
        try:
            os.remove(release)
            return
        except FileNotFoundError:
            time.sleep(0.02)


def main():
    argv = sys.argv[1:]
    path = scenario_path()
    hold(path, argv)
    with open(path, "r+", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        scenario = json.load(f)
        call = scenario.get("_calls", 0) + 1
        scenario["_calls"] = call
        reply = answer(scenario, argv, call)
        f.seek(0)
        f.truncate()
        json.dump(scenario, f, indent=1, ensure_ascii=False)
        with open(path + ".log", "a", encoding="utf-8") as log:
            log.write(json.dumps({"argv": argv, "pid": os.getpid()}) + "\n")
    if call == 1 and scenario.get("daemon_start"):
        sys.stderr.write(DAEMON_LINES)
    sys.stdout.write(reply.stdout)
    sys.stderr.write(reply.stderr)
    sys.stdout.flush()
    sys.stderr.flush()
    while reply.hang:
        time.sleep(3600)
    return reply.status


if __name__ == "__main__":
    sys.exit(main())
