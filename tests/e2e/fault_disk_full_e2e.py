#!/usr/bin/python3
"""A full disk during an upload, with paramiko against the console program.
The root folder is a tmpfs of 1 MiB (mounted here; the test runs as root).

What the client meets: the write that finds the disk full is answered with a
failure status whose message carries the system's reason ("No space left on
device"); the session goes on (listing, deleting), and once space is free
again an upload succeeds. What the file keeps: every byte written before the
disk filled, unchanged. What the log shows: the failed write as an error line
of the session with the same reason, in orange. The server neither ends nor
reports a sanitizer error. A folder made where the file system has no room
left, or on a read-only file system, is refused with that reason.
Usage: fault_disk_full_e2e.py <path to pellbox>"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fault_lib import (FaultServer, check, finish, log_lines_with, login, mount_tmpfs, refusal, umount,  # noqa: E402
                       work_folder)

program = sys.argv[1]
work = work_folder()
root = os.path.join(work, "root")
os.makedirs(root)
mount_tmpfs(root, "1m")
password = "disk full e2e pass"
data = os.urandom(3 * 1024 * 1024)
server = None
try:
    server = FaultServer(program, work, "diskfull", root, password)
    t, sftp = login(server, password)
    mark = server.mark()

    # ---- the upload that fills the disk --------------------------------------------------
    error = None
    sent = 0
    f = sftp.open("/big.bin", "wb")
    try:
        for at in range(0, len(data), 32768):
            f.write(data[at:at + 32768])
            sent = at + 32768
    except IOError as e:
        error = str(e)
    try:
        f.close()
    except IOError:
        pass
    check("the upload is refused before its end (%d of %d bytes taken)" % (sent, len(data)),
          error is not None and sent < len(data), error)
    check("the client's status message gives the system's reason", error is not None and
          "No space left on device" in error, error)
    kept = open(os.path.join(root, "big.bin"), "rb").read()
    check("the file keeps what was written before the disk filled (%d bytes)" % len(kept),
          len(kept) > 512 * 1024 and kept == data[:len(kept)], len(kept))

    # ---- the log ---------------------------------------------------------------------------------
    lines = log_lines_with(server, "No space left on device", mark)
    check("the log has the failed write with the system's reason", len(lines) >= 1, server.since(mark)[-8:])
    if lines:
        check("... as an error line of the session in orange",
              lines[0].startswith("< [") and "Error" in lines[0] and
              server.colour_of(lines[0]) == "refusal orange", (lines[0], server.colour_of(lines[0])))

    # ---- the session and the server go on ----------------------------------------------------
    check("the session still lists the root", "big.bin" in sftp.listdir("/"))
    sftp.remove("/big.bin")
    check("the session deletes the partial file", not os.path.exists(os.path.join(root, "big.bin")))
    with sftp.open("/small.bin", "wb") as f:
        f.write(data[:100000])
    check("with space free again an upload succeeds",
          open(os.path.join(root, "small.bin"), "rb").read() == data[:100000])

    # ---- folders where there is no room, and on a read-only file system -----------------------
    tight = os.path.join(root, "tight")
    read_only = os.path.join(root, "read-only")
    os.makedirs(tight)
    os.makedirs(read_only)
    mount_tmpfs(tight, "64k", inodes=2)  # the folder itself and one more entry
    mount_tmpfs(read_only, "64k", readonly=True)
    try:
        mark = server.mark()
        sftp.mkdir("/tight/one")
        error = refusal(sftp.mkdir, "/tight/two")
        check("mkdir where the file system has no room left says so (%s)" % error,
              error is not None and "No space left on device" in error, error)
        error = refusal(sftp.mkdir, "/read-only/x")
        check("mkdir on a read-only file system says so (%s)" % error,
              error is not None and "Read-only file system" in error, error)
        server.wait_for("] Error: Read-only file system", since=mark, seconds=10)
        check("the log has both failures with their reasons",
              any(line.endswith("] Error: No space left on device") for line in server.since(mark)) and
              any(line.endswith("] Error: Read-only file system") for line in server.since(mark)),
              server.since(mark)[-8:])
    finally:
        umount(tight)
        umount(read_only)

    sftp.close()
    t.close()
    t2, sftp2 = login(server, password)
    check("a new session logs in and reads", sftp2.stat("/small.bin").st_size == 100000)
    t2.close()
finally:
    if server:
        server.stop_and_check()
    umount(root)

finish(work)
