#!/usr/bin/python3
"""Key re-exchanges that the server starts by itself, with real clients in the
middle of SFTP transfers. channel_test_server re-keys after every MiB in either
direction and every few seconds; paramiko, OpenSSH's sftp, PuTTY's psftp and
curl (libssh2, which never re-keys by itself) each upload and download an
8 MiB file, which must arrive intact, while the server's events show the
re-exchanges of their connection (the other clients' own limits lie far
beyond 16 MiB, so every one of them was the server's). An idle paramiko
connection is re-keyed by time alone and keeps working.
A missing client fails the test.
Usage: server_rekey_clients_test.py <path to channel_test_server>"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e_server  # noqa: E402
from e2e_server import check, finish  # noqa: E402

paramiko = e2e_server.require_paramiko()

for tool, package in (("sftp", "openssh-client"), ("sshpass", "sshpass"), ("psftp", "putty-tools"),
                      ("curl", "curl")):
    if shutil.which(tool) is None:
        print("FAIL %s is missing (Debian package %s, which scripts/deps installs)" % (tool, package))
        sys.exit(1)

MIB = 1 << 20
REKEY_SECONDS = 4
work = tempfile.mkdtemp()
root = os.path.join(work, "root")
local = os.path.join(work, "local")
os.makedirs(root)
os.makedirs(local)
big = os.path.join(local, "big.bin")
with open(big, "wb") as f:
    f.write(os.urandom(8 * MIB))
original = open(big, "rb").read()

server = subprocess.Popen([sys.argv[1], "--root", root, "--rekey-bytes", str(MIB), "--rekey-seconds",
                           str(REKEY_SECONDS)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
port = int(server.stdout.readline().split()[1])
hostkey = server.stdout.readline().split()[1]
events = []
events_lock = threading.Lock()


def read_events():
    for line in server.stdout:
        with events_lock:
            events.append(line.strip())


threading.Thread(target=read_events, daemon=True).start()


def kexinits_since(mark):
    """KEXINITs per connection (address:port) among the events after mark."""
    counts = {}
    with events_lock:
        for line in events[mark:]:
            m = re.match(r"kexinit (\S+)$", line)
            if m:
                counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    return counts


def mark_now():
    with events_lock:
        return len(events)


def wait_for(pred, seconds=120):
    end = time.time() + seconds
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def connect():
    t = paramiko.Transport(socket.create_connection(("127.0.0.1", port)))
    t.start_client(timeout=60)
    t.auth_password("tester", "secret")
    return t


# 16 MiB through one connection, re-keyed after each MiB in either direction.
# Bytes that arrive while an exchange runs (a client goes on sending until it
# reads the server's KEXINIT) count toward none, so somewhat fewer than 16;
# the client's first KEXINIT counts as one more.
least = 1 + 8


def transferred(name, got):
    data = open(got, "rb").read() if os.path.exists(got) else b""
    check("%s: the 8 MiB file came back intact" % name, data == original, "%d bytes" % len(data))
    up = os.path.join(root, name + ".bin")
    check("%s: the upload arrived intact" % name, os.path.exists(up) and open(up, "rb").read() == original)


try:
    # ---- paramiko --------------------------------------------------------------------------
    mark = mark_now()
    t = connect()
    sftp = paramiko.SFTPClient.from_transport(t)
    sftp.put(big, "paramiko.bin")
    sftp.get("paramiko.bin", os.path.join(local, "paramiko.got"))
    me = "127.0.0.1:%d" % t.sock.getsockname()[1]
    sftp.close()
    t.close()
    transferred("paramiko", os.path.join(local, "paramiko.got"))
    count = kexinits_since(mark).get(me, 0)
    check("paramiko: the server re-keyed its connection mid-transfer (%d KEXINITs)" % count, count >= least)

    # ---- paramiko, idle: re-keyed by time alone --------------------------------------------------
    mark = mark_now()
    t = connect()
    sftp = paramiko.SFTPClient.from_transport(t)
    sftp.listdir(".")
    me = "127.0.0.1:%d" % t.sock.getsockname()[1]
    check("an idle connection is re-keyed once its time is up",
          wait_for(lambda: kexinits_since(mark).get(me, 0) >= 2), kexinits_since(mark))
    check("and goes on working afterwards", "paramiko.bin" in sftp.listdir("."))
    sftp.close()
    t.close()

    # ---- OpenSSH sftp ------------------------------------------------------------------------------
    mark = mark_now()
    with open(os.path.join(work, "openssh.batch"), "w") as f:
        f.write("put big.bin openssh.bin\nget openssh.bin openssh.got\n")
    r = subprocess.run(["sshpass", "-p", "secret", "sftp", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
                        "-o", "UserKnownHostsFile=/dev/null", "-o", "GlobalKnownHostsFile=/dev/null",
                        "-o", "BatchMode=no", "-o", "PubkeyAuthentication=no", "-P", str(port),
                        "-b", os.path.join(work, "openssh.batch"), "tester@127.0.0.1"],
                       cwd=local, capture_output=True, text=True, timeout=600)
    check("OpenSSH sftp: the batch ran (%d)" % r.returncode, r.returncode == 0, r.stderr[-2000:])
    transferred("openssh", os.path.join(local, "openssh.got"))
    counts = kexinits_since(mark)
    count = max(counts.values()) if counts else 0
    check("OpenSSH sftp: the server re-keyed its connection mid-transfer (%d KEXINITs)" % count, count >= least)

    # ---- PuTTY psftp -------------------------------------------------------------------------------
    mark = mark_now()
    with open(os.path.join(work, "psftp.batch"), "w") as f:
        f.write("put big.bin psftp.bin\nget psftp.bin psftp.got\n")
    r = subprocess.run(["psftp", "-batch", "-noagent", "-hostkey", hostkey, "-pw", "secret", "-P", str(port),
                        "-b", os.path.join(work, "psftp.batch"), "tester@127.0.0.1"],
                       cwd=local, capture_output=True, text=True, timeout=600)
    check("psftp: the batch ran (%d)" % r.returncode, r.returncode == 0, (r.stdout + r.stderr)[-2000:])
    transferred("psftp", os.path.join(local, "psftp.got"))
    counts = kexinits_since(mark)
    count = max(counts.values()) if counts else 0
    check("psftp: the server re-keyed its connection mid-transfer (%d KEXINITs)" % count, count >= least)

    # ---- curl (libssh2, which never starts a re-exchange itself) ------------------------------
    for label, args, got in (
            ("upload", ["-T", big, "sftp://127.0.0.1:%d/curl.bin" % port], None),
            ("download", ["-o", os.path.join(local, "curl.got"), "sftp://127.0.0.1:%d/curl.bin" % port],
             os.path.join(local, "curl.got"))):
        mark = mark_now()
        r = subprocess.run(["curl", "-sS", "-k", "-u", "tester:secret"] + args, capture_output=True, text=True,
                           timeout=600)
        check("curl: the %s ran (%d)" % (label, r.returncode), r.returncode == 0, r.stderr[-2000:])
        counts = kexinits_since(mark)
        count = max(counts.values()) if counts else 0
        # 8 MiB one way: about one re-exchange per MiB.
        check("curl: the server re-keyed the %s's connection (%d KEXINITs)" % (label, count), count >= 1 + 4)
    transferred("curl", os.path.join(local, "curl.got"))

    with events_lock:
        # 101 to 115: the client said goodbye with SSH_MSG_DISCONNECT.
        errors = [e for e in events if e.startswith("error") and not 101 <= int(e.split()[1]) <= 115]
    check("no connection ended in an error", not errors, errors)
finally:
    server.stdin.close()
    server.wait(timeout=60)
finish(work)
