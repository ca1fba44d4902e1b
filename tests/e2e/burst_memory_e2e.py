#!/usr/bin/python3
"""Memory after a burst, against the console program: its resident memory is
taken after two warm-up logins, then 2,000 connections arrive in ten batches
of 200 open at once (in each batch 150 send their identification and a
KEXINIT, 30 complete a key exchange with paramiko and 20 log in and list the
root), and every batch is closed before the next. Once the server is back to
its threads from before, its resident memory must be within 10 % (plus 2 MiB
of slack for a small base) of the value before the burst.

The key exchanges without a login come from 127.0.1.1 to 127.0.1.30, so that
no address reaches the penalty for connections that leave without logging in.

Usage: burst_memory_e2e.py <path to pellbox>"""
import os
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_server  # noqa: E402
from e2e_server import check, finish, status_field  # noqa: E402

paramiko = e2e_server.require_paramiko()

USER = "u"
PASSWORD = "burst password 17"
BATCHES = 10
RAW, KEX, LOGIN = 150, 30, 20
SLACK_KIB = 2048
RATIO = 1.10


def kexinit_packet():
    lists = ["curve25519-sha256", "rsa-sha2-256", "aes128-ctr", "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256",
             "none", "none", "", ""]
    body = bytes([20]) + os.urandom(16)
    for name_list in lists:
        data = name_list.encode()
        body += struct.pack(">I", len(data)) + data
    body += b"\x00" + struct.pack(">I", 0)
    pad = 8 - (len(body) + 5) % 8
    if pad < 4:
        pad += 8
    return struct.pack(">IB", len(body) + pad + 1, pad) + body + os.urandom(pad)


def raw_client(port, held, errors):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        line = b""
        while not line.endswith(b"\n"):
            chunk = s.recv(1)
            if not chunk:
                raise OSError("closed before the identification")
            line += chunk
        s.sendall(b"SSH-2.0-BurstClient_1.0\r\n" + kexinit_packet())
        held.append(s)
    except OSError as e:
        errors.append(repr(e))


def kex_client(port, source, held, errors):
    try:
        s = socket.socket()
        s.bind((source, 0))
        s.settimeout(30)
        s.connect(("127.0.0.1", port))
        t = paramiko.Transport(s)
        t.banner_timeout = 30
        t.start_client(timeout=30)
        held.append(t)
    except Exception as e:  # noqa: BLE001
        errors.append(repr(e))


def login_client(port, held, errors):
    try:
        t = paramiko.Transport(("127.0.0.1", port))
        t.banner_timeout = 60
        t.auth_timeout = 60
        t.start_client(timeout=60)
        t.auth_password(USER, PASSWORD)
        sftp = paramiko.SFTPClient.from_transport(t)
        if "marker.txt" not in sftp.listdir("/"):
            raise RuntimeError("no marker.txt in the listing")
        held.append((t, sftp))
    except Exception as e:  # noqa: BLE001
        errors.append(repr(e))


def close_all(held):
    for h in held:
        try:
            if isinstance(h, tuple):
                h[1].close()
                h[0].close()
            else:
                h.close()
        except Exception:  # noqa: BLE001
            pass


def wait_threads(pid, threads, seconds=120):
    end = time.time() + seconds
    while time.time() < end:
        if status_field(pid, "Threads") <= threads:
            return True
        time.sleep(0.2)
    return False


def main():
    program = sys.argv[1]
    work = tempfile.mkdtemp()
    root = os.path.join(work, "root")
    os.makedirs(root)
    with open(os.path.join(root, "marker.txt"), "w") as f:
        f.write("here\n")
    server = e2e_server.PellboxServer(program, work, "burst", root, PASSWORD, user=USER)
    try:
        # Warm-up: whatever a first login builds once is there before the measurement.
        for _ in range(2):
            held, errors = [], []
            login_client(server.port, held, errors)
            check("a warm-up login succeeds", not errors, errors)
            close_all(held)
        base_threads = status_field(server.pid, "Threads")
        wait_threads(server.pid, base_threads)
        time.sleep(1)
        before = status_field(server.pid, "VmRSS")
        print("     before the burst: VmRSS %d KiB, %d threads" % (before, base_threads), flush=True)

        peak = before
        all_errors = []
        for batch in range(BATCHES):
            held, errors = [], []
            workers = [threading.Thread(target=raw_client, args=(server.port, held, errors)) for _ in range(RAW)]
            workers += [threading.Thread(target=kex_client,
                                         args=(server.port, "127.0.1.%d" % (1 + i), held, errors))
                        for i in range(KEX)]
            workers += [threading.Thread(target=login_client, args=(server.port, held, errors))
                        for _ in range(LOGIN)]
            for w in workers:
                w.start()
            for w in workers:
                w.join(300)
            peak = max(peak, status_field(server.pid, "VmRSS"))
            close_all(held)
            all_errors += errors
            print("     batch %d: %d connections held at once, %d failed" % (batch + 1, len(held), len(errors)),
                  flush=True)
            wait_threads(server.pid, base_threads)
        check("every connection of the burst was served (%d of %d failed)" % (len(all_errors),
                                                                              BATCHES * (RAW + KEX + LOGIN)),
              not all_errors, all_errors[:5])

        check("the sessions are gone: back to %d threads" % base_threads, wait_threads(server.pid, base_threads),
              status_field(server.pid, "Threads"))
        time.sleep(1)
        after = status_field(server.pid, "VmRSS")
        bound = int(before * RATIO) + SLACK_KIB
        print("     after the burst: VmRSS %d KiB (peak seen %d KiB); bound %d KiB" % (after, peak, bound),
              flush=True)
        check("resident memory returns within 10 %% + 2 MiB of its value before the burst (%d -> %d KiB)" %
              (before, after), after <= bound, "%d > %d" % (after, bound))
        check("no address was blocked", not any(" blocked for " in line for line in server.lines()))
    finally:
        status = server.stop()
    check("the server stops normally (%s)" % status, status == 0)
    finish(work)


if __name__ == "__main__":
    sys.exit(main())
