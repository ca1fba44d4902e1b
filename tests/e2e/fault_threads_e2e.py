#!/usr/bin/python3
"""The console program out of threads, with paramiko and plain sockets. Once
the server listens, it is moved into a control group of its own whose limit
on tasks (pids.max) leaves room for the threads it has, one connection with
its SFTP session, and the session thread of one more connection. (A limit on
processes, RLIMIT_NPROC, would not bind a server running as root.)

What happens: the first client logs in and works. The second logs in, but its
SFTP session gets no thread: the client is told (the subsystem is refused or
its channel closed) rather than left waiting, and the log says why. Further
connections get no thread at all: each is closed at once (the client sees the
end of the connection, not a wait) and the log says so. The server neither
ends nor stops listening: once the first client leaves, a new client logs in
and lists. The program stops with status 0.
Usage: fault_threads_e2e.py <path to pellbox>"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fault_lib import FaultServer, check, finish, login, work_folder  # noqa: E402

PIDS = "/sys/fs/cgroup/pids"  # the task controller (cgroup version 1)
if not os.path.isdir(PIDS):
    PIDS = "/sys/fs/cgroup"  # the unified hierarchy (cgroup version 2)

program = sys.argv[1]
work = work_folder()
root = os.path.join(work, "root")
os.makedirs(root)
with open(os.path.join(root, "file.txt"), "wb") as f:
    f.write(b"threads\n")
password = "threads e2e pass"
group = os.path.join(PIDS, "pellbox-fault-%d" % os.getpid())
server = None
try:
    try:
        os.mkdir(group)
    except OSError as e:
        check("a control group with a task limit can be made in %s (%s)" % (PIDS, e), False)
        finish(work)
    server = FaultServer(program, work, "threads", root, password)
    base = server.threads()
    limit = base + 3  # first connection and its SFTP session, the second connection's session thread
    with open(os.path.join(group, "pids.max"), "w") as f:
        f.write(str(limit))
    with open(os.path.join(group, "cgroup.procs"), "w") as f:
        f.write(str(server.pid))
    with open(os.path.join(group, "pids.current")) as f:
        check("the server runs with a limit of %d tasks (%s now)" % (limit, f.read().strip()), True)

    t1, s1 = login(server, password)
    check("the first client logs in and lists", s1.listdir("/") == ["file.txt"])

    # ---- a session thread, but no thread for SFTP ------------------------------------------------
    mark = server.mark()
    t2 = None
    outcome = None
    try:
        t2, s2 = login(server, password, timeout=10)
        outcome = "sftp works: %s" % s2.listdir("/")
    except Exception as e:  # noqa: BLE001 - any client-side end is what is looked at
        outcome = "%s: %s" % (type(e).__name__, e)
    check("the second client's SFTP session gets no thread and is told (%s)" % outcome,
          outcome is not None and not outcome.startswith("sftp works") and "timed out" not in outcome, outcome)
    check("the log says the SFTP session could not start", server.wait_for("thread", since=mark, seconds=5),
          server.since(mark)[-6:])
    if t2:
        t2.close()
    time.sleep(0.5)

    # ---- no thread for the connection itself -----------------------------------------------------------
    mark = server.mark()
    ends = []
    for i in range(3):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        s.settimeout(10)
        try:
            data = s.recv(256)
            ends.append("closed" if data == b"" else "greeted" if data.startswith(b"SSH-") else repr(data))
        except socket.timeout:
            ends.append("left waiting")
        except OSError as e:
            ends.append("closed (%s)" % e.strerror)
        s.close()
    print("  (extra connections: %s)" % ", ".join(ends))
    check("connections that get no thread are closed at once", all(e.startswith("closed") for e in ends), ends)
    check("the log says they got no thread", server.wait_for("thread", since=mark, seconds=5),
          server.since(mark)[-6:])
    check("the server is alive", server.alive())

    # ---- threads free again ----------------------------------------------------------------------------
    t1.close()
    server.wait_for("# Connection from 127.0.0.1 closed", count=1, since=mark)
    time.sleep(1)
    t3, s3 = login(server, password)
    check("once the first client has left, a new client logs in and lists", s3.listdir("/") == ["file.txt"])
    t3.close()
    time.sleep(0.5)
finally:
    if server:
        server.stop_and_check()
    if os.path.isdir(group):
        os.rmdir(group)

finish(work)
