#!/usr/bin/python3
"""The lab's Android remotes, emulated at the adb wire protocol.

Each remote of the scenario file is an adb daemon as a real device runs it: it answers the host's
CNXN with its banner and features (or asks for authorisation, or never answers), serves
`shell` (with or without the shell protocol, so that the exit status of a command reaches the
host), `exec:`, `abb_exec:` and `sync:`, and installs an APK through each of adb's install paths
with the device's own "Success" and "Failure [...]" answers. Real adb, client and server, talks
to it; nothing here prints what adb prints.

The remotes are reached over the lab's virtual USB bus (lab/adb/usb/, a libusb the adb server
loads in the lab) or, for a remote with "usb": null, over TCP as a network-attached device:

    remote.py --scenario FILE --bus DIR [--parent-fd N]

serves every remote of FILE. DIR/devices lists the remotes on the bus, one line each:
"ID BUS ADDRESS SERIAL SOCKET ACCESS" (ACCESS "none": the remote cannot be opened), rewritten whole when one arrives or leaves; SOCKET is the Unix
socket whose stream carries the adb packets of that remote. DIR/control is a Unix socket: a line
"sync" makes the daemon read the scenario again, plug and unplug remotes to match it, and answer
"changed" or "same" with the serials and states adb should now list, and the network addresses
to connect. With --parent-fd the daemon ends when that descriptor reads end of file (its parent,
the adb server, has ended).

Scenario (JSON), read afresh for every service, and written back with what a remote changed:

    {
      "faults": {COMMAND: FAULT},    # faults for every remote
      "hold": [COMMAND, ...],        # adb calls the lab's adb program holds (lab/adb/adb.in)
      "devices": [{
        "serial": "R58N123",
        "state": "device",           # device; unauthorized (asks for a key it never accepts);
                                     # offline (never answers the host's CNXN); no permissions
                                     # (the bus refuses to open it: adb lists it as "unknown",
                                     # having no system serial to read)
        "usb": "1-1",                # on the USB bus; null: attached over the network, the
                                     # serial then being the address "127.x.y.z:PORT" it listens on
        "model": "DJI RC Plus", "product": "rcplus", "sdk": "30",
        "features": ["shell_v2", "cmd", "abb_exec", "stat_v2"],  # what the banner announces:
                                     # abb_exec: streamed install through abb; cmd without it:
                                     # through `exec:cmd package`; neither: push and `pm install`
        "version_code": 193, "version_name": "1.9.3",   # the companion app; absent: none
        "cloud": {...}, "diagnostic": "...", "cloud_after_prepare": {"after": 3, "flags": {...}},
        "install": {"version_code": 205, "version_name": "2.0.5"},  # absent: read from the APK
        "install_keeps_version": false,  # the install answers Success and changes nothing
        "unplug_after": 4,           # the remote leaves the bus before the 5th adb call
        "faults": {COMMAND: FAULT}
      }]
    }

COMMAND: model, sdk, dumpsys, diagnostic, prepare (shell commands of the remote), pm (the
`pm install` of a push install), install (the streamed install); devices and devices-l (the
listings) are the lab's adb program's. FAULT for a shell command is {"stdout": "...",
"stderr": "...", "exit": N, "hang": false, "times": N}: the command prints those texts and ends
with that status (or never ends). For install: {"failure": "INSTALL_FAILED_..."} (the device's
refusal), {"answer": "..."} (another status line), {"drop_after": BYTES} (the connection ends
after that many bytes of the APK), {"slow_ms": N} (each chunk of the APK is acknowledged N ms
late), {"hang": true}. "times": only the first N such calls fail.
"""

import argparse
import fcntl
import json
import os
import queue
import shlex
import socket
import struct
import sys
import threading
import time
import zipfile

PACKAGE = "fr.velmor.skyvane.alerts"
URI = "content://" + PACKAGE + ".state"
FLAGS = ("profile_valid", "identity_matches", "account_provisioned", "active")
DEFAULT_FEATURES = ["shell_v2", "cmd", "abb_exec", "stat_v2"]

A_SYNC, A_CNXN, A_OPEN, A_OKAY = 0x434E5953, 0x4E584E43, 0x4E45504F, 0x59414B4F
A_CLSE, A_WRTE, A_AUTH = 0x45534C43, 0x45545257, 0x48545541
VERSION = 0x01000001  # without checksums
MAX_PAYLOAD = 256 * 1024
AUTH_TOKEN, AUTH_SIGNATURE, AUTH_RSAPUBLICKEY = 1, 2, 3

SHELL_STDIN, SHELL_STDOUT, SHELL_STDERR, SHELL_EXIT = 0, 1, 2, 3


# --- The scenario --------------------------------------------------------------------------------

class Scenario:
    """The scenario file, read and written under its lock."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        self.file = open(self.path, "r+", encoding="utf-8")
        fcntl.flock(self.file, fcntl.LOCK_EX)
        self.data = json.load(self.file)
        self.before = json.dumps(self.data, sort_keys=True)
        return self.data

    def __exit__(self, *exc):
        if json.dumps(self.data, sort_keys=True) != self.before:
            self.file.seek(0)
            self.file.truncate()
            json.dump(self.data, self.file, indent=1, ensure_ascii=False)
        self.file.close()



def find(data, serial):
    return next((d for d in data.get("devices", []) if d.get("serial") == serial), None)


def present(device, call):
    limit = device.get("unplug_after")
    return limit is None or call <= limit


def take_fault(data, device, command):
    """The fault for `command` on `device`, counted; None when there is none (or no more)."""
    fault = (device.get("faults") or {}).get(command)
    if fault is None:
        fault = (data.get("faults") or {}).get(command)
    if fault is None:
        return None
    used = fault.get("_used", 0)
    if "times" in fault and used >= fault["times"]:
        return None
    fault["_used"] = used + 1
    return dict(fault)


# --- What the remote answers ---------------------------------------------------------------------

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


def diagnostic_text(device):
    if "diagnostic" in device:
        return device["diagnostic"]
    flags = device.get("cloud") or {}
    body = ", ".join("%s=%s" % (f, "true" if flags.get(f) else "false") for f in FLAGS)
    return "Result: Bundle[{%s}]\n" % body


def no_provider():
    return ("", "Error while accessing provider:%s.state\n"
                "java.lang.IllegalArgumentException: Unknown authority %s.state\n"
            % (PACKAGE, PACKAGE), 1)


def manifest_versions(apk):
    """versionCode and versionName from the binary AndroidManifest.xml of an APK (bytes)."""
    import io
    with zipfile.ZipFile(io.BytesIO(apk)) as z:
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
                    value = struct.unpack_from("<I", data, a + 16)[0]
                    if strings[attr] == "versionCode":
                        code = value
                    elif strings[attr] == "versionName":
                        name = strings[raw if raw != 0xFFFFFFFF else value]
                return code, name
        pos += size
    return code, name


def package_install(device, apk):
    """What the package manager answers for an install of `apk` (bytes) with -r: its status
    line, and whether it succeeded."""
    if device.get("install_keeps_version"):
        return "Success", True
    wanted = device.get("install")
    if wanted is None:
        try:
            code, name = manifest_versions(apk)
        except (zipfile.BadZipFile, KeyError, IndexError, struct.error, UnicodeDecodeError):
            code = None
        if code is None:
            return ("Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse "
                    "/data/app/vmdl1184517.tmp/base.apk]", False)
        wanted = {"version_code": code, "version_name": name}
    if (device.get("version_code") or 0) > wanted["version_code"]:
        return "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]", False
    device["version_code"] = wanted["version_code"]
    device["version_name"] = wanted.get("version_name")
    return "Success", True


SHELL_COMMANDS = {
    ("getprop", "ro.product.model"): "model",
    ("getprop", "ro.build.version.sdk"): "sdk",
    ("dumpsys", "package", PACKAGE): "dumpsys",
    ("content", "call", "--uri", URI, "--method", "cloud_profile_diagnostic"): "diagnostic",
    ("content", "call", "--uri", URI, "--method", "cloud_profile_prepare"): "prepare",
}


class Remote:
    """One emulated device: its serial, and its answers read from the scenario."""

    def __init__(self, daemon, serial):
        self.daemon = daemon
        self.serial = serial
        self.files = {}  # what `sync` pushed, by path

    def scenario(self):
        return Scenario(self.daemon.scenario_path)

    def banner(self):
        with self.scenario() as data:
            d = find(data, self.serial) or {}
        product = d.get("product", "rcplus")
        features = d.get("features", DEFAULT_FEATURES)
        return ("device::ro.product.name=%s;ro.product.model=%s;ro.product.device=%s;"
                "features=%s" % (product, d.get("model", "DJI RC Plus"), product,
                                 ",".join(features))).encode()

    def state(self):
        with self.scenario() as data:
            d = find(data, self.serial) or {}
        return d.get("state", "device")

    def shell(self, command):
        """(stdout, stderr, status, hang) of a shell command line."""
        try:
            words = shlex.split(command)
        except ValueError:
            words = command.split()
        if not words:
            return "", "", 0, False
        with self.scenario() as data:
            device = find(data, self.serial)
            if device is None:
                return "", "", 1, False
            name = SHELL_COMMANDS.get(tuple(words))
            if words[0] == "pm" and words[1:2] == ["install"]:
                name = "pm"
            fault = take_fault(data, device, name) if name else None
            if fault is not None:
                result = (fault.get("stdout", ""), fault.get("stderr", ""),
                          fault.get("exit", 0), fault.get("hang", False))
            else:
                result = self.answer(device, name, words) + (False,)
        return result

    def answer(self, device, name, words):
        if name == "model":
            return device.get("model", "DJI RC Plus") + "\n", "", 0
        if name == "sdk":
            return str(device.get("sdk", "30")) + "\n", "", 0
        if name == "dumpsys":
            return package_dump(device), "", 0
        if name in ("diagnostic", "prepare") and not device.get("version_code"):
            return no_provider()
        if name == "diagnostic":
            later = device.get("cloud_after_prepare")
            if later is not None and device.get("_prepared"):
                device["_diagnostics"] = device.get("_diagnostics", 0) + 1
                if device["_diagnostics"] >= later.get("after", 1):
                    device["cloud"] = later.get("flags", {})
            return diagnostic_text(device), "", 0
        if name == "prepare":
            device["_prepared"] = True
            device["_diagnostics"] = 0
            return "Result: Bundle[{accepted=true}]\n", "", 0
        if name == "pm":
            path = words[-1]
            if path not in self.files:
                return "", ("Exception occurred while executing 'install':\n"
                            "java.lang.IllegalArgumentException: Error: Can't open file: %s\n"
                            % path), 1
            line, ok = package_install(device, self.files[path])
            return line + "\n", "", 0 if ok else 1
        if words[0] == "rm":
            for path in words[1:]:
                self.files.pop(path, None)
            return "", "", 0
        if words[0] in ("getprop",):
            return "\n", "", 0
        return "", "/system/bin/sh: %s: inaccessible or not found\n" % words[0], 127

    def install_fault(self):
        with self.scenario() as data:
            device = find(data, self.serial) or {}
            return take_fault(data, device, "install") or {}

    def install(self, apk):
        with self.scenario() as data:
            device = find(data, self.serial)
            if device is None:
                return "Failure [INSTALL_FAILED_INTERNAL_ERROR]"
            return package_install(device, apk)[0]


# --- The adb protocol ----------------------------------------------------------------------------

class Link:
    """One host connection to a remote: the packets of a byte stream (a USB bus socket or TCP)."""

    def __init__(self, remote, sock):
        self.remote = remote
        self.sock = sock
        self.send_lock = threading.Lock()
        self.streams = {}
        self.next_id = 1
        self.max_payload = 4096
        self.alive = True

    def send(self, command, arg0, arg1, data=b""):
        header = struct.pack("<6I", command, arg0, arg1, len(data), 0, command ^ 0xFFFFFFFF)
        with self.send_lock:
            try:
                self.sock.sendall(header + data)
            except OSError:
                self.alive = False

    def recv_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def serve(self):
        try:
            while self.alive:
                command, arg0, arg1, length, _, _ = struct.unpack("<6I", self.recv_exact(24))
                data = self.recv_exact(length) if length else b""
                self.packet(command, arg0, arg1, data)
        except (EOFError, OSError):
            pass
        finally:
            self.alive = False
            for stream in list(self.streams.values()):
                stream.closed()
            try:
                self.sock.close()
            except OSError:
                pass

    def packet(self, command, arg0, arg1, data):
        if command == A_CNXN:
            self.max_payload = min(arg1, MAX_PAYLOAD) or 4096
            state = self.remote.state()
            if state == "offline":
                return  # a device that never answers stays offline
            if state == "unauthorized":
                self.send(A_AUTH, AUTH_TOKEN, 0, os.urandom(20))
                return
            self.send(A_CNXN, VERSION, MAX_PAYLOAD, self.remote.banner())
        elif command == A_AUTH:
            if arg0 == AUTH_SIGNATURE:  # no key of this host is accepted
                self.send(A_AUTH, AUTH_TOKEN, 0, os.urandom(20))
            # a public key shows the confirmation dialog that nobody answers
        elif command == A_OPEN:
            service = data.rstrip(b"\0").decode("utf-8", "replace")
            local = self.next_id
            self.next_id += 1
            stream = Stream(self, local, arg0)
            self.streams[local] = stream
            self.send(A_OKAY, local, arg0)
            threading.Thread(target=stream.run, args=(service,), daemon=True).start()
        elif command == A_WRTE:
            stream = self.streams.get(arg1)
            if stream is not None:
                stream.incoming.put(data)
            else:
                self.send(A_CLSE, 0, arg0)
        elif command == A_OKAY:
            stream = self.streams.get(arg1)
            if stream is not None:
                stream.remote_id = arg0
                stream.ready.set()
        elif command == A_CLSE:
            stream = self.streams.pop(arg1, None)
            if stream is not None:
                stream.closed()


class Stream:
    """One service of a link: its input (acknowledged as the service reads it) and output (one
    WRTE at a time, each waiting for the host's OKAY)."""

    def __init__(self, link, local, remote_id):
        self.link, self.local, self.remote_id = link, local, remote_id
        self.incoming = queue.Queue()
        self.ready = threading.Event()
        self.ready.set()
        self.ended = False
        self.pending = b""
        self.slow_ms = 0

    def closed(self):
        self.ended = True
        self.incoming.put(None)
        self.ready.set()

    def read(self, n=None):
        """Up to `n` bytes (any, when None); b"" at the end of the stream."""
        if not self.pending:
            chunk = self.incoming.get()
            if chunk is None:
                self.incoming.put(None)
                return b""
            if self.slow_ms:
                time.sleep(self.slow_ms / 1000)
            self.link.send(A_OKAY, self.local, self.remote_id)
            self.pending = chunk
        n = len(self.pending) if n is None else n
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.read(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def write(self, data):
        while data and not self.ended:
            self.ready.wait()
            if self.ended or not self.link.alive:
                return
            self.ready.clear()
            chunk, data = data[:self.link.max_payload], data[self.link.max_payload:]
            self.link.send(A_WRTE, self.local, self.remote_id, chunk)

    def close(self):
        if not self.ended:
            self.ready.wait(10)
            self.ended = True
            self.link.streams.pop(self.local, None)
            self.link.send(A_CLSE, self.local, self.remote_id)

    def run(self, service):
        try:
            self.dispatch(service)
        except EOFError:
            pass
        finally:
            self.close()

    def dispatch(self, service):
        remote = self.link.remote
        if service.startswith("shell"):
            options, _, command = service.partition(":")
            v2 = "v2" in options.split(",")[1:]
            out, err, status, hang = remote.shell(command)
            while hang and self.link.alive and not self.ended:
                time.sleep(0.2)
            if v2:
                packets = b""
                for kind, text in ((SHELL_STDOUT, out), (SHELL_STDERR, err)):
                    if text:
                        body = text.encode()
                        packets += struct.pack("<BI", kind, len(body)) + body
                packets += struct.pack("<BIB", SHELL_EXIT, 1, status & 0xFF)
                self.write(packets)
            else:
                self.write((out + err).encode())
        elif service.startswith("exec:cmd package ") or service.startswith("abb_exec:package\0"):
            if service.startswith("abb_exec:"):
                words = service[len("abb_exec:"):].split("\0")
            else:
                words = shlex.split(service[len("exec:"):])
            self.streamed_install(words)
        elif service.startswith("exec:"):
            out, err, _, _ = remote.shell(service[len("exec:"):])
            self.write((out + err).encode())
        elif service == "sync:":
            self.sync()

    def streamed_install(self, words):
        remote = self.link.remote
        size = int(words[words.index("-S") + 1]) if "-S" in words else 0
        fault = remote.install_fault()
        self.slow_ms = fault.get("slow_ms", 0)
        apk = b""
        while len(apk) < size:
            if "drop_after" in fault and len(apk) >= fault["drop_after"]:
                return  # the stream ends unanswered
            chunk = self.read()
            if not chunk:
                return
            apk += chunk
        while fault.get("hang") and self.link.alive and not self.ended:
            time.sleep(0.2)
        if "failure" in fault:
            answer = "Failure [%s]" % fault["failure"]
        elif "answer" in fault:
            answer = fault["answer"]
        else:
            answer = remote.install(apk)
        self.write((answer + "\n").encode())

    def sync(self):
        files = self.link.remote.files
        while True:
            ident, length = struct.unpack("<4sI", self.read_exact(8))
            if ident == b"QUIT":
                return
            path = self.read_exact(length).decode("utf-8", "replace")
            if ident in (b"STAT",):
                self.write(b"STAT" + struct.pack("<III", 0, 0, 0))
            elif ident in (b"STA2", b"LST2"):
                # The destination does not exist yet (error ENOENT).
                self.write(ident + struct.pack("<IQQIIIIQqqq", 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0))
            elif ident == b"SEND":
                name = path.rsplit(",", 1)[0]
                data = b""
                while True:
                    kind, n = struct.unpack("<4sI", self.read_exact(8))
                    if kind == b"DATA":
                        data += self.read_exact(n)
                    elif kind == b"DONE":
                        break
                    else:
                        return
                files[name] = data
                self.write(b"OKAY" + struct.pack("<I", 0))
            else:
                message = b"unsupported sync request"
                self.write(b"FAIL" + struct.pack("<I", len(message)) + message)
                return


# --- The bus -------------------------------------------------------------------------------------

class Daemon:
    def __init__(self, scenario_path, bus):
        self.scenario_path = os.path.abspath(scenario_path)
        self.bus = bus
        self.lock = threading.Lock()
        self.plugged = {}   # serial -> (id, listening socket, path or address, links)
        self.remotes = {}
        self.next_address = 2
        self.confirmed = False

    def remote(self, serial):
        if serial not in self.remotes:
            self.remotes[serial] = Remote(self, serial)
        return self.remotes[serial]

    def wanted(self):
        """The remotes that should be attached now: serial -> (state, usb, features)."""
        with Scenario(self.scenario_path) as data:
            call = data.get("_calls", 0)
            out = {}
            for d in data.get("devices", []):
                serial = d.get("serial") or ""
                if d.get("usb", "1-1") is None and not serial.startswith("127."):
                    continue  # a network remote listens on a loopback address of its serial
                if any(c.isspace() for c in serial):
                    continue  # no bus carries such a serial
                if present(d, call) and serial:
                    out[d["serial"]] = (d.get("state", "device"), d.get("usb", "1-1"),
                                        tuple(d.get("features", DEFAULT_FEATURES)))
            return out

    def replugs(self):
        """The plugged remotes that a sync now would pull out and plug in again (another state,
        path or features under the same serial)."""
        with self.lock:
            wanted = self.wanted()
            return [serial for serial, entry in self.plugged.items()
                    if serial in wanted and entry["how"] != wanted[serial]]

    def sync(self):
        with self.lock:
            wanted = self.wanted()
            changed = not self.confirmed
            for serial in list(self.plugged):
                if self.plugged[serial]["how"] != wanted.get(serial):
                    self.unplug(serial)
                    changed = True
            for serial, how in wanted.items():
                if serial not in self.plugged:
                    self.plug(serial, how)
                    changed = True
            self.write_devices()
            self.confirmed = self.confirmed and not changed
            listing = []
            for serial, (state, usb, _) in wanted.items():
                if serial not in self.plugged:
                    continue
                if state == "no permissions":
                    serial, state = "unknown", "no"  # as adb lists it: its first word
                listing.append({"serial": serial, "state": state, "usb": usb is not None})
            return changed, listing

    def plug(self, serial, how):
        usb = how[1] is not None
        try:
            if usb:
                ident = self.next_address
                self.next_address += 1
                path = os.path.join(self.bus, "remote-%d.sock" % ident)
                if os.path.exists(path):
                    os.unlink(path)  # left by an earlier bus
                listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                listener.bind(path)
            else:
                ident = 0
                host, _, port = serial.rpartition(":")
                listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                listener.bind((host, int(port)))
                path = serial
        except (OSError, ValueError) as e:
            sys.stderr.write("remote %s cannot attach: %s\n" % (serial, e))
            return
        listener.listen(4)
        entry = {"id": ident, "listener": listener, "path": path, "how": how, "links": []}
        self.plugged[serial] = entry
        threading.Thread(target=self.accept, args=(serial, entry), daemon=True).start()

    def unplug(self, serial):
        entry = self.plugged.pop(serial)
        try:
            entry["listener"].shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        entry["listener"].close()
        if entry["id"]:
            try:
                os.unlink(entry["path"])
            except OSError:
                pass
        for link in entry["links"]:
            link.alive = False
            try:
                link.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def accept(self, serial, entry):
        while True:
            try:
                sock, _ = entry["listener"].accept()
            except OSError:
                return
            if self.plugged.get(serial) is not entry:
                sock.close()
                return
            link = Link(self.remote(serial), sock)
            entry["links"].append(link)
            threading.Thread(target=link.serve, daemon=True).start()

    def write_devices(self):
        lines = []
        for serial, entry in sorted(self.plugged.items(), key=lambda kv: kv[1]["id"]):
            if entry["id"]:
                access = "none" if entry["how"][0] == "no permissions" else "rw"
                lines.append("%d 1 %d %s %s %s\n" % (entry["id"], entry["id"], serial,
                                                      entry["path"], access))
        target = os.path.join(self.bus, "devices")
        with open(target + ".new", "w") as f:
            f.write("".join(lines))
        os.replace(target + ".new", target)

    def control(self):
        path = os.path.join(self.bus, "control")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(8)
        while True:
            sock, _ = listener.accept()
            with sock:
                request = sock.makefile("r").readline().strip()
                if request == "sync":
                    changed, listing = self.sync()
                    answer = {"changed": changed, "devices": listing}
                elif request == "replugs":
                    answer = {"replugs": self.replugs()}
                elif request == "confirmed":
                    with self.lock:
                        self.confirmed = True
                    answer = {}
                else:
                    answer = {"error": "unknown request"}
                sock.sendall((json.dumps(answer) + "\n").encode())


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--bus", required=True)
    parser.add_argument("--parent-fd", type=int)
    args = parser.parse_args()
    os.makedirs(args.bus, exist_ok=True)
    daemon = Daemon(args.scenario, args.bus)
    daemon.sync()
    threading.Thread(target=daemon.control, daemon=True).start()
    if args.parent_fd is not None:
        while os.read(args.parent_fd, 1):
            pass
    else:
        threading.Event().wait()
    os._exit(0)


if __name__ == "__main__":
    main()
