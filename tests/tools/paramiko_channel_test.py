#!/usr/bin/python3
"""Logins and channels with paramiko against channel_test_server: a wrong then
the right password on one connection, exec refused and then a subsystem granted
on the same channel, 10 MiB echoed intact in pieces of random sizes, the sixth
wrong password ending the connection with reason 14, and two hostile clients
(one that sends on a channel nobody reads, one that never reads what it asked
for) that leave the server's memory within 16 MiB of its idle value while
another connection keeps working.
Usage: paramiko_channel_test.py <path to channel_test_server>"""
import logging
import os
import random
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

failures = 0


def check(label, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + label + ("" if ok else "  " + str(detail)))
    if not ok:
        failures += 1


# Memory is measured: a sanitizer build must give freed blocks back at once
# instead of keeping them in quarantine.
# ThreadSanitizer keeps shadow memory for every byte the program touches, so a
# ThreadSanitizer run (scripts/test --tsan) gives a wider bound in
# PELLBOX_MEMORY_BOUND_MIB; the AddressSanitizer run checks the real one.
bound_mib = int(os.environ.get("PELLBOX_MEMORY_BOUND_MIB", "16"))
env = dict(os.environ)
env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").lstrip(":")
server = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
events = []
port_line = server.stdout.readline().strip()
assert port_line.startswith("port "), port_line
port = int(port_line.split()[1])


def read_events():
    for line in server.stdout:
        events.append(line.strip())


threading.Thread(target=read_events, daemon=True).start()


def rss_kib():
    with open("/proc/%d/status" % server.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def connect():
    sock = socket.create_connection(("127.0.0.1", port))
    t = paramiko.Transport(sock)
    t.get_security_options().key_types = ("ssh-rsa",)
    t.start_client(timeout=30)
    return t


def wait_for(pred, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return False


# ---- wrong, then right password; exec refused, then a subsystem on the same channel
t = connect()
try:
    t.auth_password("tester", "wrong")
    check("a wrong password is refused", False)
except paramiko.AuthenticationException:
    check("a wrong password is refused", True)
t.auth_password("tester", "secret")
check("the right password logs in on the same connection", t.is_authenticated())
# paramiko closes a channel whose request was refused, so the exec goes out
# without asking for a reply; the server refuses it (its log says so) and the
# channel stays open for the subsystem.
# (The connection ends when its last channel closes, so the one paramiko
# closes is not the only one.)
chan = t.open_session()
refused = t.open_session()
try:
    refused.exec_command("ls")
    check("exec is refused", False)
except paramiko.SSHException:
    check("exec is refused", True)
m = paramiko.Message()
m.add_byte(paramiko.common.cMSG_CHANNEL_REQUEST)
m.add_int(chan.remote_chanid)
m.add_string("exec")
m.add_boolean(False)
m.add_string("ls")
t._send_user_message(m)
check("a second exec is refused as well", wait_for(lambda: events.count("exec ls refused") == 2), events)
chan.invoke_subsystem("echo")
check("then a subsystem is granted on the same channel", True)

# ---- 10 MiB echoed in pieces of random sizes
rng = random.Random(4242)
payload = bytes(rng.getrandbits(8) for _ in range(1 << 16)) * 160  # 10 MiB
received = bytearray()


def reader():
    while len(received) < len(payload):
        data = chan.recv(1 << 20)
        if not data:
            break
        received.extend(data)


rt = threading.Thread(target=reader)
rt.start()
pos = 0
while pos < len(payload):
    n = rng.randint(1, 200000)
    chan.sendall(payload[pos:pos + n])
    pos += n
rt.join(120)
check("10 MiB come back intact (%d bytes)" % len(received), bytes(received) == payload)
chan.close()
t.close()

# ---- the last channel closed: the client gets a moment to leave by itself,
# then the server closes the connection
t = connect()
t.auth_password("tester", "secret")
c = t.open_session()
c.invoke_subsystem("echo")
c.close()
time.sleep(0.5)
check("closing the last channel leaves the client a moment to disconnect itself", t.is_active())
check("after which the server closes the connection", wait_for(lambda: not t.is_active(), 15))
t.close()

# ---- the sixth wrong password ends the connection with reason 14
log_lines = []


class Capture(logging.Handler):
    def emit(self, record):
        log_lines.append(record.getMessage())


logging.getLogger("paramiko").addHandler(Capture())
logging.getLogger("paramiko").setLevel(logging.DEBUG)
t = connect()
refusals = 0
for i in range(6):
    try:
        t.auth_password("tester", "wrong%d" % i)
    except paramiko.AuthenticationException:
        refusals += 1
    except (paramiko.SSHException, EOFError):
        break
wait_for(lambda: not t.is_active(), 10)
check("the connection ends after the sixth refusal", not t.is_active())
check("with reason 14", any("code 14" in l and "Too many authentication failures" in l for l in log_lines),
      log_lines[-5:])
t.close()

# ---- hostile clients cannot grow the server's memory
base = rss_kib()
victim = connect()
victim.auth_password("tester", "secret")
sink = victim.open_session()
sink.invoke_subsystem("sink")
sink.settimeout(0.2)
sent = 0
chunk = b"x" * 65536
start = time.time()
while time.time() - start < 5:
    try:
        sent += sink.send(chunk)
    except socket.timeout:
        pass
check("a channel nobody reads stops the sender at its window (%d KiB accepted)" % (sent // 1024),
      sent <= 3 * 1024 * 1024)

greedy = connect()
greedy.auth_password("tester", "secret")
flood = greedy.open_session()
flood.invoke_subsystem("flood")
time.sleep(3)  # the client reads nothing and never enlarges its window
grown = rss_kib() - base
check("both hostile connections leave the memory within %d MiB of idle (+%d KiB)" % (bound_mib, grown),
      grown < bound_mib * 1024)

other = connect()
other.auth_password("tester", "secret")
echo = other.open_session()
echo.invoke_subsystem("echo")
echo.sendall(b"still here")
got = b""
echo.settimeout(10)
while len(got) < 10:
    got += echo.recv(100)
check("another connection keeps working meanwhile", got == b"still here")
for c in (other, greedy, victim):
    c.close()

server.stdin.close()
server.wait(30)
print("%d failure(s)" % failures)
sys.exit(1 if failures else 0)
