#!/usr/bin/python3
"""Stamps install parameters into a copy of the installer, as the distribution service does.

The copy is the installer's bytes, then the parameter area (the install JSON in UTF-8 padded
with zero bytes so that the stamped tail keeps the 8-byte alignment a signed file's
certificate directory needs), then the 40-byte trailer:

    LE16 magic 0x0EF4 | LE32 N (area length, zero fill included) |
    32 upper-case hex digits of the MD5 of the N area bytes | 0x00 | 0x01

Usage: stamp.py INSTALLER OUTPUT (--json TEXT | --json-file PATH) [--pad-to N]
Options for tests that need a damaged stamp: --magic, --length, --digest, --no-zero.
"""
import argparse
import hashlib
import os
import shutil
import stat
import struct
import sys

MAGIC = 0x0EF4
TRAILER_SIZE = 40


def build_area(json_bytes, pad_to):
    area = json_bytes
    if pad_to > 1:
        area += b"\0" * ((-len(area)) % pad_to)
    return area


def build_trailer(area, magic=MAGIC, length=None, digest=None, zero=True):
    n = len(area) if length is None else length
    hexdigest = (digest if digest is not None else hashlib.md5(area).hexdigest().upper())
    digest_bytes = hexdigest.encode("ascii")[:32].ljust(32, b"0")
    return (struct.pack("<HI", magic, n) + digest_bytes + (b"\0" if zero else b"A") + b"\1")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("installer")
    ap.add_argument("output")
    src = ap.add_mutually_exclusive_group(required=True)
    src.add_argument("--json")
    src.add_argument("--json-file")
    ap.add_argument("--pad-to", type=int, default=8)
    ap.add_argument("--magic", type=lambda s: int(s, 0), default=MAGIC)
    ap.add_argument("--length", type=int)
    ap.add_argument("--digest")
    ap.add_argument("--no-zero", action="store_true")
    args = ap.parse_args(argv)

    if args.json is not None:
        json_bytes = args.json.encode("utf-8")
    else:
        with open(args.json_file, "rb") as f:
            json_bytes = f.read()
    area = build_area(json_bytes, args.pad_to)
    trailer = build_trailer(area, args.magic, args.length, args.digest, not args.no_zero)
    assert len(trailer) == TRAILER_SIZE

    tmp = args.output + ".tmp"
    # The installer's bytes are copied by the kernel (the file is large), then the area follows.
    shutil.copyfile(args.installer, tmp)
    with open(tmp, "ab") as f:
        f.write(area + trailer)
    mode = os.stat(args.installer).st_mode
    os.chmod(tmp, stat.S_IMODE(mode) | stat.S_IXUSR)
    os.replace(tmp, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
