#!/usr/bin/python3
"""Descriptors, against the console program with paramiko and plain sockets.

1. Under prlimit --nofile=1024:4096 the program raises its soft limit to the
   hard one (/proc/<pid>/limits shows 4096 both).
2. One connection opens listings until it is refused: it gets 128 (its budget
   across all its channels, here two) and the next one is answered with a
   failure status saying so. While it holds them, another client logs in and
   lists.
3. More connections hold 128 listings each until the server's descriptors for
   handles are used up (a failure status "Too many open files: ..."); a
   newcomer still logs in and lists (the reserve), and once they are closed
   everything opens again.
4. Under prlimit --nofile=128:128 more connections arrive than descriptors are
   left for: those beyond are closed at once, never left waiting, and the log
   says so; once they go, a client logs in and lists.

Usage: descriptor_budget_e2e.py <path to pellbox>"""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fault_lib import (FaultServer, check, finish, hold_connections, log_lines_with, login,  # noqa: E402
                       open_until_refused, paramiko, what_connections_got, work_folder)
from paramiko.sftp import CMD_HANDLE, CMD_OPENDIR  # noqa: E402

program = sys.argv[1]
prlimit = shutil.which("prlimit")
if not prlimit:
    print("FAIL prlimit is not installed (Debian package util-linux)")
    sys.exit(1)
work = work_folder()
root = os.path.join(work, "root")
os.makedirs(os.path.join(root, "d"))
# Entries in /d keep each listing's folder open after OPENDIR (a folder read to
# its end is closed at once).
for i in range(10):
    open(os.path.join(root, "d", "e%d" % i), "w").close()
for i in range(20):
    with open(os.path.join(root, "f%02d" % i), "w") as f:
        f.write("%d\n" % i)
password = "descriptor budget pass"
BUDGET = 128


def limits_of(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                fields = line.split()
                return int(fields[3]), int(fields[4])
    return None


def open_listings(sftp, most):
    """OPENDIR of /d until refused or `most` are open: the handles and the
    refusal's text (None when none came)."""
    handles = []
    while len(handles) < most:
        try:
            kind, msg = sftp._request(CMD_OPENDIR, "/d")
        except IOError as e:
            return handles, str(e)
        if kind != CMD_HANDLE:
            return handles, "reply %r" % kind
        handles.append(msg.get_binary())
    return handles, None


def lists(server):
    t, sftp = login(server, password)
    try:
        return len(sftp.listdir("/")) == 21
    finally:
        t.close()


def budgets(server):
    print("  (the server holds %d descriptors at the start)" % server.descriptors())
    check("the soft limit of open files is raised to the hard one", limits_of(server.pid) == (4096, 4096),
          limits_of(server.pid))

    # One connection, two SFTP channels: one budget of handles between them.
    t, first = login(server, password)
    second = paramiko.SFTPClient.from_transport(t)
    held_first, refusal = open_listings(first, 100)
    held_second, refusal = open_listings(second, 200)
    check("a connection holds %d handles across its two channels (%d + %d)" %
          (BUDGET, len(held_first), len(held_second)), len(held_first) + len(held_second) == BUDGET)
    check("... and the next one is refused with a failure status that says why",
          refusal == "Too many open handles: a connection may hold 128 at once", refusal)
    try:
        first.open("/f00", "r").close()
        opened = True
    except IOError:
        opened = False
    check("... a file too", not opened)
    check("while it holds them, another client logs in and lists", lists(server))
    first._request(paramiko.sftp.CMD_CLOSE, held_first.pop())
    check("closing one makes room for one", len(open_listings(second, 1)[0]) == 1)

    # Connections with full budgets until the server's descriptors for handles run out.
    mark = server.mark()
    holders, last_refusal = [], None
    for _ in range(40):
        tn, sn = login(server, password)
        got, last_refusal = open_listings(sn, BUDGET)
        holders.append((tn, got))
        if last_refusal is not None:
            break
    print("  (%d more connections hold %d listings; the server holds %d descriptors)" %
          (len(holders), sum(len(h) for _, h in holders), server.descriptors()))
    check("handles are refused once the server's descriptors for them are used up",
          last_refusal == "Too many open files: the server keeps its last descriptors for new logins",
          last_refusal)
    check("... long before the process runs out of them (%d of 4096 open)" % server.descriptors(),
          server.descriptors() < 4096 - 32)
    # A file takes one descriptor: the last holder opens files until they are refused too.
    last = paramiko.SFTPClient.from_transport(holders[-1][0])
    files, file_refusal = open_until_refused(last, ["/f%02d" % i for i in range(20)])
    check("a file beyond them is refused in the same words (after %d more)" % len(files),
          file_refusal == last_refusal, file_refusal)
    server.wait_for("Error: Too many open files: the server keeps", since=mark, seconds=10)
    check("... and the refused open is logged as an error of the session, in orange",
          any(server.colour_of(line) == "refusal orange"
              for line in log_lines_with(server, "Too many open files: the server keeps", mark)),
          server.since(mark)[-3:])
    check("a newcomer still logs in and lists", lists(server))
    for tn, _ in holders:
        tn.close()
    t.close()
    time.sleep(1)
    tn, sn = login(server, password)
    got, refusal = open_listings(sn, BUDGET)
    check("once they are gone, a connection gets its %d listings again" % BUDGET,
          len(got) == BUDGET and refusal is None, (len(got), refusal))
    tn.close()


def connections(server):
    mark = server.mark()
    held = hold_connections(server, 120)
    time.sleep(1)
    greeted, closed, waiting = what_connections_got(held, wait=0.5)
    check("connections beyond the descriptors left are closed at once, not left waiting",
          closed > 0 and waiting == 0, (greeted, closed, waiting))
    lines = log_lines_with(server, "no descriptor left for another connection", mark)
    check("the log says why they were refused", len(lines) >= 1, server.since(mark)[-5:])
    check("... in orange", bool(lines) and server.colour_of(lines[0]) == "refusal orange")
    for s in held:
        s.close()
    time.sleep(1)
    check("once they are gone, a client logs in and lists", lists(server))


server = None
try:
    server = FaultServer(program, work, "budget", root, password,
                         prefix=[prlimit, "--nofile=1024:4096", "--"])
    budgets(server)
    server.stop_and_check()
    server = None
    server = FaultServer(program, work, "few", root, password, prefix=[prlimit, "--nofile=128:128", "--"])
    connections(server)
finally:
    if server:
        server.stop_and_check()

finish(work)
