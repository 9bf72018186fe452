#!/usr/bin/env python3
"""Makes the lab's bridge files and a matching simulated board.

    make_bridge_files.py --bridge DIR [--board DIR] [--mac MAC] [--version V]
                         [--firmware-size N] [--image-chip-id N] [--image-revisions MIN:MAX]

--bridge DIR  writes firmware.bin (an ESP32-P4 application image), partitions.bin (an ESP
              partition table image) and profile.json that proves them, as the maker ships them
--board DIR   writes a board folder for lab/board/board.py: board.json (qualified MAC,
              chip revision v1.3, protection off, 16 MB of flash) and flash.bin, its 16 MiB
              flash holding a bootloader, the partition table at 0x8000, factory settings and
              an older application
--firmware-size N  pads firmware.bin with erased bytes (0xFF) to exactly N bytes

firmware.bin is an image the flashing tool writes to the lab's board (ESP32-P4, revision v1.3):
chip ID 18 and chip revisions from v0.0 with no maximum. An image the tool refuses to write on
that board, as the maker could ship one by mistake, comes from:
--image-chip-id N          another chip ID in the image header (13: ESP32-C6)
--image-revisions MIN:MAX  the header's revision range, as major * 100 + minor; 65535 for MAX
                           is "no maximum" (0:99 is an image for v0.x chips only)

Everything is deterministic: the same options give the same bytes.
"""
import argparse
import hashlib
import json
import os
import random
import struct

MAC = "30:ed:a0:1f:6c:84"
BOARD = "TQ Bridge USB"
VERSION = "1.4.2"
FLASH_SIZE = 16 * 1024 * 1024
APP_OFFSET = 0x10000
APP_LIMIT = 0x200000
CHIP_ID_ESP32P4 = 18
NO_MAX_REVISION = 65535  # the header's "max rev not set"


def app_description(version, project):
    """The application description that an ESP-IDF image carries at the start of its first
    segment."""
    return struct.pack(
        "<II8s32s32s16s16s32s32sHHB3s72s",
        0xABCD5432, 0, b"", version.encode(), project.encode(), b"10:42:00", b"Mar  3 2025",
        b"v5.4", hashlib.sha256(project.encode() + version.encode()).digest(), 0, 199, 16,
        b"", b"")


def image(version, project, sizes, chip_id=CHIP_ID_ESP32P4, revisions=(0, NO_MAX_REVISION)):
    """An ESP32-P4 image: header, segments, checksum and the SHA-256 appended to it. The
    extended header names the chip and the range of chip revisions (major * 100 + minor) the
    image runs on; the flashing tool refuses to write it on any other."""
    rnd = random.Random(project + version)
    loads = [0x40000020, 0x4FF00000, 0x40010020, 0x4FF10000]
    segments = []
    for i, size in enumerate(sizes):
        data = (app_description(version, project) if i == 0 else b"") + rnd.randbytes(size)
        data += b"\0" * (-len(data) % 4)
        segments.append((loads[i % len(loads)], data))
    out = struct.pack("<BBBBI", 0xE9, len(segments), 2, 0x4F, 0x4FF00A00)
    out += struct.pack("<B3sHBHH4sB", 0xEE, b"", chip_id, 0, revisions[0], revisions[1], b"", 1)
    checksum = 0xEF
    for load, data in segments:
        out += struct.pack("<II", load, len(data)) + data
        for byte in data:
            checksum ^= byte
    out += b"\0" * (15 - len(out) % 16) + bytes([checksum])
    return out + hashlib.sha256(out).digest()


PARTITIONS = [
    # name, type, subtype, offset, size
    ("nvs", 1, 0x02, 0x9000, 0x6000),
    ("phy_init", 1, 0x01, 0xF000, 0x1000),
    ("factory", 0, 0x00, APP_OFFSET, APP_LIMIT),
    ("fctry", 1, 0x02, 0x210000, 0x6000),
    ("storage", 1, 0x81, 0x220000, FLASH_SIZE - 0x220000),
]


def partition_table():
    entries = b"".join(
        struct.pack("<2sBBII16sI", b"\xaa\x50", kind, sub, offset, size, name.encode(), 0)
        for name, kind, sub, offset, size in PARTITIONS)
    table = entries + b"\xeb\xeb" + b"\xff" * 14 + hashlib.md5(entries).digest()
    return table + b"\xff" * (0xC00 - len(table))


def firmware(version, size, chip_id=CHIP_ID_ESP32P4, revisions=(0, NO_MAX_REVISION)):
    data = image(version, "tq_bridge_usb", [40000, 6000, 180000, 12000], chip_id, revisions)
    if size is not None:
        if size < len(data):
            raise SystemExit(f"--firmware-size {size} is smaller than the image ({len(data)})")
        data += b"\xff" * (size - len(data))
    return data


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def make_bridge(folder, mac, version, size, chip_id, revisions):
    os.makedirs(folder, exist_ok=True)
    app = firmware(version, size, chip_id, revisions)
    table = partition_table()
    write(os.path.join(folder, "firmware.bin"), app)
    write(os.path.join(folder, "partitions.bin"), table)
    profile = {
        "sha256": hashlib.sha256(app).hexdigest(),
        "partition_sha256": hashlib.sha256(table).hexdigest(),
        "app_offset": APP_OFFSET,
        "app_limit": APP_LIMIT,
        "qualified_mac": mac,
        "board": BOARD,
        "version": version,
    }
    with open(os.path.join(folder, "profile.json"), "w", encoding="utf-8") as f:
        json.dump(profile, f, indent=2)
        f.write("\n")


def make_board(folder, mac):
    os.makedirs(folder, exist_ok=True)
    rnd = random.Random("factory " + mac)
    flash = bytearray(b"\xff" * FLASH_SIZE)

    def put(offset, data):
        flash[offset:offset + len(data)] = data

    put(0x2000, image("v5.4", "bootloader", [3000, 14000, 6000]))
    put(0x8000, partition_table())
    put(0x9000, rnd.randbytes(0x2000))  # factory settings
    put(0xF000, rnd.randbytes(0x80))  # radio calibration
    put(APP_OFFSET, firmware("1.3.0", None))
    put(0x210000, rnd.randbytes(0x1000))  # factory data
    write(os.path.join(folder, "flash.bin"), flash)
    board = {
        "mac": mac,
        "revision": "v1.3",
        "secure_boot": False,
        "flash_encryption": False,
        "flash_mb": 16,
        "faults": {},
    }
    with open(os.path.join(folder, "board.json"), "w", encoding="utf-8") as f:
        json.dump(board, f, indent=2)
        f.write("\n")


def revision_range(text):
    low, _, high = text.partition(":")
    try:
        return int(low), int(high)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not MIN:MAX")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bridge")
    p.add_argument("--board")
    p.add_argument("--mac", default=MAC)
    p.add_argument("--version", default=VERSION)
    p.add_argument("--firmware-size", type=int)
    p.add_argument("--image-chip-id", type=int, default=CHIP_ID_ESP32P4)
    p.add_argument("--image-revisions", type=revision_range, default=(0, NO_MAX_REVISION))
    args = p.parse_args()
    if not args.bridge and not args.board:
        p.error("nothing to make: give --bridge, --board or both")
    if args.bridge:
        make_bridge(args.bridge, args.mac, args.version, args.firmware_size, args.image_chip_id,
                    args.image_revisions)
    if args.board:
        make_board(args.board, args.mac)


if __name__ == "__main__":
    main()
