#!/usr/bin/env python3
"""The utility on the lab, with no hardware: a copy of the lab build's application folder whose
assets hold the lab's adb (the real adb on a few emulated remotes) and the real flashing
tool, the lab's board (an ESP32-P4 emulated at its serial protocol on a pseudo-terminal,
lab/board/board.py), the lab relay serving a signed demo release, and the settings that point
the backend at them (BRISOLT_CONNECT_TO, BRISOLT_PORT_PATTERNS, BRISOLT_LAB_ADB, BRISOLT_LAB_BOARD).

    demo.py run [--build build-lab] [--backend]   start the shell (or the backend alone); ended
        by the page's "Quitter", the window, or a signal (SIGTERM, SIGINT, SIGHUP), it ends the
        relay and whatever the utility left running
    demo.py prepare --into DIR [--build build-lab] [--version-code N]
        assemble everything in DIR, start the relay and the board (each the leader of its
        process group), print one JSON line
        {"app": ..., "backend": ..., "env": {...}, "relay_pid": N, "scenario": ..., "board": ...,
         "board_pid": N, "board_port": ...}
        and leave them running (the caller ends them, the board also ends when DIR goes, and the
        lab's adb server with `assets/platform-tools/adb kill-server` under the same env).
    demo.py ... --real-pace   the board answers at the pace of a UART at the host's baud rate
    demo.py plug SERIAL [--into DIR] [--state unauthorized]   a remote arrives on the lab's USB
        bus (a qualified one without the companion app, unless --state says otherwise)
    demo.py pull SERIAL [--into DIR]   that remote leaves it
        DIR is the running demo's folder (by default the build's demo/); the backend's device
        watch sees the remote come or go.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = "relay.brisolt.test"
ENDING = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

# A remote to update (its companion app can prepare its cloud profile, which becomes ready a
# few polls after the request), one that has not authorised this computer, and a phone.
REMOTES = [
    {"serial": "R58N1A2B3C", "state": "device", "usb": "1-1", "model": "DJI RC Plus", "sdk": "30",
     "version_code": 194, "version_name": "1.9.4",
     "cloud": {"profile_valid": False, "identity_matches": True, "account_provisioned": False,
               "active": False},
     "cloud_after_prepare": {"after": 3, "flags": {"profile_valid": True, "identity_matches": True,
                                                   "account_provisioned": True, "active": True}}},
    {"serial": "R58N7X8Y9Z", "state": "unauthorized", "usb": "1-2"},
    {"serial": "9A281FFAZ004", "state": "device", "usb": "1-3", "model": "Pixel 7", "sdk": "34"},
]


def prepare(into, build, version_code, real_pace=False):
    build = os.path.abspath(build)
    into = os.path.abspath(into)
    app = os.path.join(into, "BrisoltInstaller.app")
    shutil.rmtree(into, ignore_errors=True)
    os.makedirs(into)
    shutil.copytree(os.path.join(build, "BrisoltInstaller.app"), app, symlinks=True)
    backend_root = os.path.join(app, "Contents/Resources/backend/BrisoltBackend")
    assets = os.path.join(backend_root, "assets")

    adb = os.path.join(assets, "platform-tools/adb")
    os.unlink(adb)
    shutil.copy(os.path.join(build, "lab/adb/adb"), adb)
    os.chmod(adb, 0o755)
    scenario = os.path.join(into, "scenario.json")
    with open(scenario, "w") as f:
        json.dump({"devices": REMOTES}, f, indent=2)

    board = os.path.join(into, "board")
    shutil.copytree(os.path.join(build, "lab/board/demo/board"), board)
    ports = os.path.join(into, "ports")
    os.makedirs(ports)
    board_port = os.path.join(ports, "ttyACM0")

    relay_root = os.path.join(into, "relay")
    subprocess.run([sys.executable, os.path.join(REPO, "lab/relay/make-release.py"),
                    "--root", relay_root, "--key", os.path.join(REPO, "tests/fixtures/apk-signer"),
                    "--version-code", str(version_code),
                    "--version-name", "%d.%d.%d" % (version_code // 100, version_code // 10 % 10,
                                                    version_code % 10),
                    "--host", HOST],
                   check=True, stdout=subprocess.DEVNULL)
    port_file = os.path.join(into, "relay.port")
    board_process = None
    relay = subprocess.Popen(
        [sys.executable, os.path.join(REPO, "lab/relay/relay.py"),
         "--pki", os.path.join(build, "lab/relay/pki"), "--root", relay_root, "--port", "0",
         "--port-file", port_file, "--log", os.path.join(into, "relay.log")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.time() + 10
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            if relay.poll() is not None or time.time() > deadline:
                raise SystemExit("the lab relay did not start")
            time.sleep(0.02)
        ready = os.path.join(into, "board.ready")
        board_process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(REPO, "lab/board/board.py"), "--board", board,
             "--port", board_port, "--ready", ready] + (["--real-pace"] if real_pace else []),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        while not os.path.exists(ready):
            if board_process.poll() is not None or time.time() > deadline:
                raise SystemExit("the lab's board did not start")
            time.sleep(0.02)
    except BaseException:
        end_group(relay, 5)
        if board_process is not None:
            end_group(board_process, 5)
        raise
    port = open(port_file).read().strip()
    env = {
        "BRISOLT_CONNECT_TO": "%s:443:127.0.0.1:%s" % (HOST, port),
        "BRISOLT_PORT_PATTERNS": os.path.join(ports, "ttyACM*") + ";" + os.path.join(ports, "ttyUSB*"),
        "BRISOLT_LAB_ADB": scenario,
        "BRISOLT_LAB_BOARD": board,
    }
    return {"app": app, "backend": os.path.join(backend_root, "BrisoltBackend"), "env": env,
            "relay_pid": relay.pid, "scenario": scenario, "board": board,
            "board_pid": board_process.pid, "board_port": board_port}, (relay, board_process)


class Ended(Exception):
    """A signal asked the demo to end."""


def ended(signum, _frame):
    raise Ended(signum)


def alive_in_group(group):
    """Whether a process of the group still runs; zombies do not count, as the orphans among them
    wait for a parent that may never reap them."""
    if not os.path.isdir("/proc/self"):
        try:
            os.killpg(group, 0)
            return True
        except ProcessLookupError:
            return False
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z" and int(fields[2]) == group:
            return True
    return False


def group_ended(leader, within):
    deadline = time.time() + within
    while True:
        leader.poll()
        if not alive_in_group(leader.pid):
            return True
        if time.time() > deadline:
            return False
        time.sleep(0.05)


def end_group(leader, patience):
    """Asks every process of the group that `leader` (a Popen) leads to end, kills those still
    running after `patience` seconds, and reaps the leader."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(leader.pid, sig)
        except ProcessLookupError:
            break
        if group_ended(leader, patience):
            break
    leader.wait()


def end_session(leader):
    """Kills what is left of the session that `leader` (a Popen) leads: the commands the utility
    runs in process groups of their own, which may outlive it (an adb call that would start the
    lab's adb server after it has been ended)."""
    if not os.path.isdir("/proc/self"):
        return
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[3]) == leader.pid and int(name) != os.getpid():
                os.kill(int(name), signal.SIGKILL)
        except (OSError, IndexError, ValueError):
            continue


def end_adb_server(lab):
    """Ends the lab's adb server, if one was started, and with it the emulated remotes."""
    adb = os.path.join(os.path.dirname(lab["backend"]), "assets/platform-tools/adb")
    subprocess.run([adb, "kill-server"], env=dict(os.environ, **lab["env"]),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def change_remotes(into, serial, state):
    """Plugs (state given) or pulls (None) a remote of the demo in `into`, then has the lab's
    adb make its bus match at once, as a real cable would, without any call of the utility's."""
    scenario = os.path.join(into, "scenario.json")
    with open(scenario, encoding="utf-8") as f:
        data = json.load(f)
    devices = [d for d in data.get("devices", []) if d.get("serial") != serial]
    if state is not None:
        usb = "1-%d" % (10 + len(devices))
        devices.append({"serial": serial, "state": state, "usb": usb, "model": "DJI RC Plus",
                        "sdk": "30"})
    data["devices"] = devices
    # Whole at once: the lab's adb and its remotes read it at any time.
    with open(scenario + ".new", "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2)
    os.replace(scenario + ".new", scenario)
    adb = os.path.join(into, "BrisoltInstaller.app/Contents/Resources/backend/BrisoltBackend",
                       "assets/platform-tools/adb")
    subprocess.run([adb, "lab-sync"], env=dict(os.environ, BRISOLT_LAB_ADB=scenario),
                   check=True, timeout=60)


def run(args):
    # SIGINT included: the utility runs in a session of its own, out of reach of the terminal's
    # Ctrl+C, so that the demo decides how it ends.
    for sig in ENDING:
        signal.signal(sig, ended)
    signum = None
    helpers = ()
    program = lab = None
    try:
        lab, helpers = prepare(args.into or os.path.join(args.build, "demo"), args.build,
                             args.version_code, args.real_pace)
        env = dict(os.environ, **lab["env"])
        shell = os.path.join(lab["app"], "Contents/MacOS/BrisoltInstaller")
        use_shell = not args.backend and os.environ.get("DISPLAY") and os.path.exists(shell)
        program = subprocess.Popen([shell] if use_shell else [lab["backend"]], env=env,
                                   start_new_session=True)
        program.wait()
    except Ended as e:
        signum = e.args[0]
    finally:
        for sig in ENDING:
            signal.signal(sig, signal.SIG_IGN)  # the ending itself is not cut short
        if program is not None:
            if program.poll() is None:
                # The shell ends its backend and removes its folder on SIGTERM, unless an
                # operation is under way; then the group is killed after a while.
                program.send_signal(signal.SIGTERM)
                try:
                    program.wait(15)
                except subprocess.TimeoutExpired:
                    pass
            end_group(program, 5)  # whatever the utility left behind
            end_session(program)
        if lab is not None:
            end_adb_server(lab)
        for helper in helpers:  # the relay and the board
            end_group(helper, 5)
    if signum is not None:
        # Ended as the signal asked, so that whoever sent it sees it.
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["run", "prepare", "plug", "pull"])
    parser.add_argument("serial", nargs="?", help="the remote to plug or pull")
    parser.add_argument("--state", default="device", help="the plugged remote's adb state")
    parser.add_argument("--build", default=os.path.join(REPO, "build-lab"))
    parser.add_argument("--into")
    parser.add_argument("--backend", action="store_true", help="the backend alone, no window")
    parser.add_argument("--version-code", type=int, default=205)
    parser.add_argument("--real-pace", action="store_true",
                        help="the board answers at the pace of a real serial line")
    args = parser.parse_args()

    if args.command == "prepare":
        if not args.into:
            parser.error("prepare needs --into")
        lab, _ = prepare(args.into, args.build, args.version_code, args.real_pace)
        print(json.dumps(lab), flush=True)
        return

    if args.command in ("plug", "pull"):
        if not args.serial:
            parser.error(args.command + " needs a serial")
        change_remotes(args.into or os.path.join(args.build, "demo"), args.serial,
                       args.state if args.command == "plug" else None)
        return

    run(args)


if __name__ == "__main__":
    main()
