#!/usr/bin/python3
"""Soak run of the console server: a fresh server on a free loopback port over
a scratch root on tmpfs, loaded for a given time by legitimate SFTP clients
and by hostile ones at once, then drained and checked.

Legitimate workers (paramiko, from 127.0.0.1) log in, upload, download, list,
rename and delete files of random sizes in folders of their own, with random
algorithms, and now and then cut their connection in the middle of a transfer.
Each keeps the seed, size and SHA-256 of every file it completed and checks
every download (whole files and random ranges) and every listing against them.
Connections a worker gives up before its login (cut at a random byte of the
handshake, or during the password check) come from 127.0.1.x, and the worker
that fails logins on purpose comes from 127.0.2.x, so that the penalty the
server places on the address of failing clients never touches 127.0.0.1.
Hostile clients come from addresses of their own (127.0.10.x and up): slow
senders, garbage, oversized packet lengths, unfinished handshakes and clients
that starve their SFTP channel of window or never read their socket.

After the first minute (or a tenth of the run, whichever is shorter) the
server's thread count, descriptor count and resident memory are recorded. At
the end the load stops, connections drain, and the run checks: every download
matched, every file the workers believe in is listed with its content, a
fresh client logs in and lists "/" at once, the resource figures are back
within 10 % of the warm-up ones (threads and descriptors also back at the idle
server's), the heap in use is back at the idle server's (read through gdb),
the last log line counts no connection still active, and the server stops on
SIGTERM with status 0. It prints a table of figures and exits 1 when a check
fails (2 for a usage error).

Usage: soak.py --program PATH [--minutes N | --seconds N] [--workers N]
               [--seed N] [--tmp DIR] [--keep]
"""
import argparse
import collections
import errno
import hashlib
import io
import json
import logging
import multiprocessing
import os
import random
import select
import shutil
import signal
import socket
import stat as statmod
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import warnings

warnings.filterwarnings("ignore")

try:
    import paramiko
except ImportError:  # the driver reports it; workers never get this far
    paramiko = None

USER = "soak"
MIB = 1 << 20

# Source addresses (all of 127.0.0.0/8 is the loopback interface on Linux).
# Only the legitimate workers' sessions come from 127.0.0.1. The rest come from
# pools of addresses of their own: the server refuses an address for a while
# after repeated offences, and a pool keeps part of each kind's clients
# reaching the code behind that gate while the rest meet the gate itself.
LEGIT_ADDRESS = "127.0.0.1"
POOL_SIZE = 8
ABORT_POOL = ["127.0.1.%d" % i for i in range(1, POOL_SIZE + 1)]      # connections given up before the login
BADLOGIN_POOL = ["127.0.2.%d" % i for i in range(1, POOL_SIZE + 1)]   # wrong passwords on purpose
HOSTILE_KINDS = [
    # kind, concurrent clients, description
    ("slow-ident", 2, "identification line and KEXINIT one byte per second"),
    ("slow-packet", 2, "identification at once, then a KEXINIT one byte per second"),
    ("garbage", 1, "random bytes after the server's identification or after its own"),
    ("oversized", 1, "packet lengths far above the limit, in clear or after the key exchange"),
    ("silent", 2, "connects and sends nothing"),
    ("kexinit-stop", 2, "identification and KEXINIT, then nothing"),
    ("starve-window", 1, "SFTP READs flood, the channel window never enlarged"),
    ("starve-socket", 1, "SFTP READs flood, the socket never read"),
]
HOSTILE_POOL = {kind: ["127.0.%d.%d" % (10 + k, i) for i in range(1, POOL_SIZE + 1)]
                for k, (kind, _, _) in enumerate(HOSTILE_KINDS)}

# The server ends a connection without a login after this long; a hostile
# client still connected this much later than that counts as a fault.
LOGIN_DEADLINE = 120.0
LOGIN_DEADLINE_MARGIN = 20.0
# Every legitimate operation (one SFTP request, a handshake, a login) has this
# long; a legitimate client that waits longer reports a fault.
OP_TIMEOUT = 60.0

CIPHERS = ["aes128-ctr", "aes128-ctr", "aes256-ctr", "aes192-ctr", "aes128-cbc", "aes256-cbc", "3des-cbc"]
MACS = ["hmac-sha2-256", "hmac-sha2-512", "hmac-sha1", "hmac-md5", "hmac-sha1-96"]
KEXES = ["curve25519-sha256@libssh.org", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
         "ecdh-sha2-nistp521", "diffie-hellman-group16-sha512", "diffie-hellman-group-exchange-sha256",
         "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1",
         "diffie-hellman-group1-sha1"]
HOST_KEY_TYPES = ["rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"]

# A few names that are not plain ASCII words.
NAME_SUFFIXES = ["bin", "with space.txt", "Grüße.dat", "日本語.bin", "a,b;c=d.x", "-dash", "UPPER.TXT"]


# ---- small helpers ------------------------------------------------------------------------

def content(seed, size):
    """The bytes of a worker's file: a function of its seed, so any range can be made again."""
    return random.Random(seed).randbytes(size)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def connect_from(address, port, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((address, 0))
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
    except BaseException:
        s.close()
        raise
    return s


def abort_socket(sock, reset):
    """Ends a connection at once: a reset, or a FIN in both directions. Any thread
    reading the socket wakes up with end of file."""
    try:
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.shutdown(socket.SHUT_RD)
        else:
            sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def tcp_state(sock):
    """The kernel's TCP state of a socket (1 established, 7 closed, 8 close-wait: the peer closed)."""
    try:
        return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
    except OSError:
        return 7


def ssh_packet(payload):
    """An unencrypted binary packet (before any key exchange)."""
    pad = 8 - (len(payload) + 5) % 8
    if pad < 4:
        pad += 8
    return struct.pack(">IB", len(payload) + pad + 1, pad) + payload + os.urandom(pad)


def name_list(text):
    data = text.encode()
    return struct.pack(">I", len(data)) + data


def kexinit_payload():
    lists = ["curve25519-sha256,diffie-hellman-group14-sha256", "rsa-sha2-512,ssh-rsa", "aes128-ctr", "aes128-ctr",
             "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", ""]
    return bytes([20]) + os.urandom(16) + b"".join(name_list(x) for x in lists) + b"\x00" + struct.pack(">I", 0)


def sftp_packet(kind, body):
    return struct.pack(">IB", len(body) + 1, kind) + body


def sftp_string(data):
    return struct.pack(">I", len(data)) + data


class Tally:
    """Counters, and errors split into expected and unexpected ones."""

    def __init__(self):
        self.count = collections.Counter()
        self.expected = collections.Counter()
        self.unexpected = collections.Counter()
        self.details = []   # the first unexpected errors with their context

    def inc(self, key, n=1):
        self.count[key] += n

    def ok_error(self, kind):
        self.expected[kind] += 1

    def bad_error(self, kind, detail):
        self.unexpected[kind] += 1
        if len(self.details) < 20:
            self.details.append("%s: %s" % (kind, detail))

    def to_json(self):
        return {"count": dict(self.count), "expected": dict(self.expected), "unexpected": dict(self.unexpected),
                "details": self.details}


class Role:
    """What every client process shares: its settings, a stop flag, a status file
    (what it is doing now, for a look when it hangs) and a trouble file (which
    asks the driver to record the server's thread stacks)."""

    def __init__(self, cfg, name, stop):
        self.cfg = cfg
        self.name = name
        self.stop = stop
        self.tally = Tally()
        self.rng = random.Random("%s/%s" % (cfg["seed"], name))
        self._status_path = os.path.join(cfg["work"], "status", name)
        self._troubled = False

    def status(self, text):
        with open(self._status_path, "w") as f:
            f.write("%.1f %s\n" % (time.time(), text))

    def trouble(self, kind, detail):
        self.tally.bad_error(kind, detail)
        if not self._troubled:
            self._troubled = True
            with open(os.path.join(self.cfg["work"], "trouble", self.name), "w") as f:
                f.write("%.1f %s: %s\n" % (time.time(), kind, detail))

    def ready(self, go):
        """Reports this process ready and waits for the start of the load."""
        self.status("ready")
        go.wait()

    def write_result(self, extra=None):
        out = {"name": self.name, "tally": self.tally.to_json()}
        out.update(extra or {})
        path = os.path.join(self.cfg["work"], "results", self.name + ".json")
        with open(path + ".tmp", "w") as f:
            json.dump(out, f)
        os.replace(path + ".tmp", path)


def quiet_paramiko():
    # Cut connections are this run's daily bread; paramiko would log each.
    logging.getLogger("paramiko").addHandler(logging.NullHandler())
    logging.getLogger("paramiko").propagate = False


def die_with_parent(sig):
    """Asks the kernel to send `sig` to this process when its parent ends, so
    nothing of a run outlives the driver."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, int(sig), 0, 0, 0)   # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def child_setup():
    """Start of every client process: Ctrl+C is the driver's business (it stops
    the load and still checks the server), and the process ends with the driver."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    die_with_parent(signal.SIGKILL)
    quiet_paramiko()


class CuttingSocket:
    """A socket that ends the connection once `limit` bytes have gone out: the
    client stops at a random byte of its handshake or login."""

    def __init__(self, sock, limit, reset):
        self._sock, self._limit, self._reset = sock, limit, reset
        self.sent = 0
        self.cut = False

    def send(self, data):
        if self.cut:
            raise OSError(errno.EPIPE, "cut by the soak client")
        room = self._limit - self.sent
        if len(data) >= room:
            if room > 0:
                self._sock.sendall(data[:room])
                self.sent += room
            self.cut = True
            abort_socket(self._sock, self._reset)
            raise OSError(errno.EPIPE, "cut by the soak client")
        n = self._sock.send(data)
        self.sent += n
        return n

    def recv(self, n):
        return self._sock.recv(n)

    def __getattr__(self, name):
        return getattr(self._sock, name)


class FreezingSocket:
    """A socket whose reads stop (look like timeouts) once frozen, so that the
    client's transport never takes another byte from the server."""

    def __init__(self, sock):
        self._sock = sock
        self.frozen = False

    def recv(self, n):
        if self.frozen:
            time.sleep(0.1)
            raise socket.timeout()
        return self._sock.recv(n)

    def send(self, data):
        return self._sock.send(data)

    def __getattr__(self, name):
        return getattr(self._sock, name)


def open_transport(role, address, sock_wrapper=None, window=None, algorithms=True):
    """A paramiko transport from `address` after its key exchange (random
    algorithms unless told otherwise); checks the server's host key."""
    sock = connect_from(address, role.cfg["port"], OP_TIMEOUT)
    wrapped = sock_wrapper(sock) if sock_wrapper else sock
    kwargs = {"default_window_size": window} if window else {}
    t = paramiko.Transport(wrapped, **kwargs)
    t.banner_timeout = t.handshake_timeout = t.auth_timeout = OP_TIMEOUT
    if algorithms:
        rng = role.rng
        opts = t.get_security_options()
        opts.ciphers = (rng.choice(CIPHERS),)
        opts.digests = (rng.choice(MACS),)
        opts.kex = (rng.choice(KEXES),)
        opts.key_types = (rng.choice(HOST_KEY_TYPES),)
        if rng.random() < 0.1:
            t.use_compression(True)
    try:
        t.start_client(timeout=OP_TIMEOUT)
        key = t.get_remote_server_key()
        if key.asbytes().hex() != role.cfg["host_key"]:
            raise paramiko.SSHException("the server showed another host key")
    except BaseException:
        t.close()
        sock.close()
        raise
    return t, sock, wrapped


def open_sftp(t):
    chan = t.open_session(timeout=OP_TIMEOUT)
    chan.settimeout(OP_TIMEOUT)
    chan.invoke_subsystem("sftp")
    return paramiko.SFTPClient(chan)


def describe(e):
    return "%s: %s" % (type(e).__name__, e)


def is_refusal(e):
    """The server closed the connection before its identification line: the
    address is refused for now."""
    if isinstance(e, (ConnectionResetError, ConnectionAbortedError, BrokenPipeError, EOFError, RefusedAtOnce)):
        return True
    return paramiko is not None and isinstance(e, paramiko.SSHException) and "protocol banner" in str(e)


class RefusedAtOnce(Exception):
    pass


# ---- the legitimate worker --------------------------------------------------------------

class Aborted(Exception):
    """The worker cut its own connection."""


class LegitWorker(Role):
    """Logs in from 127.0.0.1 and works on the files of its own folder."""

    MAX_FILES = 14
    MAX_BYTES = 48 * MIB

    def __init__(self, cfg, name, stop):
        super().__init__(cfg, name, stop)
        self.folder = "/" + name
        self.files = {}        # name -> [seed, size, sha256]
        self.doomed = set()    # names whose content nobody knows (an upload we cut off)
        self.serial = 0
        self.t = None
        self.sock = None
        self.sftp = None
        self.was_cut = False
        self._doing = ""

    # -- names and sizes
    def new_name(self, prefix="f"):
        self.serial += 1
        suffix = self.rng.choice(NAME_SUFFIXES) if self.rng.random() < 0.3 else "bin"
        return "%s%06d %s" % (prefix, self.serial, suffix) if " " in suffix else "%s%06d.%s" % (prefix, self.serial, suffix)

    def pick_size(self):
        r = self.rng.random()
        if r < 0.05:
            return 0
        if r < 0.25:
            return self.rng.randint(1, 1024)
        if r < 0.50:
            return self.rng.randint(1025, 128 * 1024)
        if r < 0.90:
            return self.rng.randint(128 * 1024, 4 * MIB)
        return self.rng.randint(4 * MIB, 20 * MIB)

    def path(self, name):
        return self.folder + "/" + name

    # -- the loop
    def run(self):
        while not self.stop.is_set():
            if self.rng.random() < 0.06:
                self.prelogin_abort()
            else:
                self.session()

    def cut(self):
        """Cuts the current connection (reset or FIN). Whatever fails after
        this in the session (closing the file included) is our own doing."""
        self.was_cut = True
        self.tally.inc("transfers cut")
        abort_socket(self.sock, self.rng.random() < 0.5)
        raise Aborted()

    def session(self):
        self.status("connecting")
        self.tally.inc("connections")
        try:
            self.t, self.sock, _ = open_transport(self, LEGIT_ADDRESS)
        except Exception as e:
            self.trouble("handshake failed", describe(e))
            time.sleep(1)
            return
        t = self.t
        self.was_cut = False
        try:
            self.status("login")
            try:
                t.auth_password(USER, self.cfg["password"])
            except Exception as e:
                self.trouble("login failed", describe(e))
                return
            self.tally.inc("logins ok")
            self.status("opening sftp")
            sftp = self.sftp = open_sftp(t)
            self.tally.inc("sftp sessions")
            self.prepare(sftp)
            for _ in range(self.rng.randint(3, 25)):
                if self.stop.is_set():
                    break
                self.one_op(sftp)
            if self.rng.random() < 0.1:
                # Gone without a goodbye, but after every answer came.
                self.tally.inc("sessions dropped")
                abort_socket(self.sock, True)
            else:
                sftp.close()
        except Exception as e:
            if self.was_cut:
                self.tally.ok_error("own cut mid-transfer")
                return
            self.trouble("session failed", "%s during %s\n%s" % (describe(e), self._doing, traceback.format_exc(limit=6)))
        finally:
            t.close()
            self.sock.close()

    def prepare(self, sftp):
        self._doing = "preparing folder"
        try:
            sftp.stat(self.folder)
        except FileNotFoundError:
            sftp.mkdir(self.folder)
        for name in sorted(self.doomed):
            self._doing = "removing cut upload " + name
            try:
                sftp.remove(self.path(name))
            except FileNotFoundError:
                pass
            self.doomed.discard(name)
            self.tally.inc("cut uploads removed")

    def one_op(self, sftp):
        nfiles = len(self.files)
        total = sum(v[1] for v in self.files.values())
        ops = [("upload", 30 if nfiles < self.MAX_FILES and total < self.MAX_BYTES else 0),
               ("download", 25 if nfiles else 0), ("list", 10), ("rename", 8 if nfiles else 0),
               ("delete", (8 if nfiles < self.MAX_FILES else 40) if nfiles else 0), ("stat", 5 if nfiles else 0),
               ("folder", 3), ("rekey", 2), ("list root", 3)]
        op = self.rng.choices([o for o, _ in ops], [w for _, w in ops])[0]
        self._doing = op
        getattr(self, "op_" + op.replace(" ", "_"))(sftp)
        self.tally.inc("op " + op)

    # -- operations
    def op_upload(self, sftp):
        size = self.pick_size()
        seed = self.rng.getrandbits(64)
        data = content(seed, size)
        name = self.new_name()
        path = self.path(name)
        cut_at = self.rng.randint(0, size) if self.rng.random() < 0.04 else None
        mode = "chunks" if cut_at is not None else self.rng.choice(["putfo", "chunks", "two parts"])
        self.status("upload %s (%d bytes, %s%s)" % (path, size, mode, ", cut" if cut_at is not None else ""))
        self._doing = "upload of %s (%d bytes, %s)" % (path, size, mode)
        self.doomed.add(name)
        if mode == "putfo":
            sftp.putfo(io.BytesIO(data), path, file_size=size, confirm=True)
            self.tally.inc("bytes up", size)
        elif mode == "chunks":
            with sftp.open(path, "wb") as f:
                f.set_pipelined(self.rng.random() < 0.7)
                pos = 0
                while pos < size or (cut_at is not None and pos == size):
                    if cut_at is not None and pos >= cut_at:
                        self.tally.inc("bytes up", pos)
                        self.cut()
                    n = self.rng.randint(1, 100000)
                    f.write(data[pos:pos + n])
                    pos += n
                self.tally.inc("bytes up", size)
        else:
            split = self.rng.randint(0, size)
            with sftp.open(path, "wb") as f:
                f.write(data[:split])
            with sftp.open(path, "r+b") as f:
                f.seek(split)
                f.write(data[split:])
            self.tally.inc("bytes up", size)
        st = sftp.stat(path)
        if st.st_size != size:
            self.trouble("wrong size after upload", "%s: %d, wrote %d" % (path, st.st_size, size))
            return
        self.doomed.discard(name)
        self.files[name] = [seed, size, sha256(data)]
        self.tally.inc("files uploaded")

    def op_download(self, sftp):
        name = self.rng.choice(sorted(self.files))
        seed, size, digest = self.files[name]
        path = self.path(name)
        cut = self.rng.random() < 0.04
        mode = "chunks" if cut else self.rng.choice(["getfo", "chunks", "ranges"])
        self.status("download %s (%d bytes, %s%s)" % (path, size, mode, ", cut" if cut else ""))
        self._doing = "download of %s (%d bytes, %s)" % (path, size, mode)
        if mode == "getfo":
            buf = io.BytesIO()
            sftp.getfo(path, buf)
            got = buf.getvalue()
            self.tally.inc("bytes down", len(got))
            self.verify(path, got, size, digest)
        elif mode == "chunks":
            cut_at = self.rng.randint(0, size) if cut else None
            parts = []
            pos = 0
            with sftp.open(path, "rb") as f:
                while True:
                    if cut_at is not None and pos >= cut_at:
                        self.tally.inc("bytes down", pos)
                        self.cut()
                    chunk = f.read(self.rng.randint(1, 100000))
                    if not chunk:
                        break
                    parts.append(chunk)
                    pos += len(chunk)
            got = b"".join(parts)
            self.tally.inc("bytes down", len(got))
            self.verify(path, got, size, digest)
        else:
            data = content(seed, size)
            with sftp.open(path, "rb") as f:
                for _ in range(self.rng.randint(1, 8)):
                    off = self.rng.randint(0, size)
                    n = self.rng.randint(0, 200000)
                    f.seek(off)
                    got = f.read(n)
                    self.tally.inc("bytes down", len(got))
                    if got != data[off:off + n]:
                        self.trouble("content mismatch", "%s: %d bytes at %d differ (got %d)" % (path, n, off, len(got)))
                        return
            self.tally.inc("ranges verified")

    def verify(self, path, got, size, digest):
        if len(got) != size or sha256(got) != digest:
            self.trouble("content mismatch", "%s: %d bytes, sha256 %s; expected %d bytes, %s"
                         % (path, len(got), sha256(got)[:16], size, digest[:16]))
        else:
            self.tally.inc("downloads verified")

    def op_list(self, sftp):
        self.status("list " + self.folder)
        entries = {e.filename: e for e in sftp.listdir_attr(self.folder)}
        for name, (_, size, _) in self.files.items():
            if name not in entries:
                self.trouble("file missing from listing", self.path(name))
            elif entries[name].st_size != size:
                self.trouble("wrong size in listing", "%s: %d, expected %d" % (name, entries[name].st_size, size))
        extra = set(entries) - set(self.files) - self.doomed
        if extra:
            self.trouble("unknown names in listing", ", ".join(sorted(extra)[:5]))
        self.tally.inc("listings checked")

    def op_list_root(self, sftp):
        self.status("list /")
        if self.name not in sftp.listdir("/"):
            self.trouble("own folder missing from /", self.name)

    def op_rename(self, sftp):
        old = self.rng.choice(sorted(self.files))
        new = self.new_name("r")
        self.status("rename %s -> %s" % (old, new))
        sftp.rename(self.path(old), self.path(new))
        self.files[new] = self.files.pop(old)
        if sftp.stat(self.path(new)).st_size != self.files[new][1]:
            self.trouble("wrong size after rename", new)
        self.expect_gone(self.path(old), "rename")

    def op_delete(self, sftp):
        name = self.rng.choice(sorted(self.files))
        self.status("delete " + name)
        sftp.remove(self.path(name))
        del self.files[name]
        self.expect_gone(self.path(name), "delete")

    def op_stat(self, sftp):
        name = self.rng.choice(sorted(self.files))
        self.status("stat " + name)
        st = sftp.stat(self.path(name))
        if st.st_size != self.files[name][1] or not statmod.S_ISREG(st.st_mode):
            self.trouble("wrong stat", "%s: size %d mode %o" % (name, st.st_size, st.st_mode))

    def op_folder(self, sftp):
        d = self.path(self.new_name("d").rsplit(".", 1)[0])
        self.status("folder " + d)
        sftp.mkdir(d)
        if not statmod.S_ISDIR(sftp.stat(d).st_mode):
            self.trouble("new folder is no folder", d)
        data = os.urandom(self.rng.randint(0, 5000))
        with sftp.open(d + "/inner", "wb") as f:
            f.write(data)
        if sftp.listdir(d) != ["inner"]:
            self.trouble("wrong folder listing", d)
        with sftp.open(d + "/inner", "rb") as f:
            if f.read() != data:
                self.trouble("content mismatch", d + "/inner")
        sftp.remove(d + "/inner")
        sftp.rmdir(d)
        self.expect_gone(d, "rmdir")

    def op_rekey(self, sftp):
        self.status("rekey")
        self.t.renegotiate_keys()
        sftp.listdir(self.folder)

    def expect_gone(self, path, what):
        try:
            self.sftp.stat(path)
        except FileNotFoundError:
            return
        self.trouble("name still there after " + what, path)

    # -- connections given up before the login
    def prelogin_abort(self):
        kind = self.rng.choice(["cut in handshake", "cut in handshake", "cut during password check"])
        address = self.rng.choice(ABORT_POOL)
        self.status("%s from %s" % (kind, address))
        self.tally.inc("connections")
        reset = self.rng.random() < 0.5
        t = sock = None
        cutters = []
        fired = []

        def cutting(s):
            cutters.append(CuttingSocket(s, self.rng.randint(0, 1600), reset))
            return cutters[0]

        def fire():
            fired.append(True)
            abort_socket(sock, reset)
        try:
            if kind == "cut in handshake":
                t, sock, _ = open_transport(self, address, sock_wrapper=cutting)
            else:
                t, sock, _ = open_transport(self, address)
                timer = threading.Timer(self.rng.uniform(0, 0.3), fire)
                timer.start()
                try:
                    t.auth_password(USER, self.cfg["password"])
                finally:
                    timer.cancel()
            if kind == "cut in handshake":
                t.auth_password(USER, self.cfg["password"])
            self.tally.inc("logins ok")   # the cut would have come after the login
        except (paramiko.SSHException, EOFError, OSError) as e:
            if (cutters and cutters[0].cut) or fired:
                self.tally.inc("pre-login cuts")
                self.tally.ok_error("own cut before login")
            elif is_refusal(e):
                self.tally.ok_error("refused at once (penalised address)")
            else:
                self.trouble("pre-login cut", "failed before the cut: " + describe(e))
        except Exception as e:
            self.trouble("pre-login cut", describe(e))
        finally:
            if t is not None:
                t.close()
            if sock is not None:
                sock.close()


def _legit_main(cfg, name, stop, go):
    child_setup()
    w = LegitWorker(cfg, name, stop)
    w.ready(go)
    try:
        w.run()
    except Exception as e:
        w.trouble("worker crashed", describe(e) + "\n" + traceback.format_exc(limit=8))
    w.write_result({"files": w.files, "doomed": sorted(w.doomed), "folder": w.folder})


# ---- the worker that fails logins on purpose -------------------------------------------------

def _badlogin_main(cfg, name, stop, go):
    child_setup()
    r = Role(cfg, name, stop)
    r.ready(go)
    rng = r.rng
    while not stop.is_set():
        wrong = rng.randint(1, 7)
        then_right = wrong < 6 and rng.random() < 0.5
        address = rng.choice(BADLOGIN_POOL)
        r.status("%d wrong passwords from %s%s" % (wrong, address, ", then the right one" if then_right else ""))
        r.tally.inc("connections")
        try:
            t, sock, _ = open_transport(r, address)
        except Exception as e:
            if is_refusal(e):
                r.tally.ok_error("refused at once (penalised address)")
            else:
                r.trouble("failing-login client", "handshake: " + describe(e))
            stop.wait(0.5)
            continue
        try:
            failed = 0
            for i in range(wrong):
                try:
                    t.auth_password(USER, "wrong " + os.urandom(4).hex())
                    r.trouble("wrong password accepted", "attempt %d" % (i + 1))
                    break
                except paramiko.AuthenticationException:
                    failed += 1
                    r.tally.inc("logins failed")
                except (paramiko.SSHException, EOFError, OSError):
                    if failed >= 6:
                        r.tally.ok_error("disconnected after six failures")
                    else:
                        # The address became refused: its waiting connections close.
                        r.tally.ok_error("closed during login (penalty began)")
                    break
                if failed == 6:
                    # The sixth refusal ends the connection.
                    end = time.time() + 10
                    while t.is_active() and time.time() < end:
                        time.sleep(0.05)
                    if t.is_active():
                        r.trouble("still connected after six failures", "")
                    else:
                        r.tally.inc("closed after six failures")
                    break
            if then_right and failed == wrong:
                try:
                    t.auth_password(USER, cfg["password"])
                    sftp = open_sftp(t)
                    sftp.listdir("/")
                    sftp.close()
                    r.tally.inc("logins ok after failures")
                except paramiko.AuthenticationException as e:
                    r.trouble("right password refused", describe(e))
                except (paramiko.SSHException, EOFError, OSError):
                    r.tally.ok_error("closed during login (penalty began)")
        except Exception as e:
            r.trouble("failing-login client", describe(e))
        finally:
            t.close()
            sock.close()
    r.write_result()


# ---- hostile clients -------------------------------------------------------------------------

class Hostile(Role):
    """Runs clients of one kind, `slots` at a time, until told to stop. Each
    client returns its outcome: (expected?, text)."""

    def __init__(self, cfg, kind, slots, stop):
        super().__init__(cfg, "hostile-" + kind, stop)
        self.kind = kind
        self.slots = slots
        self.pool = HOSTILE_POOL[kind]
        self.lock = threading.Lock()

    def record(self, expected, outcome, detail=""):
        with self.lock:
            self.tally.inc("clients")
            if expected:
                self.tally.ok_error(outcome)
            else:
                self.trouble(outcome, detail)

    def run(self):
        threads = [threading.Thread(target=self.slot, args=(i,), daemon=True) for i in range(self.slots)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()

    def slot(self, i):
        rng = random.Random("%s/%s/%d" % (self.cfg["seed"], self.kind, i))
        while not self.stop.is_set():
            address = rng.choice(self.pool)
            try:
                expected, outcome, detail = getattr(self, "client_" + self.kind.replace("-", "_"))(rng, address)
            except ConnectionRefusedError as e:
                expected, outcome, detail = False, "connection refused", describe(e)
            except Exception as e:
                if is_refusal(e):
                    expected, outcome, detail = True, "refused at once (penalised address)", ""
                else:
                    expected, outcome, detail = False, "client error", describe(e) + "\n" + traceback.format_exc(limit=5)
            self.record(expected, outcome, detail)
            self.stop.wait(rng.uniform(0.2, 2.0))

    # -- shared pieces
    def connect(self, address):
        with self.lock:
            self.tally.inc("connections")
        return connect_from(address, self.cfg["port"], 30)

    def read_ident(self, s):
        line = b""
        while not line.endswith(b"\n"):
            try:
                chunk = s.recv(1)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                if not line:
                    raise RefusedAtOnce()
                raise ConnectionError("closed within the identification")
            line += chunk
        return line

    def watch(self, s, hold, started, trickle=b"", first=False):
        """Holds the connection until `hold` seconds after `started`, sending
        one byte of `trickle` per second and discarding what arrives. Returns
        the seconds after which the server closed, or None when we closed.
        With `first` (nothing read before), a close before any byte arrived is
        a refusal at once."""
        s.setblocking(False)
        end = started + hold
        pos = 0
        got_any = not first
        next_send = time.time()

        def closed():
            if not got_any:
                raise RefusedAtOnce()
            return time.time() - started
        while time.time() < end and not self.stop.is_set():
            if pos < len(trickle) and time.time() >= next_send:
                try:
                    s.send(trickle[pos:pos + 1])
                    pos += 1
                except BlockingIOError:
                    pass
                except OSError:
                    return closed()
                next_send += 1.0
            r, _, _ = select.select([s], [], [], 0.25)
            if r:
                try:
                    if not s.recv(65536):
                        return closed()
                    got_any = True
                except BlockingIOError:
                    pass
                except OSError:
                    return closed()
        return None

    def wait_closed(self, s, seconds, started):
        """Reads until the server closes (the seconds it took) or `seconds` pass (None)."""
        s.settimeout(0.5)
        end = time.time() + seconds
        while time.time() < end:
            try:
                if not s.recv(65536):
                    return time.time() - started
            except socket.timeout:
                continue
            except OSError:
                return time.time() - started
        return None

    def held_outcome(self, closed_after, hold):
        """Outcome of a client that never logs in: closing early is the
        server's right; staying past the login deadline is a fault."""
        if closed_after is None:
            return True, "held until we left", ""
        if closed_after > LOGIN_DEADLINE + LOGIN_DEADLINE_MARGIN:
            return False, "open past login deadline", "closed after %.0f s" % closed_after
        if closed_after >= LOGIN_DEADLINE - 5:
            return True, "closed by server at login deadline", ""
        return True, "closed by server early", ""

    def hold_time(self, rng, short, long_):
        # Most clients leave before the login deadline; some stay past it to see it enforced.
        if rng.random() < 0.3:
            return rng.uniform(LOGIN_DEADLINE + LOGIN_DEADLINE_MARGIN, LOGIN_DEADLINE + 2 * LOGIN_DEADLINE_MARGIN)
        return rng.uniform(short, long_)

    def deadline_outcome(self, closed_after, hold):
        if closed_after is None and hold > LOGIN_DEADLINE + LOGIN_DEADLINE_MARGIN and not self.stop.is_set():
            return False, "open past login deadline", "held %.0f s" % hold
        return self.held_outcome(closed_after, hold)

    # -- the kinds
    def client_slow_ident(self, rng, address):
        s = self.connect(address)
        started = time.time()
        try:
            hold = self.hold_time(rng, 15, 90)
            trickle = b"SSH-2.0-SlowSoak_1.0\r\n" + ssh_packet(kexinit_payload())
            closed = self.watch(s, hold, started, trickle, first=True)
            return self.deadline_outcome(closed, hold)
        finally:
            s.close()

    def client_slow_packet(self, rng, address):
        s = self.connect(address)
        started = time.time()
        try:
            self.read_ident(s)
            s.sendall(b"SSH-2.0-SlowSoak_1.0\r\n")
            hold = self.hold_time(rng, 15, 90)
            closed = self.watch(s, hold, started, ssh_packet(kexinit_payload()))
            return self.deadline_outcome(closed, hold)
        finally:
            s.close()

    def client_silent(self, rng, address):
        s = self.connect(address)
        started = time.time()
        try:
            hold = self.hold_time(rng, 5, 100)
            closed = self.watch(s, hold, started, first=True)
            return self.deadline_outcome(closed, hold)
        finally:
            s.close()

    def client_kexinit_stop(self, rng, address):
        s = self.connect(address)
        started = time.time()
        try:
            self.read_ident(s)
            s.sendall(b"SSH-2.0-StopSoak_1.0\r\n" + ssh_packet(kexinit_payload()))
            hold = self.hold_time(rng, 5, 100)
            closed = self.watch(s, hold, started)
            return self.deadline_outcome(closed, hold)
        finally:
            s.close()

    def client_garbage(self, rng, address):
        s = self.connect(address)
        started = time.time()
        try:
            self.read_ident(s)
            after_own = rng.random() < 0.5
            if after_own:
                s.sendall(b"SSH-2.0-GarbageSoak_1.0\r\n")
            garbage = os.urandom(rng.randint(1, 64 * 1024))
            try:
                s.sendall(garbage)
            except OSError:
                return True, "closed by server", ""
            closed = self.wait_closed(s, 30, started)
            where = "after own identification" if after_own else "instead of identification"
            if closed is None:
                if not after_own:
                    # Lines before an identification: the server may read them as
                    # long as the login deadline allows; it must not be hurt.
                    return True, "garbage " + where + " held", ""
                return False, "not closed after garbage", where
            return True, "closed by server (garbage %s)" % where, ""
        finally:
            s.close()

    def client_oversized(self, rng, address):
        if rng.random() < 0.3:
            return self.oversized_encrypted(rng, address)
        s = self.connect(address)
        started = time.time()
        try:
            self.read_ident(s)
            # The server takes packets up to about 256 KiB (more than the 35000
            # bytes every implementation must); these are all beyond that.
            length = rng.choice([300000, 1 << 20, 16 << 20, 0x7FFFFFFF, 0xFFFFFFFF])
            s.sendall(b"SSH-2.0-BigSoak_1.0\r\n")
            if rng.random() < 0.5:
                s.sendall(ssh_packet(kexinit_payload()))
            try:
                s.sendall(struct.pack(">IB", length, 4) + os.urandom(rng.randint(0, 40000)))
            except OSError:
                return True, "closed by server (clear length)", ""
            if self.wait_closed(s, 30, started) is None:
                return False, "not closed after oversized length", "length %d" % length
            return True, "closed by server (clear length)", ""
        finally:
            s.close()

    def oversized_encrypted(self, rng, address):
        """After a real key exchange: an IGNORE message far larger than any packet may be."""
        with self.lock:
            self.tally.inc("connections")
        t, sock, _ = open_transport(self, address)
        try:
            m = paramiko.Message()
            m.add_byte(bytes([2]))   # SSH_MSG_IGNORE
            m.add_string(os.urandom(rng.choice([300000, 1 << 20, 4 << 20])))
            try:
                t.packetizer.send_message(m)
            except (OSError, EOFError, paramiko.SSHException):
                return True, "closed by server (encrypted length)", ""
            end = time.time() + 30
            while t.is_active() and time.time() < end:
                time.sleep(0.1)
            if t.is_active():
                return False, "not closed after oversized encrypted packet", ""
            return True, "closed by server (encrypted length)", ""
        finally:
            t.close()
            sock.close()

    def starve(self, rng, address, freeze):
        """Logs in, opens a file on one or three SFTP channels, then floods READ
        requests without enlarging the windows (or without reading the socket
        at all: three channels' answers together pass the server's limit of
        unread output)."""
        with self.lock:
            self.tally.inc("connections")
        frozen = []

        def wrapper(s):
            frozen.append(FreezingSocket(s))
            return frozen[0]
        t, sock, _ = open_transport(self, address, sock_wrapper=wrapper if freeze else None,
                                    window=(64 * MIB if freeze else 256 * 1024), algorithms=False)
        started = time.time()
        try:
            t.auth_password(USER, self.cfg["password"])
            channels = []
            for _ in range(rng.choice([1, 3])):
                chan = t.open_session(timeout=OP_TIMEOUT)
                chan.settimeout(OP_TIMEOUT)
                chan.invoke_subsystem("sftp")
                chan.sendall(sftp_packet(1, struct.pack(">I", 3)))
                self.sftp_reply(chan)
                path = self.cfg["hostile_file"].encode()
                chan.sendall(sftp_packet(3, struct.pack(">I", 1) + sftp_string(path) + struct.pack(">II", 1, 0)))
                kind, body = self.sftp_reply(chan)
                if kind != 102:
                    return False, "starving client could not open its file", "reply type %d" % kind
                chan.settimeout(0.5)
                # channel, handle, requests sent, bytes of the request under way
                channels.append([chan, body[8:8 + struct.unpack(">I", body[4:8])[0]], 0, b""])
            if freeze:
                frozen[0].frozen = True
            hold = rng.uniform(10, 60)
            size = self.cfg["hostile_size"]
            while time.time() < started + hold and not self.stop.is_set() and t.is_active():
                progress = False
                for entry in channels:
                    chan, handle = entry[0], entry[1]
                    try:
                        # Bursts: each channel sends until its window to the server
                        # is full; a request cut by the window goes on next time.
                        for _ in range(500):
                            if not entry[3]:
                                entry[3] = sftp_packet(5, struct.pack(">I", 10 + entry[2]) + sftp_string(handle) +
                                                       struct.pack(">QI", (entry[2] * 32768) % size, 32768))
                            entry[3] = entry[3][chan.send(entry[3]):]
                            if not entry[3]:
                                entry[2] += 1
                        progress = True
                    except socket.timeout:
                        pass
                    except (OSError, EOFError, paramiko.SSHException):
                        break
                if not progress:
                    time.sleep(0.5)
            server_closed = not t.is_active() or tcp_state(sock) != 1
            with self.lock:
                self.tally.inc("READs sent", sum(e[2] for e in channels))
            what = "%d channel%s" % (len(channels), "s" if len(channels) > 1 else "")
            if server_closed:
                return True, "closed by server (%s)" % what, ""
            return True, "held until we left (%s)" % what, ""
        finally:
            t.close()
            sock.close()

    def sftp_reply(self, chan):
        def exact(n):
            out = b""
            while len(out) < n:
                chunk = chan.recv(n - len(out))
                if not chunk:
                    raise EOFError("channel closed")
                out += chunk
            return out
        n = struct.unpack(">I", exact(4))[0]
        if n > 1 << 20:
            raise ValueError("SFTP reply of %d bytes" % n)
        body = exact(n)
        return body[0], body[1:]

    def client_starve_window(self, rng, address):
        return self.starve(rng, address, False)

    def client_starve_socket(self, rng, address):
        return self.starve(rng, address, True)


def _hostile_main(cfg, kind, slots, stop, go):
    child_setup()
    h = Hostile(cfg, kind, slots, stop)
    h.ready(go)
    try:
        h.run()
    except Exception as e:
        h.trouble("hostile runner crashed", describe(e))
    h.write_result()


# ---- the server and its figures --------------------------------------------------------------

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Server:
    def __init__(self, program, work, root, password):
        self.config = os.path.join(work, "config")
        os.makedirs(self.config, exist_ok=True)
        self.log_path = os.path.join(work, "server.log")
        env = dict(os.environ)
        env["XDG_CONFIG_HOME"] = self.config
        env["PELLBOX_PASSWORD"] = password
        for attempt in range(3):
            self.port = free_port()
            self.log = open(self.log_path, "ab")
            # A session of its own: Ctrl+C reaches the driver only, which stops
            # the load and then the server itself.
            self.proc = subprocess.Popen(
                [program, "--console", "--port", str(self.port), "--root", root, "--user", USER],
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, env=env, close_fds=True,
                start_new_session=True, preexec_fn=lambda: die_with_parent(signal.SIGTERM))
            LIVE["server"] = self.proc
            self.pid = self.proc.pid
            end = time.time() + 60
            while time.time() < end and self.proc.poll() is None:
                if "# Server started, waiting for incoming connections..." in self.text():
                    return
                time.sleep(0.05)
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            self.log.close()
        raise RuntimeError("the server did not start:\n" + self.text()[-3000:])

    def text(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def host_key_hex(self):
        with open(os.path.join(self.config, "Quorvex.me", "Pellbox", "config.json"), encoding="utf-8") as f:
            pem = json.load(f)["ServerKey"].replace("\r\n", "\n")
        return paramiko.RSAKey.from_private_key(io.StringIO(pem)).asbytes().hex()

    def alive(self):
        return self.proc.poll() is None

    def figures(self):
        """(threads, descriptors, resident KiB, CPU seconds), or None once it has ended."""
        try:
            threads = rss = None
            anon = 0
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    if line.startswith("Threads:"):
                        threads = int(line.split()[1])
                    elif line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
                    elif line.startswith("RssAnon:"):
                        anon = int(line.split()[1])
            fds = len(os.listdir("/proc/%d/fd" % self.pid))
            with open("/proc/%d/stat" % self.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            if threads is None or rss is None:
                return None
            return {"threads": threads, "fds": fds, "rss": rss, "anon": anon, "cpu": cpu}
        except (OSError, ValueError, IndexError):
            return None

    def stacks(self, path):
        """Every thread's stack through gdb (the server pauses for a moment)."""
        gdb = shutil.which("gdb")
        if not gdb:
            return "gdb is not installed"
        try:
            out = subprocess.run([gdb, "-p", str(self.pid), "-batch", "-nx", "-ex", "set pagination off",
                                  "-ex", "thread apply all bt"], capture_output=True, text=True, timeout=120)
            with open(path, "w") as f:
                f.write(out.stdout + out.stderr)
            return path
        except (subprocess.TimeoutExpired, OSError) as e:
            return "gdb failed: %s" % e

    def heap(self):
        """The allocator's own account, through gdb: malloc_stats() prints the
        bytes it holds from the system and the bytes in use (to the server's
        stderr, that is its log), then malloc_trim(0) hands every free page
        back. Returns {"system", "in_use", "rss_trimmed"} (KiB) or None when
        gdb cannot attach."""
        gdb = shutil.which("gdb")
        if not gdb or not self.alive():
            return None
        before = len(self.text())
        try:
            out = subprocess.run([gdb, "-p", str(self.pid), "-batch", "-nx", "-ex", "call (void)malloc_stats()",
                                  "-ex", "call (int)malloc_trim(0)"], capture_output=True, text=True, timeout=120)
        except (subprocess.TimeoutExpired, OSError):
            return None
        if out.returncode != 0:
            return None
        end = time.time() + 5
        while time.time() < end:
            tail = self.text()[before:]
            i = tail.rfind("Total (incl. mmap):")
            if i >= 0 and "in use bytes" in tail[i:]:
                block = tail[i:].split("\n")
                try:
                    system = int(block[1].split("=")[1]) // 1024
                    in_use = int(block[2].split("=")[1]) // 1024
                except (IndexError, ValueError):
                    return None
                f = self.figures()
                return {"system": system, "in_use": in_use, "rss_trimmed": f["rss"] if f else 0}
            time.sleep(0.1)
        return None

    def stop(self, seconds=30):
        """SIGTERM; the exit status (or None when it had to be killed)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(seconds)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                self.log.close()
                return None
        self.log.close()
        return self.proc.returncode


# ---- the run ---------------------------------------------------------------------------------

# What must not outlive the driver when it fails part-way.
LIVE = {"server": None, "procs": []}


def cleanup_live():
    for p in LIVE["procs"]:
        if p.is_alive():
            p.kill()
            p.join()
    srv = LIVE["server"]
    if srv is not None and srv.poll() is None:
        srv.kill()
        srv.wait()


def say(*args):
    print("soak:", *args, file=sys.stderr, flush=True)


def final_pass(cfg, results):
    """One fresh session per worker: every file it believes in is listed with
    its size and has its content. Returns (files checked, problems)."""
    role = Role(cfg, "final-pass", threading.Event())
    checked, problems, connections = 0, [], 0
    for res in results:
        if "files" not in res:
            continue
        try:
            t, sock, _ = open_transport(role, LEGIT_ADDRESS, algorithms=False)
            connections += 1
            try:
                t.auth_password(USER, cfg["password"])
                sftp = open_sftp(t)
                listed = {e.filename: e for e in sftp.listdir_attr(res["folder"])}
                for name, (seed, size, digest) in sorted(res["files"].items()):
                    path = res["folder"] + "/" + name
                    if name not in listed:
                        problems.append("%s is not listed" % path)
                        continue
                    if listed[name].st_size != size:
                        problems.append("%s is listed with %d bytes, expected %d" % (path, listed[name].st_size, size))
                    buf = io.BytesIO()
                    sftp.getfo(path, buf)
                    if sha256(buf.getvalue()) != digest:
                        problems.append("%s has other content (%d bytes)" % (path, len(buf.getvalue())))
                    else:
                        checked += 1
                extra = set(listed) - set(res["files"]) - set(res["doomed"])
                if extra:
                    problems.append("%s holds unknown names: %s" % (res["folder"], ", ".join(sorted(extra)[:5])))
                sftp.close()
            finally:
                t.close()
                sock.close()
        except Exception as e:
            problems.append("final pass of %s: %s" % (res["folder"], describe(e)))
    return checked, problems, connections


def fresh_login(cfg):
    """Seconds for connect, key exchange, login, SFTP start and a listing of "/"."""
    role = Role(cfg, "fresh", threading.Event())
    started = time.time()
    t, sock, _ = open_transport(role, LEGIT_ADDRESS, algorithms=False)
    try:
        t.auth_password(USER, cfg["password"])
        sftp = open_sftp(t)
        names = sftp.listdir("/")
        sftp.close()
    finally:
        t.close()
        sock.close()
    return time.time() - started, names


def settle(server, idle, seconds):
    """Waits until the server is back at its idle thread and descriptor counts
    and stays there for a second; returns the seconds it took, or None."""
    started = time.time()
    steady_since = None
    while time.time() - started < seconds:
        f = server.figures()
        if f is None:
            return None
        if f["threads"] <= idle["threads"] and f["fds"] <= idle["fds"]:
            steady_since = steady_since or time.time()
            if time.time() - steady_since >= 1.0:
                return steady_since - started
        else:
            steady_since = None
        time.sleep(0.1)
    return None


def last_active_count(log_text):
    """The count of the last '... closed [N connections still active]' line."""
    marker = " connections still active]"
    for line in reversed(log_text.split("\n")):
        if line.startswith("# Connection from ") and line.endswith(marker):
            try:
                return int(line[line.rindex("[") + 1:-len(marker)])
            except ValueError:
                return None
    return None


def run(args):
    if paramiko is None:
        say("paramiko is missing (Debian package python3-paramiko; scripts/deps soak installs it)")
        return 1
    quiet_paramiko()
    duration = args.seconds if args.seconds is not None else args.minutes * 60
    warmup_at = min(60.0, duration / 10.0)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    for alias in [LEGIT_ADDRESS] + ABORT_POOL + BADLOGIN_POOL + [a for pool in HOSTILE_POOL.values() for a in pool]:
        s = socket.socket()
        try:
            s.bind((alias, 0))
        except OSError as e:
            say("cannot bind to %s (%s): the loopback aliases are needed" % (alias, e))
            return 1
        finally:
            s.close()

    work = tempfile.mkdtemp(prefix="pellbox-soak.", dir=args.tmp)
    root = os.path.join(work, "root")
    for d in ("root", "results", "status", "trouble"):
        os.makedirs(os.path.join(work, d))
    password = "soak-" + os.urandom(9).hex()
    say("work folder %s, seed %d, %d s of load, %d workers" % (work, seed, duration, args.workers))
    server = Server(args.program, work, root, password)
    say("server pid %d on port %d" % (server.pid, server.port))
    # A file for the starving clients to read.
    os.makedirs(os.path.join(root, "hostile"))
    hostile_size = 16 * MIB
    with open(os.path.join(root, "hostile", "big.bin"), "wb") as f:
        f.write(os.urandom(hostile_size))
    time.sleep(1)
    idle = server.figures()
    idle_heap = server.heap()
    cfg = {"port": server.port, "password": password, "seed": seed, "work": work, "host_key": server.host_key_hex(),
           "hostile_file": "/hostile/big.bin", "hostile_size": hostile_size}

    ctx = multiprocessing.get_context("spawn")
    stop = ctx.Event()
    go = ctx.Event()
    procs = []
    for i in range(args.workers):
        procs.append(("w%02d" % i, "legit", ctx.Process(target=_legit_main, args=(cfg, "w%02d" % i, stop, go))))
    procs.append(("badlogin", "badlogin", ctx.Process(target=_badlogin_main, args=(cfg, "badlogin", stop, go))))
    for kind, slots, _ in HOSTILE_KINDS:
        procs.append(("hostile-" + kind, "hostile",
                      ctx.Process(target=_hostile_main, args=(cfg, kind, slots, stop, go))))
    for _, _, p in procs:
        p.start()
        LIVE["procs"].append(p)
    # The load starts when every client process has started up.
    wait_end = time.time() + 120
    while time.time() < wait_end and not all(os.path.exists(os.path.join(work, "status", n)) for n, _, _ in procs):
        time.sleep(0.1)
    go.set()
    started = time.time()

    checks = []      # (label, ok, detail)
    notes = []
    warm = warm_heap = None
    final_heap = None
    peak = dict(idle)
    stack_dumps = []
    seen_trouble = set()
    stalled = set()
    crashed = False
    last_report = started
    try:
        while time.time() - started < duration:
            time.sleep(1)
            now = time.time()
            if not server.alive():
                crashed = True
                say("the server ended during the load (status %s)" % server.proc.returncode)
                break
            f = server.figures()
            if f:
                for k in ("threads", "fds", "rss"):
                    peak[k] = max(peak[k], f[k])
                if warm is None and now - started >= warmup_at:
                    warm = f
                    warm_heap = server.heap()
                    say("warm-up after %.0f s: %d threads, %d descriptors, %.1f MiB resident%s"
                        % (now - started, f["threads"], f["fds"], f["rss"] / 1024,
                           "" if not warm_heap else " (heap: %.1f MiB in use of %.1f MiB, %.1f MiB resident after trim)"
                           % (warm_heap["in_use"] / 1024, warm_heap["system"] / 1024, warm_heap["rss_trimmed"] / 1024)))
            for name in os.listdir(os.path.join(work, "trouble")):
                if name not in seen_trouble:
                    seen_trouble.add(name)
                    with open(os.path.join(work, "trouble", name)) as tf:
                        say("trouble in %s: %s" % (name, tf.read().strip()[:300]))
                    if len(stack_dumps) < 2:
                        stack_dumps.append(server.stacks(os.path.join(work, "stacks-%d.txt" % (len(stack_dumps) + 1))))
            for name, role, p in procs:
                if role != "legit" or name in stalled:
                    continue
                try:
                    with open(os.path.join(work, "status", name)) as sf:
                        since, doing = sf.read().split(" ", 1)
                    if now - float(since) > 3 * OP_TIMEOUT:
                        stalled.add(name)
                        say("%s has been at '%s' for %.0f s" % (name, doing.strip(), now - float(since)))
                        if len(stack_dumps) < 3:
                            stack_dumps.append(server.stacks(os.path.join(work, "stacks-%d.txt" % (len(stack_dumps) + 1))))
                except (OSError, ValueError):
                    pass
            if now - last_report >= 60:
                last_report = now
                say("%.0f s: %s threads, %s descriptors, %.1f MiB resident, %.0f s CPU"
                    % (now - started, f and f["threads"], f and f["fds"], (f["rss"] / 1024) if f else 0,
                       f["cpu"] if f else 0))
    except KeyboardInterrupt:
        notes.append("interrupted")
        say("interrupted: stopping the load")
    load_seconds = time.time() - started

    # ---- stop the load
    stop.set()
    say("stopping the load after %.0f s" % load_seconds)
    end = time.time() + 2 * OP_TIMEOUT + 30
    hung = []
    for name, role, p in procs:
        p.join(max(0.1, end - time.time()))
        if p.is_alive():
            hung.append(name)
            try:
                with open(os.path.join(work, "status", name)) as sf:
                    doing = sf.read().strip()
            except OSError:
                doing = "?"
            say("%s did not stop (last: %s); killing it" % (name, doing))
            if not stack_dumps or len(stack_dumps) < 3:
                stack_dumps.append(server.stacks(os.path.join(work, "stacks-%d.txt" % (len(stack_dumps) + 1))))
            p.kill()
            p.join()
    results = []
    missing = []
    for name, role, p in procs:
        path = os.path.join(work, "results", name + ".json")
        try:
            with open(path) as rf:
                res = json.load(rf)
            res["role"] = role
            results.append(res)
        except (OSError, ValueError):
            missing.append(name)

    # ---- drain, then the checks
    figures_after = {}
    drain = None
    if server.alive():
        drain = settle(server, idle, 60)
        say("drained in %s" % ("%.1f s" % drain if drain is not None else "more than 60 s"))
        cfg_final = dict(cfg)
        try:
            fresh_seconds, names = fresh_login(cfg_final)
            fresh_ok = all("w%02d" % i in names for i in range(args.workers)) and "hostile" in names
            fresh_detail = "%.2f s" % fresh_seconds
        except Exception as e:
            fresh_seconds, fresh_ok, fresh_detail = None, False, describe(e)
        final_checked, final_problems, final_connections = final_pass(cfg, results)
        settle(server, idle, 30)
        time.sleep(1)
        figures_after = server.figures() or {}
        final_heap = server.heap()
    else:
        crashed = True
        fresh_seconds, fresh_ok, fresh_detail = None, False, "the server is not running"
        final_checked, final_problems, final_connections = 0, ["the server is not running"], 0

    # ---- tally everything
    total = Tally()
    client_expected = collections.Counter()
    hostile_by_kind = {}
    details = []
    for res in results:
        t = res["tally"]
        for k, v in t["count"].items():
            if res["role"] == "hostile" and k in ("connections", "clients", "READs sent"):
                continue
            total.count[k] += v
        for k, v in t["expected"].items():
            total.expected[k] += v
            if res["role"] != "hostile":
                client_expected[k] += v
        for k, v in t["unexpected"].items():
            total.unexpected[k] += v
        details += ["%s: %s" % (res["name"], d) for d in t["details"]]
        if res["role"] == "hostile":
            kind = res["name"][len("hostile-"):]
            hostile_by_kind[kind] = t
            total.count["connections"] += t["count"].get("connections", 0)

    exit_status = None
    if server.alive():
        log_text = server.text()
        active_left = last_active_count(log_text)
        exit_status = server.stop()
    else:
        log_text = server.text()
        active_left = None
        exit_status = server.proc.returncode

    # ---- checks
    def check(label, ok, detail=""):
        checks.append((label, bool(ok), detail))

    check("load ran its full time", "interrupted" not in notes, "interrupted after %.0f s" % load_seconds)
    check("server ran through the load", not crashed,
          "status %s" % server.proc.returncode if crashed else "")
    check("no unexpected client errors", sum(total.unexpected.values()) == 0,
          ", ".join("%s x%d" % kv for kv in total.unexpected.most_common()))
    check("every client process stopped when told", not hung and not missing,
          " ".join(hung + missing))
    check("no legitimate worker stalled", not stalled, " ".join(sorted(stalled)))
    check("final pass: every file listed with its content", not final_problems and final_checked > 0,
          "%d files; %s" % (final_checked, "; ".join(final_problems[:5])))
    check("fresh client logs in and lists / at once (< 5 s)",
          fresh_ok and fresh_seconds is not None and fresh_seconds < 5.0, fresh_detail)
    check("connections drained within 60 s", drain is not None, "")
    # Warm-up figures are one sample under load, the final ones come from the
    # drained server, so threads and descriptors can only be fewer unless
    # something is left over; the absolute slack (+2 threads, +4 descriptors,
    # +2 MiB) keeps a tiny warm-up sample (a short run) from failing on one
    # connection more or less. Resident memory is compared as the process
    # reports it; the allocator's own account (heap in use, through gdb) tells a
    # leak from memory the allocator keeps: in use after the drain must be back
    # at the idle server's, with 2 MiB for what the server builds once and keeps
    # (its table of source addresses, libcrypto's per-thread state).
    slack = {"threads": 2, "fds": 4, "rss": 2048}
    if warm and figures_after:
        for k, label, unit in (("threads", "threads", ""), ("fds", "descriptors", ""),
                               ("rss", "resident memory", " KiB")):
            limit = warm[k] * 1.10 + slack[k]
            check("%s back within 10 %% of warm-up (+%d%s)" % (label, slack[k], unit), figures_after[k] <= limit,
                  "%d%s after, %d at warm-up, limit %.0f" % (figures_after[k], unit, warm[k], limit))
        for k, label in (("threads", "threads"), ("fds", "descriptors")):
            check("%s back at the idle server's" % label, figures_after[k] <= idle[k],
                  "%d after, %d idle" % (figures_after[k], idle[k]))
    else:
        check("warm-up and final figures taken", False, "warm-up %s, final %s" % (warm, figures_after))
    if idle_heap and final_heap:
        limit = idle_heap["in_use"] * 1.10 + 2048
        check("heap in use back at the idle server's (+10 %, +2 MiB)", final_heap["in_use"] <= limit,
              "%d KiB after, %d KiB idle" % (final_heap["in_use"], idle_heap["in_use"]))
    else:
        # gdb is part of the run's tools (scripts/deps soak); attaching needs
        # ptrace rights over the server (root, or kernel.yama.ptrace_scope 0).
        check("heap figures read through gdb", False, "gdb missing or not allowed to attach")
    check("log counts no connection still active", active_left == 0, "last count %s" % active_left)
    check("server stops on SIGTERM with status 0", exit_status == 0, "status %s" % exit_status)

    # ---- the table
    c = total.count
    rows = [
        ("load time", "%.0f s (seed %d, %d workers)" % (load_seconds, seed, args.workers)),
        ("connections made", "%d" % (c["connections"] + final_connections + 1)),
        ("logins ok / failed on purpose", "%d / %d" % (c["logins ok"], c["logins failed"])),
        ("  logins after wrong passwords", "%d (closed after six failures: %d)"
         % (c["logins ok after failures"], c["closed after six failures"])),
        ("SFTP sessions", "%d (dropped without goodbye: %d)" % (c["sftp sessions"], c["sessions dropped"])),
        ("bytes up / down", "%.1f MiB / %.1f MiB" % (c["bytes up"] / MIB, c["bytes down"] / MIB)),
        ("files uploaded", "%d" % c["files uploaded"]),
        ("downloads verified", "%d whole, %d by ranges" % (c["downloads verified"], c["ranges verified"])),
        ("listings checked", "%d" % c["listings checked"]),
        ("transfers cut / pre-login cuts", "%d / %d" % (c["transfers cut"], c["pre-login cuts"])),
        ("files verified at the end", "%d" % final_checked),
        ("operations", ", ".join("%s %d" % (k[3:], v) for k, v in sorted(c.items()) if k.startswith("op "))),
    ]
    for kind, _, desc in HOSTILE_KINDS:
        t = hostile_by_kind.get(kind)
        if t is None:
            rows.append(("hostile " + kind, "no result"))
            continue
        outcomes = dict(t["expected"])
        outcomes.update({"UNEXPECTED " + k: v for k, v in t["unexpected"].items()})
        extra = " (%d READs sent)" % t["count"].get("READs sent", 0) if kind.startswith("starve") else ""
        rows.append(("hostile " + kind, "%d clients%s: %s" % (t["count"].get("clients", 0), extra,
                                                             ", ".join("%s %d" % kv for kv in sorted(outcomes.items())))))
    rows.append(("errors expected", "%d: hostile outcomes above%s" % (
        sum(total.expected.values()), "".join(", %s %d" % kv for kv in client_expected.most_common()))))
    rows.append(("errors unexpected", "%d%s" % (sum(total.unexpected.values()),
                                                 "" if not total.unexpected else " (" + ", ".join(
                                                     "%s %d" % kv for kv in total.unexpected.most_common()) + ")")))
    mib = lambda kib: "%.1f MiB" % (kib / 1024)  # noqa: E731
    fa = figures_after or {"threads": -1, "fds": -1, "rss": 0, "cpu": 0}
    w = warm or {"threads": -1, "fds": -1, "rss": 0}
    rows += [
        ("threads idle / warm-up / peak / final", "%d / %d / %d / %d" % (idle["threads"], w["threads"], peak["threads"], fa["threads"])),
        ("descriptors idle / warm-up / peak / final", "%d / %d / %d / %d" % (idle["fds"], w["fds"], peak["fds"], fa["fds"])),
        ("resident idle / warm-up / peak / final", "%s / %s / %s / %s" % (mib(idle["rss"]), mib(w["rss"]), mib(peak["rss"]), mib(fa["rss"]))),
        ("resident anonymous idle / warm-up / final", "%s / %s / %s" % (mib(idle["anon"]), mib(w.get("anon", 0)), mib(fa.get("anon", 0)))),
        ("heap in use idle / warm-up / final", " / ".join(mib(h["in_use"]) if h else "-" for h in (idle_heap, warm_heap, final_heap))),
        ("heap from system idle / warm-up / final", " / ".join(mib(h["system"]) if h else "-" for h in (idle_heap, warm_heap, final_heap))),
        ("resident after trim idle / warm-up / final", " / ".join(mib(h["rss_trimmed"]) if h else "-" for h in (idle_heap, warm_heap, final_heap))),
        ("server CPU time", "%.0f s" % fa.get("cpu", 0)),
        ("drain time", "%.1f s" % drain if drain is not None else "-"),
        ("fresh login + list /", fresh_detail),
        ("server log", "%d lines" % log_text.count("\n")),
    ]
    width = max(len(r[0]) for r in rows)
    print()
    print("Soak figures")
    for k, v in rows:
        print("  %-*s  %s" % (width, k, v))
    print()
    print("Checks")
    for label, ok, detail in checks:
        print("  %s %s%s" % ("ok  " if ok else "FAIL", label, "" if ok or not detail else "  (" + detail + ")"))
    for n in notes:
        print("  note: " + n)
    if details:
        print()
        print("First unexpected errors")
        for d in details[:15]:
            print("  " + d.replace("\n", "\n    "))
    dumps = [d for d in stack_dumps if d]
    if dumps:
        print()
        print("Server thread stacks: " + ", ".join(dumps))
    failed = [c for c in checks if not c[1]]
    keep = args.keep or failed
    if keep:
        print("\nwork folder kept: %s (server.log, results/, stacks-*.txt)" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    print("\nsoak: %s" % ("FAILED (%d of %d checks)" % (len(failed), len(checks)) if failed else "passed"))
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser(description="Soak run of the console server.")
    ap.add_argument("--program", required=True, help="the pellbox program")
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--minutes", type=float, default=10.0, help="load time in minutes (default 10)")
    g.add_argument("--seconds", type=float, help="load time in seconds")
    ap.add_argument("--workers", type=int, default=12, help="legitimate workers (default 12)")
    ap.add_argument("--seed", type=int, help="seed of the random choices (default: random; printed at the start)")
    ap.add_argument("--tmp", default=os.environ.get("PELLBOX_SOAK_TMP", "/dev/shm"),
                    help="folder on tmpfs for the root and the logs (default /dev/shm)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder even when every check passes")
    args = ap.parse_args()
    if (args.seconds is not None and args.seconds < 10) or args.minutes <= 0 or args.workers < 1:
        ap.error("the load must last at least 10 seconds with at least one worker")

    def terminate(signum, _frame):
        raise KeyboardInterrupt()
    # SIGTERM and SIGHUP end the load early like Ctrl+C; a second one stops the run.
    signal.signal(signal.SIGTERM, terminate)
    signal.signal(signal.SIGHUP, terminate)
    try:
        return run(args)
    except KeyboardInterrupt:
        say("interrupted")
        return 130
    finally:
        cleanup_live()


if __name__ == "__main__":
    sys.exit(main())
