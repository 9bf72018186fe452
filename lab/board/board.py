#!/usr/bin/python3
"""An ESP32-P4 bridge board at its serial protocol, on the master side of a pseudo-terminal.

    board.py --board DIR --port PATH [--watch-parent] [--ready FILE]

PATH becomes a symbolic link to the pseudo-terminal's slave: the flashing tool opens it as it
opens a USB serial port. The board folder holds board.json (the board's description and
faults, read afresh at the start of every session), flash.bin (its 16 MiB flash) and
sessions.jsonl (one line per session, written when the session ends). A session lasts from the
moment the tool opens the port to the moment it closes it; a pseudo-terminal carries no DTR or
RTS, so every session starts in the ROM loader's download mode, as a reset into download mode
would leave the chip.

The board ends when its folder is removed, on SIGTERM, or (--watch-parent) when the process
that started it ends; a hold gives up by itself (see README.md).
"""
import argparse
import errno
import hashlib
import json
import os
import select
import signal
import struct
import sys
import termios
import time
import tty
import zlib

# Commands (esptool/loader.py:295-336).
FLASH_BEGIN, FLASH_DATA, FLASH_END = 0x02, 0x03, 0x04
MEM_BEGIN, MEM_END, MEM_DATA = 0x05, 0x06, 0x07
SYNC, WRITE_REG, READ_REG = 0x08, 0x09, 0x0A
SPI_SET_PARAMS, SPI_ATTACH, CHANGE_BAUDRATE = 0x0B, 0x0D, 0x0F
FLASH_DEFL_BEGIN, FLASH_DEFL_DATA, FLASH_DEFL_END = 0x10, 0x11, 0x12
SPI_FLASH_MD5, GET_SECURITY_INFO = 0x13, 0x14
ERASE_REGION, READ_FLASH = 0xD1, 0xD2

# What a command belongs to, for the faults and the session log.
PHASES = {SYNC: "sync", MEM_BEGIN: "stub", MEM_DATA: "stub", MEM_END: "stub",
          READ_FLASH: "read", FLASH_DATA: "write", FLASH_DEFL_BEGIN: "write",
          FLASH_DEFL_DATA: "write", FLASH_DEFL_END: "write", SPI_FLASH_MD5: "md5",
          GET_SECURITY_INFO: "security", CHANGE_BAUDRATE: "baud"}

# eFuses and SPI flash controller of the ESP32-P4 (esptool/targets/esp32p4.py).
EFUSE_BASE = 0x5012D000
MAC_WORD0, MAC_WORD1 = EFUSE_BASE + 0x44, EFUSE_BASE + 0x48  # :176-183
BLOCK1_WORD2 = EFUSE_BASE + 0x4C  # package and revision, :142-161
CRYPT_CNT_REG, SECURE_BOOT_REG = EFUSE_BASE + 0x34, EFUSE_BASE + 0x38
SPI_BASE = 0x5008D000  # SPIMEM1, :32-38
SPI_CMD, SPI_ADDR, SPI_USR2, SPI_W0 = SPI_BASE, SPI_BASE + 0x04, SPI_BASE + 0x20, SPI_BASE + 0x58
SPI_CMD_USR = 1 << 18

CHIP_ID = 18  # IMAGE_CHIP_ID of the ESP32-P4
API_VERSION = 3
SECTOR = 0x1000
FLASH_SIZE = 16 * 1024 * 1024
JEDEC_MAKER, JEDEC_TYPE = 0xEF, 0x40
SIZE_CODES = {1: 0x14, 2: 0x15, 4: 0x16, 8: 0x17, 16: 0x18, 32: 0x19, 64: 0x1A}
UNKNOWN_SIZE_CODE = 0x30  # no size the tool knows (esptool/cmds.py: DETECTED_FLASH_SIZES)

# Status of a refused command (ROM error codes, as esptool's FatalError.WithResult names them).
INVALID_MESSAGE = 0x05
BAD_DATA_CHECKSUM = 0x07
KEEPALIVE_EVERY = 1.0  # seconds between empty frames while an answer is held
HOLD_LIMIT = 60.0  # a hold never released ends by itself


class Unplugged(Exception):
    """The board was pulled out: the port is gone."""


class SessionOver(Exception):
    """The tool closed the port."""


def slip(packet):
    return b"\xc0" + packet.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0"


SPEEDS = {getattr(termios, name): int(name[1:]) for name in dir(termios)
          if name.startswith("B") and name[1:].isdigit()}


def baud_of(fd):
    """The baud rate the host set on the slave side, read through the master (the pseudo-
    terminal's settings are the slave's)."""
    return SPEEDS.get(termios.tcgetattr(fd)[5], 115200)


def parse_revision(text):
    major, minor = text.lstrip("v").split(".")
    return int(major), int(minor)


class Board:
    def __init__(self, folder, port):
        self.folder = folder
        self.port = port
        self.flash_path = os.path.join(folder, "flash.bin")
        self.sessions = 0
        self.master = None

    # --- the line -------------------------------------------------------------------------

    def plug(self):
        master, slave = os.openpty()
        tty.setraw(slave)
        name = os.ttyname(slave)
        os.close(slave)
        self.master = master
        tmp = self.port + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(name, tmp)
        os.replace(tmp, self.port)

    def unplug(self):
        if os.path.lexists(self.port):
            os.unlink(self.port)
        if self.master is not None:
            os.close(self.master)
            self.master = None

    def wait_for_host(self, alive):
        """Waits until a program opens the port (the master stops reporting a hang-up)."""
        while alive():
            events = select.poll()
            events.register(self.master, select.POLLIN)
            ready = events.poll(50)
            if not ready or not ready[0][1] & select.POLLHUP:
                return True
            time.sleep(0.02)
        return False

    def hung_up(self):
        events = select.poll()
        events.register(self.master, select.POLLIN)
        return any(e & select.POLLHUP for _, e in events.poll(0))

    def read_some(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return b""
        try:
            data = os.read(self.master, 65536)
        except OSError as e:
            if e.errno == errno.EIO:  # no slave open any more
                raise SessionOver()
            raise
        if not data:
            raise SessionOver()
        self.account(len(data))
        return data

    def send(self, data):
        self.account(len(data))
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.master, view)
            except OSError as e:
                if e.errno == errno.EIO:
                    raise SessionOver()
                if e.errno == errno.EAGAIN:
                    time.sleep(0.001)
                    continue
                raise
            view = view[n:]

    def account(self, count):
        """Counts the bytes of the line, and the time a UART at the host's baud rate takes to
        move them: ten bits each (start, eight data bits, stop). At real pace the board takes
        that time. The connection (sync, chip and eFuse reads, the stub upload, up to the baud
        rate change) is counted apart from the command's own traffic."""
        seconds = count * 10 / baud_of(self.master)
        part = self.traffic["command" if self.connected else "connection"]
        part["bytes"] += count
        part["line_seconds"] += seconds
        if self.real_pace:
            time.sleep(seconds)

    # --- one session ----------------------------------------------------------------------

    def describe(self):
        with open(os.path.join(self.folder, "board.json"), encoding="utf-8") as f:
            return json.load(f)

    def session(self, real_pace):
        self.sessions += 1
        self.real_pace = real_pace
        d = self.describe()
        self.faults = d.get("faults", {})
        self.stub = False
        self.inbuf = b""
        self.frames = []
        self.ops = []
        self.received = {}  # bytes received per phase, for the unplug fault and the holds
        self.held = set()
        self.stalled = False
        self.written = []  # (offset, original bytes) of what this session wrote
        self.write = None
        self.connected = False
        self.traffic = {part: {"bytes": 0, "line_seconds": 0.0}
                        for part in ("connection", "command")}
        major, minor = parse_revision(d.get("revision", "v1.3"))
        mac = bytes(int(x, 16) for x in d["mac"].split(":"))
        crypt_cnt = d.get("flash_crypt_cnt", 1 if d.get("flash_encryption") else 0)
        self.secure_download = bool(d.get("secure_download_mode"))
        self.security_flags = ((1 if d.get("secure_boot") else 0)
                               | (4 if self.secure_download else 0))
        self.crypt_cnt = crypt_cnt
        size_mb = d.get("flash_mb", 16)
        self.jedec = (JEDEC_MAKER | JEDEC_TYPE << 8
                      | SIZE_CODES.get(size_mb, UNKNOWN_SIZE_CODE) << 16)
        self.regs = {
            MAC_WORD0: int.from_bytes(mac[2:], "big"),
            MAC_WORD1: int.from_bytes(mac[:2], "big"),
            BLOCK1_WORD2: ((major >> 2) & 1) << 23 | (major & 3) << 4 | (minor & 0xF),
            CRYPT_CNT_REG: (crypt_cnt & 7) << 18,
            SECURE_BOOT_REG: (1 << 20) if d.get("secure_boot") else 0,
        }
        silent = self.faults.get("silent")
        self.silent = silent is True or (isinstance(silent, list) and self.sessions in silent)
        try:
            while True:
                self.serve_one()
        except SessionOver:
            pass
        finally:
            self.end_session()

    def end_session(self):
        if self.faults.get("forget") == "at-close":
            self.restore_written()
        self.log({"session": self.sessions, "ops": self.ops, "baud": self.last_baud(),
                  "traffic": self.traffic})

    def last_baud(self):
        try:
            return baud_of(self.master) if self.master is not None else None
        except termios.error:
            return None

    def log(self, entry):
        with open(os.path.join(self.folder, "sessions.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def next_frame(self, timeout=None):
        """The next SLIP frame from the host (esptool/loader.py:2149, in reverse)."""
        deadline = None if timeout is None else time.time() + timeout
        while not self.frames:
            if deadline is not None and time.time() > deadline:
                return None
            self.inbuf += self.read_some(0.2)
            while True:
                start = self.inbuf.find(b"\xc0")
                if start < 0:
                    self.inbuf = b""
                    break
                end = self.inbuf.find(b"\xc0", start + 1)
                if end < 0:
                    self.inbuf = self.inbuf[start:]
                    break
                body = self.inbuf[start + 1:end]
                self.inbuf = self.inbuf[end:]
                if not body:
                    continue
                self.frames.append(body.replace(b"\xdb\xdc", b"\xc0").replace(b"\xdb\xdd", b"\xdb"))
        return self.frames.pop(0)

    def reply(self, op, value=0, data=b"", status=0, error=0):
        """Header <BBHI (esptool/loader.py:555-636), the data, then the status: four bytes from
        the ROM loader, two from the stub."""
        tail = bytes([status, error]) + (b"" if self.stub else b"\0\0")
        body = data + tail
        self.send(slip(struct.pack("<BBHI", 1, op, len(body), value) + body))

    def serve_one(self):
        frame = self.next_frame()
        if len(frame) < 8 or frame[0] != 0:
            return
        _, op, size, chk = struct.unpack("<BBHI", frame[:8])
        data = frame[8:8 + size]
        phase = PHASES.get(op, "registers")
        if op == FLASH_BEGIN and struct.unpack("<I", data[:4])[0] > 0:
            phase = "write"
        if not self.ops or self.ops[-1] != phase:
            self.ops.append(phase)
        self.count(phase, len(frame))
        if self.silent or self.stalled:
            return
        if self.faults.get("stall") == phase:
            self.stalled = True
            return
        self.hold(phase)
        self.answer(op, data, chk)

    # --- faults at the wire ---------------------------------------------------------------

    def count(self, phase, n):
        self.received[phase] = self.received.get(phase, 0) + n
        fault = self.faults.get("unplug")
        if not fault or fault.get("at") != phase:
            return
        if self.received[phase] > fault.get("after", 0):
            raise Unplugged()

    def hold(self, phase):
        """Keeps the answer back while a hold applies, until the test drops the release file.
        The line stays alive with empty frames, which the tool skips (esptool/loader.py:593):
        the tool waits as it waits for a slow board."""
        for h in self.faults.get("hold", []):
            name = h["name"]
            at = h.get("at")
            if name in self.held or (at is not None and at != phase):
                continue
            if self.received.get(phase, 0) <= h.get("after", -1):
                continue  # a hold part-way through a phase: after that many of its bytes
            if at is None and (phase == "sync" or h.get("session") != self.sessions):
                continue
            self.held.add(name)
            release = os.path.join(self.folder, "release-" + name)
            until = time.time() + h.get("limit", HOLD_LIMIT)
            while not os.path.exists(release) and time.time() < until:
                self.send(b"\xc0\xc0")
                self.frames += [f for f in [self.next_frame(KEEPALIVE_EVERY)] if f]
            if os.path.exists(release):
                os.unlink(release)

    # --- the commands ---------------------------------------------------------------------

    def answer(self, op, data, chk):
        if op == SYNC:
            # The ROM answers a SYNC eight times, with a non-zero value; a stub with 0
            # (esptool/loader.py:691-705).
            for _ in range(8):
                self.reply(SYNC, 0 if self.stub else 0x20120707)
        elif op == GET_SECURITY_INFO:
            info = struct.pack("<IB7BII", self.security_flags, self.crypt_cnt, *([0] * 7),
                               CHIP_ID, API_VERSION)
            self.reply(op, data=info)
        elif self.secure_download and op in (READ_REG, MEM_BEGIN, SPI_FLASH_MD5, READ_FLASH):
            # Secure Download Mode keeps memory and flash out of reach.
            self.reply(op, status=1, error=INVALID_MESSAGE)
        elif op == READ_REG:
            (addr,) = struct.unpack("<I", data[:4])
            self.reply(op, self.regs.get(addr, 0))
        elif op == WRITE_REG:
            for i in range(0, len(data) - 15, 16):
                addr, value, mask, _ = struct.unpack("<IIII", data[i:i + 16])
                old = self.regs.get(addr, 0)
                self.regs[addr] = (old & ~mask) | (value & mask)
                if addr == SPI_CMD and value & SPI_CMD_USR:
                    self.spi_command()
            self.reply(op)
        elif op == MEM_BEGIN:
            self.reply(op)
        elif op == MEM_DATA:
            length = struct.unpack("<I", data[:4])[0]
            block = data[16:16 + length]
            ok = checksum(block) == chk
            self.reply(op, status=0 if ok else 1, error=0 if ok else BAD_DATA_CHECKSUM)
        elif op == MEM_END:
            # The stub starts and greets (esptool/loader.py:1371-1430).
            self.reply(op)
            self.stub = True
            self.send(slip(b"OHAI"))
        elif op in (SPI_SET_PARAMS, SPI_ATTACH, CHANGE_BAUDRATE):
            self.reply(op)  # the new baud rate is read from the line itself
            self.connected = self.connected or op == CHANGE_BAUDRATE
        elif op == READ_FLASH:
            self.read_flash(*struct.unpack("<IIII", data[:16]))
        elif op in (FLASH_BEGIN, FLASH_DEFL_BEGIN):
            self.begin_write(op, *struct.unpack("<IIII", data[:16]))
        elif op in (FLASH_DATA, FLASH_DEFL_DATA):
            length = struct.unpack("<I", data[:4])[0]
            block = data[16:16 + length]
            if checksum(block) != chk:
                self.reply(op, status=1, error=BAD_DATA_CHECKSUM)
                return
            self.write_block(op, block)
            self.reply(op)
        elif op in (FLASH_END, FLASH_DEFL_END):
            self.finish_write()
            self.reply(op)
            if op == FLASH_END and data[:4] == b"\0\0\0\0" and self.stub:
                self.stub = False  # asked to reboot: the ROM loader runs again (cmds.py:2451)
        elif op == SPI_FLASH_MD5:
            addr, size = struct.unpack("<II", data[:8])
            digest = hashlib.md5(self.flash_read(addr, size))
            if self.stub:
                self.reply(op, data=digest.digest())
            else:
                self.reply(op, data=digest.hexdigest().encode())
        elif op == ERASE_REGION:
            addr, size = struct.unpack("<II", data[:8])
            self.flash_write(addr, b"\xff" * size)
            self.reply(op)
        else:
            self.reply(op, status=1, error=INVALID_MESSAGE)

    def spi_command(self):
        """A user command through the SPI controller (esptool/loader.py:1858): the command
        byte in USR2, the answer in W0, the USR bit of CMD cleared when done."""
        command = self.regs.get(SPI_USR2, 0) & 0xFF
        if command == 0x9F:  # RDID
            self.regs[SPI_W0] = self.jedec
        elif command == 0x5A:  # RDSFDP: the signature at 0, the maker at 0x10
            addr = (self.regs.get(SPI_ADDR, 0) >> 8) & 0xFFFFFF
            self.regs[SPI_W0] = 0x50444653 if addr == 0 else JEDEC_MAKER if addr == 0x10 else 0
        else:  # 0x66/0x99 (reset), status reads: nothing to answer
            self.regs[SPI_W0] = 0
        self.regs[SPI_CMD] = self.regs.get(SPI_CMD, 0) & ~SPI_CMD_USR

    # --- the flash ------------------------------------------------------------------------

    def flash_read(self, addr, size):
        with open(self.flash_path, "rb") as f:
            f.seek(addr)
            return f.read(size)

    def flash_write(self, addr, data):
        with open(self.flash_path, "r+b") as f:
            f.seek(addr)
            f.write(data)

    def read_flash(self, offset, length, block, in_flight):
        """The stub streams the flash in frames of `block` bytes, at most `in_flight` of them
        ahead of the host's acknowledgements, then the MD5 of the whole (esptool/loader.py:
        1596-1633)."""
        self.reply(READ_FLASH)
        content = self.flash_read(offset, length)
        sent = acked = 0
        while acked < length:
            while sent < length and sent - acked < in_flight * block:
                self.send(slip(content[sent:sent + block]))
                sent += min(block, length - sent)
            ack = self.next_frame()
            if len(ack) == 4:
                acked = struct.unpack("<I", ack)[0]
        self.send(slip(hashlib.md5(content).digest()))

    def begin_write(self, op, size, blocks, block, offset):
        if op == FLASH_BEGIN and size == 0:  # the tool's teardown (esptool/cmds.py:2095)
            self.reply(op)
            return
        # The stub is given the image's size; the ROM the size to erase.
        erase = (size + SECTOR - 1) // SECTOR * SECTOR
        self.write = {"offset": offset, "at": offset, "end": offset + erase,
                      "inflate": zlib.decompressobj() if op == FLASH_DEFL_BEGIN else None}
        original = self.flash_read(offset, erase)
        self.written.append((offset, original))
        if self.faults.get("forget") != "at-once":
            self.flash_write(offset, b"\xff" * erase)
        if self.faults.get("alter_protected"):
            # The write reaches into the protected first 64 KiB, as a mis-set erase would.
            byte = self.flash_read(0x9000, 1)[0]
            self.flash_write(0x9000, bytes([byte ^ 0xA5]))
        self.reply(op)

    def write_block(self, op, block):
        w = self.write
        if w is None:
            return
        data = w["inflate"].decompress(block) if w["inflate"] else block
        slow = self.faults.get("slow_write")  # seconds per 4 KiB sector written
        for i in range(0, len(data), SECTOR if slow else max(len(data), 1)):
            piece = data[i:i + SECTOR] if slow else data
            if self.faults.get("forget") != "at-once":
                self.flash_write(w["at"], piece)
            w["at"] += len(piece)
            if slow:
                end = time.time() + slow
                while time.time() < end:
                    if self.hung_up():
                        raise SessionOver()
                    self.send(b"\xc0\xc0")  # still writing: the tool waits
                    time.sleep(min(slow, KEEPALIVE_EVERY / 2))

    def finish_write(self):
        self.write = None

    def restore_written(self):
        for offset, original in reversed(self.written):
            self.flash_write(offset, original)
        self.written = []


def checksum(data, state=0xEF):
    """The XOR checksum of a data block, seeded with 0xEF (esptool/loader.py: checksum)."""
    for b in data:
        state ^= b
    return state


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--board", required=True, help="the board folder")
    parser.add_argument("--port", required=True, help="the port path to make")
    parser.add_argument("--real-pace", action="store_true",
                        help="answer at the pace of a UART at the host's baud rate")
    parser.add_argument("--watch-parent", action="store_true",
                        help="end when the process that started the board ends")
    parser.add_argument("--ready", help="a file written once the port is there")
    args = parser.parse_args()

    parent = os.getppid()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    board = Board(os.path.abspath(args.board), os.path.abspath(args.port))

    def alive():
        if not os.path.isdir(board.folder):
            return False
        return not args.watch_parent or os.getppid() == parent

    board.plug()
    if args.ready:
        with open(args.ready, "w") as f:
            f.write(str(os.getpid()))
    try:
        while board.wait_for_host(alive):
            real_pace = args.real_pace or board.describe().get("real_pace", False)
            try:
                board.session(real_pace)
            except Unplugged:
                board.log({"session": board.sessions, "unplugged": True})
                break
    finally:
        board.unplug()


if __name__ == "__main__":
    main()
