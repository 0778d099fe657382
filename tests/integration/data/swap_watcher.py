#!/usr/bin/python3
# Swaps a file the moment someone reads it: watches FOLDER with inotify and, whenever the file
# NAME there is read (or closed after reading) while it is not one of the watcher's own
# copies, renames a fresh copy of EVIL over it, as an attacker racing a check would. Writes
# READY once it watches; appends one line per swap to READY.
import ctypes
import os
import shutil
import struct
import sys

folder, name, evil, ready = sys.argv[1:5]
IN_ACCESS, IN_CLOSE_NOWRITE = 0x1, 0x10
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init()
if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_ACCESS | IN_CLOSE_NOWRITE) < 0:
    sys.exit(1)
target = os.path.join(folder, name)
placed = set()


def prepare(count):
    # The copy is made before it is needed, so that a swap is one rename.
    copy = os.path.join(folder, ".swap%d" % count)
    shutil.copyfile(evil, copy)
    os.chmod(copy, 0o755)
    placed.add(os.stat(copy).st_ino)
    return copy


count = 1
copy = prepare(count)
with open(ready, "w") as f:
    f.write("watching\n")
while True:
    data = os.read(fd, 65536)
    seen = False
    at = 0
    while at < len(data):
        _, mask, _, length = struct.unpack_from("iIII", data, at)
        event_name = data[at + 16:at + 16 + length].rstrip(b"\0").decode(errors="replace")
        at += 16 + length
        seen = seen or event_name == name
    if not seen:
        continue
    try:
        if os.stat(target).st_ino in placed:
            continue
    except FileNotFoundError:
        continue
    os.rename(copy, target)
    with open(ready, "a") as f:
        f.write("swapped\n")
    count += 1
    copy = prepare(count)
