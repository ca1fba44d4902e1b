#!/usr/bin/python3
"""A thread of a connection fails (std::bad_alloc thrown through the test
build's fault points, armed by the environment of the server's process), with
paramiko against the console program. Twice: in a session thread right after
its login, and in an SFTP subsystem thread handling a request. Each time only
that connection ends, with a log line in orange saying which thread failed and
why; the process goes on, and the next client logs in and lists. A program
built without the fault points fails this test.

Usage: thread_failure_e2e.py <path to pellbox>"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fault_lib import FaultServer, check, finish, login, work_folder  # noqa: E402

program = sys.argv[1]
work = work_folder()
root = os.path.join(work, "root")
os.makedirs(root)
for i in range(3):
    with open(os.path.join(root, "f%d" % i), "w") as f:
        f.write("%d\n" % i)
password = "thread failure pass"

CASES = [
    # (fault point, thread named in the log)
    ("session-after-login", "session"),
    ("sftp-request", "subsystem"),
]


def try_listing(server):
    """Logs in and lists "/": the names, or the exception that ended it."""
    try:
        t, sftp = login(server, password, timeout=15)
        try:
            return sorted(sftp.listdir("/"))
        finally:
            t.close()
    except Exception as e:  # noqa: BLE001 - whatever ended the connection
        return e


for point, thread in CASES:
    print("-- %s" % point)
    server = FaultServer(program, work, point, root, password, env={"PELLBOX_INJECT_FAULT": point})
    try:
        mark = server.mark()
        first = try_listing(server)
        check("the connection whose %s thread fails ends (%r)" % (thread, first), isinstance(first, Exception))
        expected = ("ended: its %s thread failed (out of memory (std::bad_alloc)); the server goes on" % thread)
        found = server.wait_for(expected, since=mark, seconds=20)
        lines = [line for line in server.since(mark) if expected in line]
        check("the log says which thread failed and why", found and len(lines) == 1, server.since(mark)[-6:])
        check("... in orange", bool(lines) and server.colour_of(lines[0]) == "refusal orange")
        check("... and the connection's end follows",
              server.wait_for("closed [0 connections still active]", since=mark, seconds=20),
              server.since(mark)[-4:])
        check("the server goes on", server.alive())
        check("the next client logs in and lists", try_listing(server) == ["f0", "f1", "f2"])
        check("... and another", try_listing(server) == ["f0", "f1", "f2"])
    finally:
        server.stop_and_check("the server after the failed %s thread" % thread)

finish(work)
