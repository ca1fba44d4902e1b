#!/usr/bin/python3
"""A client that stops reading but keeps sending requests whose answers pile
up: the server goes on reading them (its answers keep being produced) until
what waits for the client passes the server's output limit, then it ends that
connection; another connection is served meanwhile and afterwards.
The client is paramiko over a socket with a tiny receive buffer whose reads
are held back after the login.
Usage: paramiko_stalled_reader_test.py <path to channel_test_server>"""
import os
import socket
import subprocess
import sys
import threading
import time

try:
    import paramiko
except ImportError:
    print("FAIL paramiko is not installed (Debian package python3-paramiko, which scripts/deps installs)")
    sys.exit(1)

LIMIT = 256 * 1024
failures = 0


def check(label, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + label + ("" if ok else "  " + str(detail)))
    if not ok:
        failures += 1


server = subprocess.Popen([sys.argv[1], "--output-limit", str(LIMIT)], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
port = int(server.stdout.readline().split()[1])
events = []
threading.Thread(target=lambda: [events.append(l.strip()) for l in server.stdout], daemon=True).start()


class HeldSocket:
    """A socket whose reads stop once `hold` is set (paramiko's reader then
    waits while the kernel's small buffers fill up)."""

    def __init__(self, sock):
        self.sock = sock
        self.hold = threading.Event()

    def recv(self, n):
        while self.hold.is_set():
            time.sleep(0.05)
        return self.sock.recv(n)

    def __getattr__(self, name):
        return getattr(self.sock, name)


def login(sock):
    t = paramiko.Transport(sock)
    t.get_security_options().key_types = ("ssh-rsa",)
    t.start_client(timeout=30)
    t.auth_password("tester", "secret")
    return t


raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
raw.connect(("127.0.0.1", port))
held = HeldSocket(raw)
stalled = login(held)
check("the stalling client logs in", stalled.is_authenticated())
held.hold.set()

# Keep-alive requests are always answered (with a failure): their answers pile up.
sent = 0
request = paramiko.Message()
request.add_byte(paramiko.common.cMSG_GLOBAL_REQUEST)
request.add_string("keepalive@openssh.com")
request.add_boolean(True)
deadline = time.time() + 120
broken = False
while time.time() < deadline:
    try:
        raw.settimeout(5)
        stalled._send_user_message(request)
        sent += 1
    except (OSError, EOFError, paramiko.SSHException):
        broken = True
        break
    if sent % 500 == 0 and events.count("closed") >= 1:
        break
time.sleep(1)
check("the server ends the stalled connection once its answers pass the limit (%d requests sent)" % sent,
      broken or events.count("closed") >= 1, events[-3:])
answer_bytes = sent * 36
check("it read well past what the client's buffers could hold before that", answer_bytes > LIMIT,
      "%d requests" % sent)

other = socket.create_connection(("127.0.0.1", port))
t = login(other)
chan = t.open_session()
chan.invoke_subsystem("echo")
chan.sendall(b"ping")
chan.settimeout(10)
check("another connection is served", chan.recv(4) == b"ping")
t.close()
held.hold.clear()
try:
    stalled.close()
except Exception:
    pass
server.stdin.close()
server.wait(30)
print("%d failure(s)" % failures)
sys.exit(1 if failures else 0)
