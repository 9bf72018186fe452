#!/usr/bin/env python3
"""The lab's ESP32-P4 board simulator, installed as assets/flash-tool/esptool in test and demo
bundles. It takes the flashing tool's version 5 command lines and prints what esptool v5.3.1
prints, line for line, against a simulated board kept in a folder:

    board.json    what the board reports and the faults to play (see README.md beside this file)
    flash.bin     the board's flash, byte for byte (16 MiB)
    log.jsonl     one JSON line per invocation, written before anything else happens, so that a
                  test can prove which commands ran (and that a refused board was never written)
    workers.jsonl one JSON line per worker process, when the tool runs as two processes

The folder is named by the environment variable BRISOLT_LAB_BOARD, or else by the file
esptool.board beside this program. As the real tool does, it opens the port exclusively,
prints fatal errors as "A fatal error occurred: ..." on standard error with exit status 2 and
serial failures as "A serial exception error occurred: ..." with exit status 1, and writes ANSI
colour and cursor sequences when standard output is a terminal or TERM names a colour terminal.
"""
import argparse
import errno
import fcntl
import hashlib
import json
import os
import signal
import struct
import sys
import time
import zlib

VERSION = "5.3.1"
SECTOR = 0x1000
WRITE_BLOCK = 0x4000  # bytes of compressed data per write packet (esptool/targets/esp32p4.py)
READ_BLOCK = 0x1000  # bytes per read packet
IMAGE_CHIP_ID = 18  # ESP32-P4 (esptool/targets/esp32p4.py:17)
TROUBLESHOOTING = "https://docs.espressif.com/projects/esptool/en/latest/troubleshooting.html"
SLOW_SECTOR_SECONDS = 0.25  # the pace of the "slow" write fault


class Fatal(Exception):
    """esptool's FatalError: exit status 2."""


class SerialFailure(Exception):
    """pySerial's SerialException: exit status 1."""


class Usage(Exception):
    """A click usage error: exit status 2."""


class Log:
    """esptool 5's logger (esptool/logger.py): plain lines, or with ANSI sequences, collapsing
    stages that erase their lines when they end, and errors on standard error."""

    def __init__(self):
        is_tty = sys.stdout.isatty()
        term = os.environ.get("TERM", "").lower() in (
            "xterm", "xterm-256color", "screen", "screen-256color", "linux", "vt100")
        no_color = os.environ.get("NO_COLOR", "").strip().lower() in ("1", "true", "yes")
        self.smart = is_tty or term and not no_color
        on = self.smart
        self.red = "\033[1;31m" if on else ""
        self.yellow = "\033[0;33m" if on else ""
        self.blue = "\033[1;36m" if on else ""
        self.normal = "\033[0m" if on else ""
        self.clear = "\033[K" if on else ""
        self.up = "\033[1A" if on else ""
        self.line_clear = "\x1b[2K" if on else ""
        self.stage_active = False
        self.newlines = 0
        self.kept = []

    def print(self, text="", end="\n", file=None):
        if self.stage_active:
            self.newlines += text.count("\n") + (1 if end == "\n" else 0)
        print(text, end=end, file=file or sys.stdout, flush=True)

    def warning(self, message):
        line = f"{self.yellow}Warning:{self.normal} {message}"
        if self.stage_active:
            self.kept.append(line)
        self.print(line)

    def error(self, message):
        self.print(f"{self.red}{message}{self.normal}", file=sys.stderr)

    def stage(self):
        self.stage_active = True

    def finish(self):
        if not self.stage_active:
            return
        self.stage_active = False
        if self.smart:
            self.print(f"{self.up}{self.line_clear}" * self.newlines, end="")
            for line in self.kept:
                self.print(line)
        self.kept.clear()
        self.newlines = 0

    def progress(self, done, total, prefix, suffix):
        filled = 30 * done // total
        if filled == 30:
            bar = "=" * 30
        elif filled == 0:
            bar = " " * 30
        else:
            bar = "=" * (filled - 1) + ">" + " " * (30 - filled)
        percent = f"{100 * (done / float(total)):.1f}"
        self.print(f"\r{self.clear}{prefix}[{bar}] {percent:>5}%{suffix} ",
                   end="\n" if not self.smart or done == total else "")


LOG = Log()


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


def reset_mode(option, choices):
    """esptool/cli_util.py:32-46: underscores are accepted for the hyphens, with a warning
    printed while the options are read; anything else outside the choices is a usage error."""
    def convert(value):
        if "_" in value:
            hyphens = value.replace("_", "-")
            if hyphens not in choices:
                raise Usage(f"Invalid value for '{option}': {value} is not a valid reset mode.")
            LOG.warning(f"Deprecated: Choice '{value}' for option '{option}' is deprecated. "
                        f"Use '{hyphens}' instead.")
            return hyphens
        if value not in choices:
            listed = ", ".join(f"'{c}'" for c in choices)
            raise Usage(f"Invalid value for '{option}': '{value}' is not one of {listed}.")
        return value
    return convert


def parse(argv):
    p = argparse.ArgumentParser(prog="esptool", allow_abbrev=False)
    p.add_argument("--chip", "-c", default="auto")
    p.add_argument("--port", "-p", required=True)
    p.add_argument("--baud", "-b", type=int, default=115200)
    p.add_argument("--before", default=os.environ.get("ESPTOOL_BEFORE", "default-reset"),
                   type=reset_mode("--before", ["default-reset", "usb-reset", "no-reset",
                                                "no-reset-no-sync"]))
    # Given more than once, the last one counts (a plain option, not a multiple one).
    p.add_argument("--after", "-a", default=os.environ.get("ESPTOOL_AFTER", "hard-reset"),
                   type=reset_mode("--after", ["hard-reset", "soft-reset", "no-reset",
                                               "no-reset-stub", "watchdog-reset"]))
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
    entry = {"argv": argv, "command": key, "time": time.time(), "pid": os.getpid(),
             "pgid": os.getpgrp()}
    append_json(os.path.join(folder, "log.jsonl"), entry)


def append_json(path, entry):
    with open(path, "a", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write(json.dumps(entry) + "\n")


def hold(folder, key):
    """Waits until the test drops release-<key> in the board folder (never, for a hang)."""
    release = os.path.join(folder, "release-" + key)
    while not os.path.exists(release):
        time.sleep(0.01)
    os.remove(release)


def run_as_two_processes(folder, key):
    """The maker's esptool is a one-file executable: a bootloader that unpacks the program and
    runs it as its child, forwards the signals it can catch, and ends as the child ends. Only the
    child returns from here; the bootloader never does."""
    child = os.fork()
    if child == 0:
        append_json(os.path.join(folder, "workers.jsonl"),
                    {"pid": os.getpid(), "parent": os.getppid(), "pgid": os.getpgrp(),
                     "command": key})
        return
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda s, _: os.kill(child, s))
    while True:
        try:
            _, status = os.waitpid(child, 0)
            break
        except InterruptedError:
            continue
    if os.WIFSIGNALED(status):
        signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
        os.kill(os.getpid(), os.WTERMSIG(status))
    os._exit(os.WEXITSTATUS(status))


PORT = None  # the open port; the exclusive lock lasts as long as the process holding it


def open_port(port):
    """pySerial's exclusive open (serial/serialposix.py:325, :387) as esptool reports its
    failures (esptool/loader.py:444-473)."""
    global PORT
    try:
        fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        cause = f"[Errno {e.errno}] could not open port {port}: {e}"
        hint = {errno.ENOENT: "Check if the port is correct and ESP connected",
                errno.EACCES: "Try to add user into dialout or uucp group."}.get(e.errno)
        raise Fatal(f"Could not open {port}, the port is busy or doesn't exist.\n({cause})\n"
                    + (f"\nHint: {hint}\n" if hint else ""))
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        os.close(fd)
        cause = (f"[Errno {e.errno}] Could not exclusively lock port {port}: "
                 f"[Errno {e.errno}] {os.strerror(e.errno)}")
        raise Fatal(f"Could not open {port}, the port is busy or doesn't exist.\n({cause})\n")
    PORT = fd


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


def kbits(length, seconds):
    return f"{length * 8 / seconds / 1000:.1f} kbit/s"


def revision_number(text):
    """"v1.3" -> 103 (esptool counts major * 100 + minor)."""
    major, minor = text.lstrip("v").split(".")
    return int(major) * 100 + int(minor)


def revision_text(number):
    return f"v{number // 100}.{number % 100}"


class Board:
    def __init__(self, folder):
        self.folder = folder
        with open(os.path.join(folder, "board.json"), encoding="utf-8") as f:
            self.info = json.load(f)
        self.faults = self.info.get("faults", {})
        self.flash_path = os.path.join(folder, "flash.bin")
        self.flash_size = os.path.getsize(self.flash_path)
        self.secure_download = self.info.get("secure_download_mode", False)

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


def vanish(port):
    """The board unplugged in the middle of a command (pySerial, serialposix.py:595-597)."""
    os.remove(port)
    raise SerialFailure("device reports readiness to read but returned no data (device "
                        "disconnected or multiple access on port?)")


def connect(board, args):
    """What esptool prints up to the command's body (esptool/__init__.py:478-616)."""
    LOG.print(f"esptool v{VERSION}")
    LOG.stage()
    LOG.print(f"Serial port {args.port}:")
    open_port(args.port)
    LOG.print("Connecting...")
    if args.chip not in ("auto", "esp32p4"):
        raise Fatal(f"This chip is ESP32-P4, not {args.chip.upper()}. Wrong chip argument?")
    LOG.finish()
    LOG.print(f"Connected to ESP32-P4 on {args.port}:")
    if board.secure_download:
        LOG.print(f"{'Chip type:':<20}ESP32-P4 in Secure Download Mode")
    else:
        LOG.print(f"{'Chip type:':<20}ESP32-P4 (revision {board.info['revision']})")
        LOG.print(f"{'Features:':<20}Dual Core + LP Core, 400MHz")
        LOG.print(f"{'Crystal frequency:':<20}40MHz")
        LOG.print(f"{'USB mode:':<20}USB-Serial/JTAG")
        LOG.print(f"{'MAC:':<20}{board.info['mac']}")
    LOG.print()
    if board.secure_download and args.command not in ("get-security-info", "write-flash"):
        raise Fatal(f"The '{args.command}' command is not available in Secure Download Mode.")
    if board.secure_download:
        LOG.warning("Stub flasher is not supported in Secure Download Mode, it has been "
                    "disabled. Set --no-stub to suppress this warning.")
    else:
        LOG.stage()
        LOG.print("Uploading stub flasher...")
        LOG.print("Running stub flasher...")
        LOG.finish()
        LOG.print("Stub flasher running.")
    if args.baud > 115200:
        LOG.print(f"Changing baud rate to {args.baud}...")
        LOG.print("Changed.")
    LOG.print()


def teardown(args):
    """esptool/__init__.py:624-646 and cmds.py:2430-2451: the reset of the last --after."""
    LOG.print()
    lines = {
        "no-reset": "Staying in bootloader.",
        "no-reset-stub": "Staying in flasher stub.",
        "hard-reset": "Hard resetting via RTS pin...",
        "watchdog-reset": "Hard resetting with a watchdog...",
        "soft-reset": "Soft resetting...",
    }
    LOG.print(lines[args.after])
    if args.after == "soft-reset":
        raise Fatal("Soft resetting is currently only supported on ESP8266")


def chip_id(board, args):
    LOG.warning("ESP32-P4 has no chip ID. Reading MAC address instead.")
    LOG.print(f"{'MAC:':<20}{board.info['mac']}")


def security_info(board, args):
    secure = board.info.get("secure_boot", False)
    encrypted = board.info.get("flash_encryption", False)
    word = {True: "Enabled", False: "Disabled"}
    if board.faults.get("lowercase_security"):
        word = {True: "enabled", False: "disabled"}
    flags = (1 if secure else 0) | (4 if board.secure_download else 0)
    purposes = (9 if secure else 0, 4 if encrypted else 0, 0, 0, 0, 0, 0)
    names = {0: "USER/EMPTY", 4: "XTS_AES_128_KEY", 9: "SECURE_BOOT_DIGEST0"}
    LOG.print("Security Information:")
    LOG.print("=====================")
    LOG.print(f"Flags: 0x{flags:08x} ({bin(flags)})")
    LOG.print(f"Key Purposes: {purposes}")
    LOG.print("  " + "\n  ".join(f"BLOCK_KEY{n} - {names[p]}" for n, p in
                                 enumerate(purposes[:6])))
    LOG.print("Chip ID: 18")
    LOG.print("API Version: 3")
    LOG.print(f"Secure Boot: {word[secure]}")
    LOG.print(f"Flash Encryption: {word[encrypted]}")
    LOG.print(f"SPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x{1 if encrypted else 0:x}")


FLASH_SIZES = {1: 0x14, 2: 0x15, 4: 0x16, 8: 0x17, 16: 0x18, 32: 0x19, 64: 0x1A, 128: 0x21}


def flash_id(board, args):
    megabytes = board.info.get("flash_mb", 16)
    code = FLASH_SIZES.get(megabytes)
    LOG.print("Flash Memory Information:")
    LOG.print("=========================")
    LOG.print("Manufacturer: ef")
    LOG.print(f"Device: 40{code:02x}" if code else "Device: 0011")
    LOG.print(f"Detected flash size: {megabytes}MB" if code else "Detected flash size: Unknown")


def read_flash(board, args):
    length = board.flash_size - args.address if args.size.upper() == "ALL" else int(args.size, 0)
    board.check_range(args.address, length, "read")
    LOG.print("Configuring flash size...")
    LOG.stage()
    for done in range(READ_BLOCK, length + READ_BLOCK, READ_BLOCK):
        done = min(done, length)
        LOG.progress(done, length, f"Reading from 0x{args.address + done:08x} ",
                     f" {done}/{length} bytes...")
    data = board.read(args.address, length)
    data = data[:max(0, len(data) - board.faults.get("read_short", 0))]
    seconds = max(0.1, length / 22000)
    LOG.finish()
    LOG.print(f"Read {length} bytes from 0x{args.address:08x} in {seconds:.1f} seconds "
              f"({kbits(length, seconds)}) to '{args.filename}'.")
    with open(args.filename, "wb") as f:
        f.write(data)


def check_image(board, name, data):
    """write-flash refuses an application image for another chip or another chip revision
    before it writes anything (esptool/cmds.py:1009-1065, bin_image.py:1018-1022). Only data
    that reads as an ESP image is checked."""
    if len(data) < 24 or data[0] != 0xE9:
        return
    chip, min_rev, min_full, max_full = struct.unpack_from("<HBHH", data, 12)
    if chip != IMAGE_CHIP_ID:
        LOG.warning(f"Unexpected chip ID in image. Expected {IMAGE_CHIP_ID} but value was "
                    f"{chip}. Is this image for a different chip model?")
        raise Fatal(f"'{name}' is not an an ESP32-P4 image. Use the force argument to flash "
                    "anyway.")
    rev = revision_number(board.info["revision"])
    full = max_full != 0 and not (max_full == 65535 and min_full == 0 and min_rev != 0)
    if full and not min_full <= rev <= max_full:
        top = "max rev not set" if max_full == 65535 else revision_text(max_full)
        raise Fatal(f"'{name}' requires chip revision in range [{revision_text(min_full)} - "
                    f"{top}] (this chip is revision {revision_text(rev)}). Use the force "
                    "argument to flash anyway.")
    if not full and rev // 100 < min_rev:
        raise Fatal(f"'{name}' requires chip revision {min_rev} or higher (this chip is "
                    f"revision {rev // 100}). Use the force argument to flash anyway.")


def write_flash(board, args):
    images = pairs_of(args.pairs)
    for address, name, data in images:
        check_image(board, name, data)
        if address + len(data) > board.flash_size:
            raise Fatal(f"File '{name}' (length {len(data)}) at offset 0x{address:08x} will not "
                        f"fit in {board.flash_size} bytes of flash. Change the flash_size "
                        "argument or flashing address.")
    LOG.print("Configuring flash size...")
    for address, name, data in images:
        if address % SECTOR:
            raise Fatal(f"Address 0x{address:x} is not aligned to a flash sector of 4096 bytes.")
        data += b"\xff" * (-len(data) % 4)
        end = address + len(data) + (-len(data) % SECTOR)
        LOG.print(f"Flash will be erased from 0x{address:08x} to 0x{end - 1:08x}...")
        compressed = len(zlib.compress(data, 9))
        LOG.stage()
        LOG.print(f"Compressed {len(data)} bytes to {compressed}...")
        if board.faults.get("write") == "fail":
            LOG.progress(0, compressed, f"Writing at 0x{address:08x} ", f" 0/{compressed} bytes...")
            raise Fatal("Packet content transfer stopped ")
        slow = board.faults.get("write") == "slow"
        for at in range(0, end - address, SECTOR):
            # A board takes its time per sector: erase, then program.
            board.write(address + at, b"\xff" * SECTOR)
            board.write(address + at, data[at:at + SECTOR])
            if slow:
                time.sleep(SLOW_SECTOR_SECONDS)
        for sent in list(range(0, compressed, WRITE_BLOCK)) + [compressed]:
            LOG.progress(sent, compressed,
                         f"Writing at 0x{address + sent * len(data) // compressed:08x} ",
                         f" {sent}/{compressed} bytes...")
        if board.faults.get("write") == "corrupt-protected":
            # A write that also hits the factory settings inside the protected region.
            board.write(0x9000, bytes([board.read(0x9000, 1)[0] ^ 0x5A]))
        seconds = max(0.1, len(data) / 45000)
        LOG.finish()
        LOG.print(f"Wrote {len(data)} bytes ({compressed} compressed) at 0x{address:08x} in "
                  f"{seconds:.1f} seconds ({kbits(len(data), seconds)}).")
        LOG.stage()
        LOG.print("Verifying written data...")
        LOG.finish()
        LOG.print("Hash of data verified.")


def verify_flash(board, args):
    LOG.print("Configuring flash size...")
    mismatch = False
    for address, name, data in pairs_of(args.pairs):
        data += b"\xff" * (-len(data) % 4)
        board.check_range(address, len(data), "verify")
        LOG.print(f"Verifying 0x{len(data):x} ({len(data)}) bytes at 0x{address:08x} in flash "
                  f"against '{name}'...")
        if hashlib.md5(board.read(address, len(data))).digest() == hashlib.md5(data).digest():
            LOG.print("Verification successful (digest matched).")
        else:
            mismatch = True
            LOG.print("Verification failed (digest mismatch).")
    if mismatch:
        raise Fatal("Verification failed.")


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
    board = Board(folder)
    if board.faults.get("fork"):
        run_as_two_processes(folder, key)
    connect(board, args)
    if key in board.faults.get("hold", []):
        hold(folder, key)
    # From here on the reset runs after the command, whatever its outcome, and its own failure
    # is the one reported.
    failure = None
    try:
        if board.faults.get("vanish_on") == key:
            vanish(args.port)
        if key in board.faults.get("fail_on", []):
            raise Fatal("No more data to read from the serial port. This can have many causes, "
                        f"for troubleshooting steps visit: {TROUBLESHOOTING}")
        COMMANDS[args.command](board, args)
    except (Fatal, SerialFailure, OSError) as e:
        failure = e
    try:
        teardown(args)
    except Fatal as e:
        failure = e
    if failure:
        raise failure


def fail(message, status):
    sys.stdout.flush()
    for line in message:
        LOG.error(line)
    sys.exit(status)


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except Usage as e:
        LOG.error(f"Usage: esptool [OPTIONS] COMMAND [ARGS]...\nTry 'esptool -h' for help.\n\n"
                  f"Error: {e}")
        sys.exit(2)
    except SerialFailure as e:
        fail([f"\nA serial exception error occurred: {e}",
              "Note: This error originates from pySerial. It is likely not a problem with "
              "esptool, but with the hardware connection or drivers.",
              f"For troubleshooting steps visit: {TROUBLESHOOTING}"], 1)
    except (Fatal, OSError) as e:
        fail([f"\nA fatal error occurred: {e}"], 2)
