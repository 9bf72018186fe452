#!/usr/bin/python3
"""The whole bridge replacement (inspection, then installation: 13 flashing-tool commands) with
the real esptool against the lab's board answering at a real line's pace, beside the physical
floor: the time the bytes of each command take on a UART at 115200 baud (the ROM loader's rate,
until the tool changes it) and 230400 baud (the backend's rate, after).

    bench/bridge/bench.py [--build build-lab]

Each command runs as the backend runs it: `BrisoltBackend --flash-tool --chip esp32p4 --port P
--baud 230400 --after no-reset ...`. The board counts the bytes of every session and splits
them into the connection (sync, chip and eFuse reads, the stub upload, up to the baud change)
and the command's own traffic.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BITS = 10  # start, eight data bits, stop


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(REPO, "build-lab"))
    args = parser.parse_args()
    backend_root = os.path.join(os.path.abspath(args.build), "BrisoltInstaller.app/Contents/"
                                "Resources/backend/BrisoltBackend")
    backend = os.path.join(backend_root, "BrisoltBackend")
    firmware = os.path.join(backend_root, "assets/bridge/firmware.bin")

    with tempfile.TemporaryDirectory(prefix="brisolt-bench-bridge-") as tmp:
        board_dir = os.path.join(tmp, "board")
        subprocess.run([sys.executable, os.path.join(REPO, "lab/board/make_bridge_files.py"),
                        "--board", board_dir], check=True)
        port = os.path.join(tmp, "ttyACM0")
        ready = os.path.join(tmp, "ready")
        board = subprocess.Popen(["/usr/bin/python3", os.path.join(REPO, "lab/board/board.py"),
                                  "--board", board_dir, "--port", port, "--ready", ready,
                                  "--real-pace", "--watch-parent"])
        try:
            while not os.path.exists(ready):
                time.sleep(0.02)
            read = lambda name: ["read-flash", "0", "0x10000", os.path.join(tmp, name)]
            identity = [["chip-id"], ["get-security-info"], ["flash-id"]]
            reset = ["--after", "hard-reset", "chip-id"]
            commands = (identity + [read("protected.bin"), reset] + identity
                        + [read("before.bin"), ["write-flash", "0x10000", firmware],
                           ["verify-flash", "0x10000", firmware], read("after.bin"), reset])
            env = dict(os.environ, BRISOLT_LAB_BOARD="", TERM="dumb")
            walls = []
            for command in commands:
                argv = [backend, "--flash-tool", "--chip", "esp32p4", "--port", port,
                        "--baud", "230400", "--after", "no-reset"] + command
                start = time.monotonic()
                subprocess.run(argv, check=True, env=env, stdout=subprocess.DEVNULL)
                walls.append(time.monotonic() - start)
            time.sleep(0.3)  # the board notes the last session when it sees the port close
        finally:
            board.terminate()
            board.wait()
        with open(os.path.join(board_dir, "sessions.jsonl")) as f:
            sessions = [json.loads(line) for line in f]

    print(f"{'command':<20}{'wall s':>8}{'bytes':>9}{'floor s':>9}{'connection s':>14}")
    total = {"wall": 0.0, "floor": 0.0, "connection": 0.0, "bytes": 0,
             "conn_bytes": 0, "cmd_bytes": 0}
    for command, wall, session in zip(commands, walls, sessions):
        t = session["traffic"]
        conn, cmd = t["connection"], t["command"]
        floor = conn["line_seconds"] + cmd["line_seconds"]
        name = "reset" if command[0] == "--after" else command[0]
        print(f"{name:<20}{wall:>8.2f}{conn['bytes'] + cmd['bytes']:>9}{floor:>9.2f}"
              f"{conn['line_seconds']:>14.2f}")
        total["wall"] += wall
        total["floor"] += floor
        total["connection"] += conn["line_seconds"]
        total["conn_bytes"] += conn["bytes"]
        total["cmd_bytes"] += cmd["bytes"]
    all_bytes = total["conn_bytes"] + total["cmd_bytes"]
    print()
    print(f"replacement (inspection + installation, {len(commands)} commands): "
          f"{total['wall']:.1f} s at real pace")
    print(f"physical floor: {total['floor']:.1f} s ({total['conn_bytes']} bytes of connections "
          f"at 115200 baud, {total['cmd_bytes']} bytes of commands at 230400); "
          f"all at 115200: {all_bytes * BITS / 115200:.1f} s, all at 230400: "
          f"{all_bytes * BITS / 230400:.1f} s")
    print(f"ratio to the floor: {total['wall'] / total['floor']:.2f}")
    print(f"connections and stub uploads ({len(commands)}): {total['connection']:.1f} s of line "
          f"time, {100 * total['connection'] / total['floor']:.0f}% of the floor")


if __name__ == "__main__":
    main()
