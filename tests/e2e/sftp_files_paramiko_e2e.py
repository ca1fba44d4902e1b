#!/usr/bin/python3
"""Removing, changing and renaming files with paramiko against the console
program: posix_rename onto an existing name (replaced in one step) and the
plain rename (refused, both stay); the times of "/"; chmod, utime and
truncate through SETSTAT, and stat, chmod, utime and truncate through an open
file (FSTAT, FSETSTAT); attributes the server cannot keep refused with nothing
changed; remove of a folder and rmdir of a file or of a full folder refused
with what they are, nothing deleted; a file another session writes cannot be
removed, and its writer's data stays; a folder name too long for the file
system; folders list with their search bit; and the log lines of it all.
Usage: sftp_files_paramiko_e2e.py <path to pellbox>"""
import os
import shutil
import socket
import stat
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_server  # noqa: E402
from e2e_server import check, read_file  # noqa: E402

paramiko = e2e_server.require_paramiko()


def error_of(call, *args):
    """The server's refusal of call(*args) as paramiko reports it, or None."""
    try:
        call(*args)
    except IOError as e:
        return str(e)
    return None


program = sys.argv[1]
work = tempfile.mkdtemp()
password = "files e2e pass"
root = os.path.join(work, "root")
os.makedirs(os.path.join(root, "full folder"))
os.makedirs(os.path.join(root, "empty folder"))
with open(os.path.join(root, "full folder", "inside.txt"), "wb") as f:
    f.write(b"inside\n")
for name, data in {"from.txt": b"from", "to.txt": b"to", "kept.txt": b"kept", "plain.txt": b"plain"}.items():
    with open(os.path.join(root, name), "wb") as f:
        f.write(data)
os.utime(root, (1234567890, 1234567890))

server = e2e_server.PellboxServer(program, work, "files", root, password)
transports = []


def connect():
    t = paramiko.Transport(socket.create_connection(("127.0.0.1", server.port), timeout=30))
    t.get_security_options().key_types = ("ssh-rsa",)
    t.start_client(timeout=30)
    t.auth_password("u", password)
    transports.append(t)
    return t, paramiko.SFTPClient.from_transport(t)


try:
    t, sftp = connect()

    # ---- the root and folders ---------------------------------------------------------------
    st = sftp.stat("/")
    check("stat of / carries the root folder's times, not 1970",
          st.st_mtime == 1234567890 and st.st_atime is not None and st.st_atime > 0, (st.st_mtime, st.st_atime))
    check("stat of / is a folder its owner may enter", stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700)
    entries = {a.filename: a for a in sftp.listdir_attr("/")}
    folder = entries["full folder"]
    check("a folder lists with its search bit, long name and attributes alike",
          folder.longname.startswith("drwx------ ") and stat.S_IMODE(folder.st_mode) == 0o700, folder.longname)
    check("a file lists as before", entries["plain.txt"].longname.startswith("-rw-rw-rw- "))

    # ---- renames ------------------------------------------------------------------------------
    error = error_of(sftp.rename, "/from.txt", "/to.txt")
    check("a plain rename onto an existing name is refused as existing (%s)" % error,
          error is not None and "File already exists" in error, error)
    check("and both files stay", read_file(os.path.join(root, "from.txt")) == b"from" and
          read_file(os.path.join(root, "to.txt")) == b"to")
    sftp.posix_rename("/from.txt", "/to.txt")
    check("posix_rename replaces the existing name", read_file(os.path.join(root, "to.txt")) == b"from" and
          not os.path.exists(os.path.join(root, "from.txt")))

    # ---- SETSTAT: chmod, utime, truncate ---------------------------------------------------------
    path = os.path.join(root, "plain.txt")
    sftp.chmod("/plain.txt", 0o444)
    check("chmod 444 makes the file read-only", os.stat(path).st_mode & 0o222 == 0, oct(os.stat(path).st_mode))
    check("and stat shows it", stat.S_IMODE(sftp.stat("/plain.txt").st_mode) == 0o444)
    sftp.chmod("/plain.txt", 0o600)
    check("chmod 600 makes it writable again", os.stat(path).st_mode & 0o200 != 0)
    sftp.utime("/plain.txt", (1000000000, 1100000000))
    check("utime sets both times", (int(os.stat(path).st_atime), int(os.stat(path).st_mtime)) ==
          (1000000000, 1100000000), (os.stat(path).st_atime, os.stat(path).st_mtime))
    sftp.truncate("/plain.txt", 2)
    check("truncate cuts the file", read_file(path) == b"pl")
    sftp.truncate("/plain.txt", 4)
    check("truncate extends it with zeros", read_file(path) == b"pl\0\0")
    # Attributes the server cannot keep: refused, and nothing else of the request happens.
    before = os.stat(path)
    attr = paramiko.SFTPAttributes()
    attr.st_uid, attr.st_gid = 1234, 1234
    attr.st_size = 1
    error = error_of(sftp._request, paramiko.sftp.CMD_SETSTAT, "/plain.txt", attr)
    after = os.stat(path)
    check("chown is refused as unsupported (%s)" % error, error is not None and "owner" in error, error)
    check("and the size that came with it is not applied", after.st_size == before.st_size == 4)

    # ---- FSTAT and FSETSTAT ----------------------------------------------------------------------
    with sftp.open("/handle.bin", "w") as f:
        f.write(b"0123456789")
        f.flush()
        check("stat of an open file (FSTAT) gives what it holds", f.stat().st_size == 10)
        f.truncate(5)
        f.chmod(0o644)
        f.utime((1200000000, 1300000000))  # last, as clients keep times: a later write would move them
    hpath = os.path.join(root, "handle.bin")
    check("utime through the handle (FSETSTAT) keeps the times", int(os.stat(hpath).st_mtime) == 1300000000,
          os.stat(hpath).st_mtime)
    check("truncate through the handle cuts the file", read_file(hpath) == b"01234")
    with sftp.open("/handle.bin", "r") as f:
        check("an open file read from the start knows its size (prefetch without a size)",
              f.stat().st_size == 5)
        f.prefetch()
        check("a prefetched read of it", f.read() == b"01234")
        error = error_of(f.truncate, 0)
        check("a handle opened for reading cannot cut the file (%s)" % error, error is not None, error)
    check("and the file stays whole", read_file(hpath) == b"01234")

    # ---- removals --------------------------------------------------------------------------------
    error = error_of(sftp.remove, "/empty folder")
    check("remove of a folder is refused as a folder (%s)" % error, error is not None and "directory" in error, error)
    check("and the folder stays", os.path.isdir(os.path.join(root, "empty folder")))
    error = error_of(sftp.rmdir, "/kept.txt")
    check("rmdir of a file is refused as not a folder (%s)" % error,
          error is not None and "Not a directory" in error, error)
    check("and the file stays", read_file(os.path.join(root, "kept.txt")) == b"kept")
    error = error_of(sftp.rmdir, "/full folder")
    check("rmdir of a folder with entries says so (%s)" % error,
          error is not None and "Directory not empty" in error, error)
    check("and nothing in it goes", read_file(os.path.join(root, "full folder", "inside.txt")) == b"inside\n")
    sftp.rmdir("/empty folder")
    check("rmdir of an empty folder", not os.path.exists(os.path.join(root, "empty folder")))
    error = error_of(sftp.mkdir, "/" + "n" * 256)
    check("a folder name too long for the file system is refused as such (%s)" % error,
          error is not None and "File name too long" in error, error)

    # ---- a file another session writes ----------------------------------------------------------------
    t2, other = connect()
    mark = server.mark()
    with other.open("/being written.bin", "w") as f:
        f.write(b"first part ")
        f.flush()
        error = error_of(sftp.remove, "/being written.bin")
        check("a file another session writes cannot be removed (%s)" % error,
              error is not None and "Sharing violation" in error, error)
        error = error_of(sftp.posix_rename, "/to.txt", "/being written.bin")
        check("nor replaced by a rename (%s)" % error, error is not None and "Sharing violation" in error, error)
        f.write(b"second part")
    check("the writer's data is all there", read_file(os.path.join(root, "being written.bin")) ==
          b"first part second part")
    sftp.remove("/being written.bin")
    check("once closed it can be removed", not os.path.exists(os.path.join(root, "being written.bin")))
    new = server.lines()[mark:]
    deletes = [line for line in new if "] Client requests to delete: /being written.bin" in line]
    errors = [line for line in new if line.endswith("] Error: Sharing violation: the file is open with a share "
                                                    "mode that does not allow this")]
    check("the refused delete is logged as a request and an error line", len(deletes) == 2 and len(errors) == 2,
          new[-12:])
    if errors:
        check("... in orange", server.colour_of(errors[0]) == "refusal orange", server.colour_of(errors[0]))
    other.close()
    sftp.close()
finally:
    for t in transports:
        t.close()
    status = server.stop()
    check("the server stops on SIGTERM with status 0 (%s)" % status, status == 0)
    log = server.text()
    check("the server logged no sanitizer report",
          not any(s in log for s in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")))

e2e_server.finish(work)
