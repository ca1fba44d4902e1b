#!/usr/bin/python3
"""The root folder goes away while sessions run, with paramiko against the
console program. Three ways: renamed away (and back), removed with its
contents (and made again), replaced by a plain file (and by a folder again).

What the client meets meanwhile: listing, reading, writing and asking for
attributes below the root are answered with an error status that says what
is wrong ("No such file", "Not a directory", ...); the session stays, and a
new session still logs in, opens SFTP and meets the same errors. Once the
root is back, both sessions list and read again. What the log shows: each
failed request as an error line of its session, in orange. The server never
ends and reports no sanitizer error.
Usage: fault_root_gone_e2e.py <path to pellbox>"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fault_lib import FaultServer, check, finish, login, refusal, work_folder  # noqa: E402

program = sys.argv[1]
work = work_folder()
root = os.path.join(work, "root")
password = "root gone e2e pass"


def fill():
    os.makedirs(os.path.join(root, "sub"), exist_ok=True)
    with open(os.path.join(root, "hello.txt"), "wb") as f:
        f.write(b"hello\n")


def read(sftp, path):
    with sftp.open(path, "rb") as f:
        return f.read()


def write(sftp, path, data):
    with sftp.open(path, "wb") as f:
        f.write(data)


fill()
server = None
try:
    server = FaultServer(program, work, "rootgone", root, password)
    t1, s1 = login(server, password)
    check("before: the session lists the root", sorted(s1.listdir("/")) == ["hello.txt", "sub"])

    ways = [
        ("renamed away", lambda: os.rename(root, root + ".away"), lambda: os.rename(root + ".away", root)),
        ("removed", lambda: shutil.rmtree(root), fill),
        ("replaced by a file", lambda: (shutil.rmtree(root), open(root, "wb").close()),
         lambda: (os.remove(root), fill())),
    ]
    for label, take, give in ways:
        take()
        mark = server.mark()
        errors = {
            "listing /": refusal(s1.listdir, "/"),
            "listing /sub": refusal(s1.listdir, "/sub"),
            "reading a file": refusal(read, s1, "/hello.txt"),
            "writing a file": refusal(write, s1, "/new.txt", b"x"),
            "asking for attributes": refusal(s1.stat, "/hello.txt"),
            "making a folder": refusal(s1.mkdir, "/made"),
        }
        for what, error in errors.items():
            check("root %s: %s is refused with a clear status (%s)" % (label, what, error),
                  error is not None and len(error) > 3, error)
        check("root %s: the session is still there" % label, t1.is_active() and s1.get_channel().active)
        t2, s2 = login(server, password)
        check("root %s: a new session logs in and opens SFTP" % label, t2.is_authenticated())
        error = refusal(s2.listdir, "/")
        check("root %s: the new session meets the error too (%s)" % (label, error), error is not None, error)
        lines = [line for line in server.since(mark) if line.startswith("< [") and "Error" in line]
        check("root %s: the log has the failures as error lines of the sessions" % label, len(lines) >= 3,
              server.since(mark)[-10:])
        if lines:
            check("root %s: ... in orange" % label, server.colour_of(lines[0]) == "refusal orange",
                  server.colour_of(lines[0]))
        give()
        check("root %s and back: the first session lists it again" % label,
              sorted(s1.listdir("/")) == ["hello.txt", "sub"])
        check("root %s and back: the new session reads again" % label, read(s2, "/hello.txt") == b"hello\n")
        write(s2, "/new.txt", b"written again\n")
        check("root %s and back: writing works again" % label,
              open(os.path.join(root, "new.txt"), "rb").read() == b"written again\n")
        s1.remove("/new.txt")
        t2.close()
    check("the server is still running", server.alive())
    t1.close()
finally:
    if server:
        server.stop_and_check()

finish(work)
