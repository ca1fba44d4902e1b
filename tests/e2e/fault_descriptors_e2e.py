#!/usr/bin/python3
"""The console program out of file descriptors (run under prlimit with a
limit of 64), with paramiko and plain sockets.

Two parts, run one at a time (the second argument names it):

"files": one SFTP session opens files until the system refuses. What the
client meets: that open is answered with an error status saying "Too many
open files"; once handles are closed, opens work again. What the log shows:
the refused open as an error line of the session, in orange.

"connections": far more connections than descriptors are left are opened and
held. What happens: the server neither ends nor spins (it uses well under
half of one processor meanwhile), the connections it cannot take are closed
rather than left waiting, and the log says so, once per period rather than
once per connection ("... Too many open files"). Once the connections go, a
client logs in and lists again.
Usage: fault_descriptors_e2e.py <path to pellbox> files|connections"""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fault_lib import (FaultServer, check, finish, hold_connections, log_lines_with, login,  # noqa: E402
                       open_until_refused, what_connections_got, work_folder)

program = sys.argv[1]
part = sys.argv[2] if len(sys.argv) > 2 else ""
if part not in ("files", "connections"):
    print(__doc__)
    sys.exit(2)
prlimit = shutil.which("prlimit")
if not prlimit:
    print("FAIL prlimit is not installed (Debian package util-linux)")
    sys.exit(1)
work = work_folder()
root = os.path.join(work, "root")
os.makedirs(root)
for i in range(100):
    with open(os.path.join(root, "f%03d" % i), "wb") as f:
        f.write(b"%d\n" % i)
password = "descriptors e2e pass"
LIMIT = 64


def files(server):
    t, sftp = login(server, password)
    mark = server.mark()
    handles, error = open_until_refused(sftp, ["/f%03d" % i for i in range(100)])
    check("an open beyond the descriptors left is refused (after %d files)" % len(handles),
          error is not None and len(handles) < LIMIT, error)
    check("... with the reason 'Too many open files'", error is not None and "Too many open files" in error, error)
    server.wait_for("Too many open files", since=mark, seconds=10)
    lines = log_lines_with(server, "Too many open files", mark)
    check("the log has the refused open as an error line of the session, in orange",
          len(lines) >= 1 and lines[0].startswith("< [") and server.colour_of(lines[0]) == "refusal orange",
          lines[:2] or server.since(mark)[-5:])
    for h in handles:
        h.close()
    with sftp.open("/f099", "rb") as f:
        check("once the files are closed, opens work again", f.read() == b"99\n")
    t.close()


def connections(server):
    mark = server.mark()
    held = hold_connections(server, 3 * LIMIT)
    time.sleep(1)
    cpu_before, start = server.cpu_seconds(), time.time()
    time.sleep(3)
    cpu = server.cpu_seconds() - cpu_before
    elapsed = time.time() - start
    check("the server is alive with %d connections held" % len(held), server.alive())
    check("the server does not spin while it cannot accept (%.2f s of processor in %.1f s)" % (cpu, elapsed),
          cpu < 0.5 * elapsed)
    greeted, closed, waiting = what_connections_got(held)
    check("connections the server cannot take are closed, not left waiting", waiting == 0, waiting)
    lines = log_lines_with(server, "Too many open files", mark)
    check("the log says the server is out of descriptors", len(lines) >= 1, server.since(mark)[-5:])
    check("... once per period, not once per connection (%d lines)" % len(lines), 1 <= len(lines) <= 10)
    for s in held:
        s.close()
    time.sleep(1)
    t, sftp = login(server, password)
    check("once the connections are gone, a client logs in and lists", len(sftp.listdir("/")) == 100)
    t.close()


server = None
try:
    server = FaultServer(program, work, "descriptors", root, password,
                         prefix=[prlimit, "--nofile=%d:%d" % (LIMIT, LIMIT), "--"])
    print("  (the server holds %d descriptors at the start)" % server.descriptors())
    if part == "files":
        files(server)
    else:
        connections(server)
finally:
    if server:
        server.stop_and_check()

finish(work)
