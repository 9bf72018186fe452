#!/usr/bin/env python3
"""The lab's ESP32-P4 board simulator, installed as assets/flash-tool/esptool in test and demo
bundles. It takes the flashing tool's version 5 command lines and prints its texts, against a
simulated board kept in a folder:

    board.json   what the board reports and the faults to play (see README.md beside this file)
    flash.bin    the board's flash, byte for byte (16 MiB)
    log.jsonl    one JSON line per invocation, written before anything else happens, so that a
                 test can prove which commands ran (and that a refused board was never written)

The folder is named by the environment variable BRISOLT_LAB_BOARD, or else by the file
esptool.board beside this program. Fatal errors print "A fatal error occurred: ..." on standard
error and end with exit status 2, as the real tool does.
"""
import argparse
import fcntl
import hashlib
import json
import math
import os
import sys
import time
import zlib

VERSION = "5.0.2"
SECTOR = 0x1000


class Fatal(Exception):
    pass


def board_folder():
    folder = os.environ.get("BRISOLT_LAB_BOARD")
    if not folder:
        pointer = os.path.join(os.path.dirname(os.path.realpath(__file__)), "esptool.board")
        if os.path.exists(pointer):
            with open(pointer, encoding="utf-8") as f:
                folder = f.read().strip()
    if not folder or not os.path.isdir(folder):
        raise Fatal("No board folder: set BRISOLT_LAB_BOARD to the simulated board's folder.")
    return folder


def number(text):
    try:
        return int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number")


def parse(argv):
    p = argparse.ArgumentParser(prog="esptool", allow_abbrev=False)
    p.add_argument("--chip", "-c", default="auto")
    p.add_argument("--port", "-p", required=True)
    p.add_argument("--baud", "-b", type=int, default=115200)
    p.add_argument("--before", default="default-reset")
    # Given more than once, the last one counts.
    p.add_argument("--after", "-a", default="hard-reset",
                   choices=["hard-reset", "soft-reset", "no-reset", "no-reset-stub",
                            "watchdog-reset"])
    sub = p.add_subparsers(dest="command", required=True)
    sub.add_parser("chip-id")
    sub.add_parser("get-security-info")
    sub.add_parser("flash-id")
    r = sub.add_parser("read-flash")
    r.add_argument("address", type=number)
    r.add_argument("size")
    r.add_argument("filename")
    w = sub.add_parser("write-flash")
    w.add_argument("pairs", nargs="+")
    v = sub.add_parser("verify-flash")
    v.add_argument("pairs", nargs="+")
    return p.parse_args(argv)


def log_invocation(folder, argv, key):
    entry = {"argv": argv, "command": key, "time": time.time(), "pid": os.getpid()}
    with open(os.path.join(folder, "log.jsonl"), "a", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write(json.dumps(entry) + "\n")


def hold(folder, key):
    """Waits until the test drops release-<key> in the board folder (never, for a hang)."""
    release = os.path.join(folder, "release-" + key)
    while not os.path.exists(release):
        time.sleep(0.01)
    os.remove(release)


def pairs_of(values):
    if len(values) % 2:
        raise Fatal("Values of address and file name must come in pairs.")
    out = []
    for i in range(0, len(values), 2):
        try:
            address = int(values[i], 0)
        except ValueError:
            raise Fatal(f"Address {values[i]!r} is not a number.")
        with open(values[i + 1], "rb") as f:
            out.append((address, values[i + 1], f.read()))
    return out


def rate(length, seconds):
    return f"{length * 8 / seconds / 1000:.1f} kbit/s"


class Board:
    def __init__(self, folder):
        self.folder = folder
        with open(os.path.join(folder, "board.json"), encoding="utf-8") as f:
            self.info = json.load(f)
        self.faults = self.info.get("faults", {})
        self.flash_path = os.path.join(folder, "flash.bin")
        self.flash_size = os.path.getsize(self.flash_path)

    def read(self, address, length):
        with open(self.flash_path, "rb") as f:
            f.seek(address)
            return f.read(length)

    def write(self, address, data):
        with open(self.flash_path, "r+b") as f:
            f.seek(address)
            f.write(data)

    def check_range(self, address, length, what):
        if address < 0 or address + length > self.flash_size:
            raise Fatal(f"Can't {what} past the end of the flash "
                        f"(0x{address:08x} + 0x{length:x} > 0x{self.flash_size:x}).")


def summary(board, port):
    mac = board.info["mac"]
    return (f"esptool v{VERSION}\n"
            f"Connected to ESP32-P4 on {port}:\n"
            f"Chip type:          ESP32-P4 (revision {board.info['revision']})\n"
            f"Features:           High-Performance MCU\n"
            f"Crystal frequency:  40MHz\n"
            f"USB mode:           USB-Serial/JTAG\n"
            f"MAC:                {mac}\n\n"
            f"Stub flasher running.\n")


def chip_id(board, args):
    print("Warning: ESP32-P4 has no chip ID. Reading MAC address instead.")
    print(f"MAC:                {board.info['mac']}")


def security_info(board, args):
    secure = board.info.get("secure_boot", False)
    encrypted = board.info.get("flash_encryption", False)
    word = {True: "Enabled", False: "Disabled"}
    if board.faults.get("lowercase_security"):
        word = {True: "enabled", False: "disabled"}
    flags = (1 if secure else 0) | (4 if encrypted else 0)
    print("Security Information:")
    print("=====================")
    print(f"Flags: 0x{flags:08x} ({bin(flags)})")
    print("Key Purposes: (0, 0, 0, 0, 0, 0, 12)")
    print("Chip ID: 18")
    print("API Version: 0")
    print(f"Secure Boot: {word[secure]}")
    print(f"Flash Encryption: {word[encrypted]}")
    print(f"SPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x{7 if encrypted else 0:x}")


def flash_id(board, args):
    megabytes = board.info.get("flash_mb", 16)
    print("Flash Memory Information:")
    print("=========================")
    print("Manufacturer: c8")
    print(f"Device: 40{int(math.log2(megabytes * 1024 * 1024)):02x}")
    print(f"Detected flash size: {megabytes}MB")
    print("Flash voltage set by eFuse: 3.3V")


def read_flash(board, args):
    length = board.flash_size - args.address if args.size.upper() == "ALL" else int(args.size, 0)
    board.check_range(args.address, length, "read")
    data = board.read(args.address, length)
    data = data[:max(0, len(data) - board.faults.get("read_short", 0))]
    with open(args.filename, "wb") as f:
        f.write(data)
    seconds = max(0.1, length / 11000)
    print("Configuring flash size...")
    print(f"Read {length} bytes from 0x{args.address:08x} in {seconds:.1f} seconds "
          f"({rate(length, seconds)}) to '{args.filename}'.")


def write_flash(board, args):
    images = pairs_of(args.pairs)
    print("Configuring flash size...")
    for address, name, data in images:
        if address % SECTOR:
            raise Fatal(f"Address 0x{address:x} is not aligned to a flash sector of 4096 bytes.")
        data += b"\xff" * (-len(data) % 4)
        end = address + len(data) + (-len(data) % SECTOR)
        board.check_range(address, end - address, "write")
        print(f"Flash will be erased from 0x{address:08x} to 0x{end - 1:08x}...")
        if board.faults.get("write") == "fail":
            raise Fatal("Packet content transfer stopped (received 8 bytes).")
        board.write(address, b"\xff" * (end - address))
        board.write(address, data)
        if board.faults.get("write") == "corrupt-protected":
            # A write that also hits the factory settings inside the protected region.
            board.write(0x9000, bytes([board.read(0x9000, 1)[0] ^ 0x5A]))
        compressed = len(zlib.compress(data, 9))
        seconds = max(0.1, len(data) / 85000)
        print(f"Wrote {len(data)} bytes ({compressed} compressed) at 0x{address:08x} in "
              f"{seconds:.1f} seconds ({rate(len(data), seconds)}).")
        print("Hash of data verified.")


def verify_flash(board, args):
    for address, name, data in pairs_of(args.pairs):
        data += b"\xff" * (-len(data) % 4)
        board.check_range(address, len(data), "verify")
        print(f"Verifying 0x{len(data):x} ({len(data)}) bytes @ 0x{address:08x} in flash "
              f"against '{name}'...")
        if hashlib.md5(board.read(address, len(data))).digest() != hashlib.md5(data).digest():
            print("Verification failed (digest mismatch).")
            raise Fatal("Verify failed.")
        print("Verification successful (digest matched).")


COMMANDS = {
    "chip-id": chip_id,
    "get-security-info": security_info,
    "flash-id": flash_id,
    "read-flash": read_flash,
    "write-flash": write_flash,
    "verify-flash": verify_flash,
}


def main(argv):
    args = parse(argv)
    folder = board_folder()
    # The final reset of an operation shows in the log, in holds and in faults as "reset".
    key = "reset" if args.after == "hard-reset" else args.command
    log_invocation(folder, argv, key)
    if not os.path.exists(args.port):
        raise Fatal(f"Could not open {args.port}, the port is busy or doesn't exist.")
    if args.chip not in ("auto", "esp32p4"):
        raise Fatal(f"This chip is ESP32-P4, not {args.chip.upper()}. Wrong --chip argument?")
    board = Board(folder)
    if key in board.faults.get("hold", []):
        hold(folder, key)
    print(summary(board, args.port), end="")
    if args.baud != 115200:
        print(f"Changing baud rate to {args.baud}...")
        print("Changed.\n")
    if board.faults.get("vanish_on") == key:
        os.remove(args.port)
        raise Fatal(f"Serial port {args.port} disconnected: the chip stopped responding.")
    if key in board.faults.get("fail_on", []):
        raise Fatal("Failed to communicate with the flash chip, read/write operation failed.")
    COMMANDS[args.command](board, args)
    print()
    if args.after == "hard-reset":
        print("Hard resetting via RTS pin...")
    else:
        print("Staying in bootloader.")


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except (Fatal, OSError) as e:
        sys.stdout.flush()
        print(f"\nA fatal error occurred: {e}", file=sys.stderr)
        sys.exit(2)
