#!/usr/bin/python3
# Swaps a file the moment someone opens it to read it, as an attacker racing a check would, but
# without the race: FOLDER is watched with fanotify permission events, so an open of the file
# NAME there waits until the watcher has answered. When that file has content (a writer's open
# of a new file finds it empty) and is not one of the watcher's own copies, one of its copies of
# EVIL is renamed over the name before the open is let through: the opener holds the file it
# looked up, and its name now names another one. Writes READY once it watches; appends one
# line per swap to READY. Needs the right to watch with fanotify (root).
import ctypes
import os
import shutil
import struct
import sys

folder, name, evil, ready = sys.argv[1:5]
FAN_CLASS_CONTENT = 0x4
FAN_MARK_ADD = 0x1
FAN_OPEN_PERM = 0x10000
FAN_EVENT_ON_CHILD = 0x08000000
FAN_ALLOW = 0x1
AT_FDCWD = -100
libc = ctypes.CDLL(None, use_errno=True)
libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
target = os.path.join(folder, name)
# The copies are made before the watch starts: an open of the watcher's own in the folder would
# wait for its own answer. A swap is then one rename.
copies = []
for count in range(4):
    copy = os.path.join(folder, ".swap%d" % count)
    shutil.copyfile(evil, copy)
    os.chmod(copy, 0o755)
    copies.append(copy)
# A copy is known by its inode and its time of change: a removed copy's inode number can come
# back for the next file written there.
placed = {(os.stat(copy).st_ino, os.stat(copy).st_mtime_ns) for copy in copies}
fd = libc.fanotify_init(FAN_CLASS_CONTENT, os.O_RDONLY | os.O_CLOEXEC)
if fd < 0 or libc.fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                folder.encode()) < 0:
    sys.exit(1)
with open(ready, "w") as f:
    f.write("watching\n")
while True:
    data = os.read(fd, 65536)
    at = 0
    while at < len(data):
        event_len, _, _, _, mask, event_fd, pid = struct.unpack_from("IBBHQii", data, at)
        at += event_len
        if event_fd < 0:
            continue
        try:
            opened = os.readlink("/proc/self/fd/%d" % event_fd)
            st = os.fstat(event_fd)
            if (os.path.basename(opened) == name and st.st_size > 0 and
                    (st.st_ino, st.st_mtime_ns) not in placed and
                    copies):
                os.rename(copies.pop(0), target)
                with open(ready, "a") as f:
                    f.write("swapped\n")
        finally:
            os.write(fd, struct.pack("iI", event_fd, FAN_ALLOW))
            os.close(event_fd)
