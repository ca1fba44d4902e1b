#!/usr/bin/python3
"""A login under attack, against the console program with its default limits:
300 connections that never say a word are held open from 127.0.0.100 (topped
up whenever the server closes some), and 50 paramiko clients from 127.0.0.2 to
127.0.0.51 guess passwords in a loop. Meanwhile a paramiko client from
127.0.0.1 logs in several times with the right password and lists the root.

Checks: every one of those logins succeeds (each within a generous 10 s that
only catches a hang; the times are printed), no guess succeeds, an address
that keeps sending a bad identification (127.0.0.52) is blocked after ten,
guessing addresses are blocked once they can have ten refused guesses each
(how soon depends on how fast the build hashes: a sanitizer build may not get
there within the run), and refusals leave at most one line per address and
minute in the log (plus one for the addresses beyond the report budget).

Usage: limits_attack_e2e.py <path to pellbox>
       limits_attack_e2e.py --guess PORT SECONDS   (the guessers, run as a child)"""
import json
import os
import re
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_server  # noqa: E402
from e2e_server import check, finish  # noqa: E402

paramiko = e2e_server.require_paramiko()

USER = "u"
PASSWORD = "the one right password 42"
IDLE = 300
GUESSERS = 50
LOGINS = 6
HANG_GUARD = 10.0

def connect_from(source, port, timeout=10):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


# ---- the guessers (a process of their own, so their work does not slow the
# legitimate client's interpreter) ------------------------------------------------------
def guess(port, seconds):
    end = time.time() + seconds
    stats = {"guesses": 0, "refused_connections": 0, "successes": 0}
    lock = threading.Lock()

    def one(source):
        n = 0
        while time.time() < end:
            try:
                sock = connect_from(source, port)
                t = paramiko.Transport(sock)
                t.banner_timeout = 10
                t.start_client(timeout=10)
                for _ in range(3):
                    n += 1
                    try:
                        t.auth_password(USER, "guess %s %d" % (source, n))
                        with lock:
                            stats["successes"] += 1
                    except paramiko.AuthenticationException:
                        with lock:
                            stats["guesses"] += 1
                t.close()
            except (paramiko.SSHException, OSError, EOFError):
                with lock:
                    stats["refused_connections"] += 1
                time.sleep(0.2)

    threads = [threading.Thread(target=one, args=("127.0.0.%d" % (2 + i),), daemon=True) for i in range(GUESSERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 60)
    print(json.dumps(stats), flush=True)
    return 0


# ---- the connections that say nothing ---------------------------------------------------
IDLE_SOURCE = "127.0.0.100"


class IdleHolder:
    """Keeps IDLE connections from IDLE_SOURCE open that never send a byte."""

    def __init__(self, port):
        self.port = port
        self.socks = []
        self.opened = 0
        self.closed_by_server = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            # Closed ones are replaced twice a second: a holder, not a flood.
            self.stop.wait(0.5)
            while len(self.socks) < IDLE and not self.stop.is_set():
                try:
                    s = connect_from(IDLE_SOURCE, self.port, timeout=5)
                    s.setblocking(False)
                    self.socks.append(s)
                    self.opened += 1
                except OSError:
                    break
            # What the server sends (its identification) is read and dropped; a
            # closed one is replaced on the next round.
            ready, _, _ = select.select(self.socks, [], [], 0.2) if self.socks else ([], [], [])
            for s in ready:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self.socks.remove(s)
                    s.close()
                    self.closed_by_server += 1

    def close(self):
        self.stop.set()
        self.thread.join(30)
        for s in self.socks:
            s.close()


def legitimate_login(port):
    """(ok, seconds to a completed login, detail)."""
    start = time.monotonic()
    try:
        sock = connect_from("127.0.0.1", port, timeout=HANG_GUARD)
        t = paramiko.Transport(sock)
        t.banner_timeout = HANG_GUARD
        t.auth_timeout = HANG_GUARD
        t.start_client(timeout=HANG_GUARD)
        t.auth_password(USER, PASSWORD)
        took = time.monotonic() - start
        if not t.is_authenticated():
            return False, took, "not authenticated"
        sftp = paramiko.SFTPClient.from_transport(t)
        names = sftp.listdir("/")
        sftp.close()
        t.close()
        return "marker.txt" in names, took, names
    except Exception as e:  # noqa: BLE001 - any failure of the login is the finding
        return False, time.monotonic() - start, repr(e)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--guess":
        return guess(int(sys.argv[2]), float(sys.argv[3]))
    program = sys.argv[1]
    work = tempfile.mkdtemp()
    root = os.path.join(work, "root")
    os.makedirs(root)
    with open(os.path.join(root, "marker.txt"), "w") as f:
        f.write("here\n")

    # Loopback aliases stand for other machines.
    try:
        connect_probe = socket.socket()
        connect_probe.bind(("127.0.0.51", 0))
        connect_probe.close()
        check("the loopback aliases 127.0.0.2 to 127.0.0.51 can be bound", True)
    except OSError as e:
        check("the loopback aliases 127.0.0.2 to 127.0.0.51 can be bound", False, e)
        finish(work)

    server = e2e_server.PellboxServer(program, work, "attack", root, PASSWORD, user=USER)
    guessers = None
    idle = None
    try:
        ok, took, detail = legitimate_login(server.port)
        check("a login before the attack succeeds (%.3f s)" % took, ok, detail)

        idle = IdleHolder(server.port)
        attack_seconds = 75
        guessers = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--guess", str(server.port),
                                     str(attack_seconds)], stdout=subprocess.PIPE, text=True)
        attack_start = time.monotonic()
        time.sleep(6)  # the attack is under way: the idle ones are held, the guessers guess
        check("the idle connections are held (%d open, %d opened so far)" % (len(idle.socks), idle.opened),
              len(idle.socks) >= 200, len(idle.socks))

        times = []
        for i in range(LOGINS):
            ok, took, detail = legitimate_login(server.port)
            times.append(took)
            print("     login %d under attack: %.3f s" % (i + 1, took), flush=True)
            check("login %d under attack succeeds within the hang guard of %d s" % (i + 1, HANG_GUARD),
                  ok and took < HANG_GUARD, detail)
            time.sleep(2)
        print("     logins under attack: median %.3f s, longest %.3f s" % (statistics.median(times), max(times)),
              flush=True)

        # Protocol errors count without a password check: ten of them block the address.
        attempts = 0
        refused = False
        while attempts < 20 and not refused:
            attempts += 1
            s = connect_from("127.0.0.52", server.port)
            try:
                greeting = s.recv(256)
            except OSError:
                greeting = b""
            if not greeting.startswith(b"SSH-2.0-"):
                refused = True
            else:
                s.sendall(b"SSH-1.5-Old\r\n")
                try:
                    while s.recv(4096):
                        pass
                except OSError:
                    pass
            s.close()
            time.sleep(0.2)  # the session's end is counted once it is gone
        check("an address sending bad identifications is refused after %d connections" % (attempts - 1),
              refused and 10 <= attempts - 1 <= 15, attempts)
        check("and its block is logged",
              server.wait_for("# 127.0.0.52 blocked for 30 seconds after repeated failures", seconds=10))
        ok, took, detail = legitimate_login(server.port)
        check("a login after that succeeds (%.3f s)" % took, ok and took < HANG_GUARD, detail)

        # Penalties take hold as the guessers collect refused passwords: once
        # they can have ten each, some guessing address must be blocked.
        server.wait_for(" blocked for ", since=0, count=2,
                        seconds=max(1, attack_seconds - (time.monotonic() - attack_start) - 5))

        rejected = sum("< u login rejected, wrong password" in line for line in server.lines())
        guessers_blocked = sum(bool(re.match(r"^# 127\.0\.0\.([2-9]|[1-4]\d|5[01]) blocked for ", line))
                               for line in server.lines())
        print("     %d refused guesses logged, %d guessing addresses blocked" % (rejected, guessers_blocked))
        check("guessing addresses are blocked once they can have ten refused guesses each",
              rejected < 10 * GUESSERS or guessers_blocked > 0, (rejected, guessers_blocked))
        out, _ = guessers.communicate(timeout=attack_seconds + 120)
        guessers = None
        stats = json.loads(out.strip().splitlines()[-1])
        print("     guessers: %(guesses)d refused guesses, %(refused_connections)d refused connections" % stats)
        check("no guess succeeded", stats["successes"] == 0, stats)
        check("guesses were made and refused", stats["guesses"] > 0, stats)
        print("     idle holder: %d opened, %d closed by the server" % (idle.opened, idle.closed_by_server))
        duration = time.monotonic() - attack_start
        idle.close()
        idle = None
    finally:
        if guessers is not None:
            guessers.kill()
            guessers.wait()
        if idle is not None:
            idle.close()

    lines = server.lines()
    refusal = re.compile(r"^# (Connection from (\S+) refused|\d+ more connections? from (\S+) refused"
                         r"|Idle connection from (\S+) closed|\d+ more idle connections? from (\S+) closed)")
    per_address = {}
    others = 0
    for line in lines:
        m = refusal.match(line)
        if m:
            address = next(g for g in m.groups()[1:] if g)
            per_address[address] = per_address.get(address, 0) + 1
        elif re.match(r"^# \d+ (idle )?connections? from \d+ other address", line):
            others += 1
    minutes = int(duration // 60) + 1
    worst = max(per_address.values()) if per_address else 0
    print("     refusal lines: %d addresses, at most %d lines for one, %d for the others, in %d s" %
          (len(per_address), worst, others, duration))
    check("refusals are logged at most once per address and minute (%d lines at most)" % worst,
          0 < worst <= minutes + 1, per_address)
    check("the addresses beyond the report budget share their lines", others <= 2 * minutes, others)
    colours = {server.colour_of(line) for line in lines if refusal.match(line)}
    check("refusal lines are refusal orange", colours == {"refusal orange"}, colours)
    check("the legitimate address is never blocked",
          not any(line.startswith("# 127.0.0.1 blocked") for line in lines))

    status = server.stop()
    check("the server stops normally (%s)" % status, status == 0)
    finish(work)


if __name__ == "__main__":
    sys.exit(main())
