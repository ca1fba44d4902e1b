"""Runs the console program on a pseudo-terminal, so that its log comes with the
colours of a terminal, and keeps two copies of that log: the raw output (with
the colour sequences) and plain lines (sequences and carriage returns removed),
one log line per line.

As a program (for the shell scripts):
    e2e_server.py RAW-FILE PLAIN-FILE -- PROGRAM ARGS...
runs PROGRAM until it ends, passes SIGTERM and SIGINT on to it and exits with
its status (128 + the signal number when a signal ended it).
    e2e_server.py --free-port
prints a free loopback port for a server to listen on (see free_port).

As a module (for the Python tests): `PellboxServer` starts the program the
same way on a thread of its own and offers waits and checks on its log.

Colours: a line in colour c (24-bit, low byte red) is written as
ESC [38;2;R;G;Bm text ESC [0m; black lines are written without a sequence."""
import os
import pty
import random
import re
import select
import shutil
import signal
import socket
import sys
import threading
import time

# ---- checks shared by the Python tests --------------------------------------------------
failures = 0


def check(label, ok, detail=""):
    """Prints one check; a failed one is counted (and shown with its detail)."""
    global failures
    print(("ok   " if ok else "FAIL ") + label + ("" if ok else "  " + str(detail)), flush=True)
    if not ok:
        failures += 1
    return ok


def read_file(path):
    """The bytes of a local file."""
    with open(path, "rb") as f:
        return f.read()


def status_field(pid, name):
    """A number of /proc/<pid>/status ("VmRSS" in KiB, "Threads"), -1 when missing."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return -1


def require_paramiko():
    """The paramiko module; without it the test fails (it never skips)."""
    try:
        import paramiko
    except ImportError:
        print("FAIL paramiko is not installed (Debian package python3-paramiko, which scripts/deps installs)")
        sys.exit(1)
    return paramiko


def finish(work):
    """Exits with the result: the work folder goes unless a check failed or
    KEEP_WORK is set."""
    if failures or os.environ.get("KEEP_WORK"):
        print("  (work folder kept: %s)" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    print("%d failure(s)" % failures)
    sys.exit(1 if failures else 0)


ESCAPE = re.compile(rb"\x1b\[[0-9;]*m")
COLOURS = {
    "request blue": (13, 71, 161),
    "success green": (56, 142, 60),
    "refusal orange": (255, 87, 51),
    "purple": (128, 0, 128),
}


def free_port():
    """A loopback port for a server to listen on. It is chosen below the
    system's range for the local ends of outgoing connections: a port from that
    range, free when chosen, can become the local end of another test's
    connection before the server binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first_ephemeral = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        first_ephemeral = 32768
    candidates = list(range(max(1024, first_ephemeral - 10000), first_ephemeral))
    random.shuffle(candidates)
    for port in candidates[:100]:
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    with socket.socket() as s:  # no room below the range: any free port
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _pump(fd, raw, plain):
    """Copies the terminal's output until the program closes it."""
    pending = b""
    while True:
        try:
            ready, _, _ = select.select([fd], [], [], 1.0)
            if not ready:
                continue
            data = os.read(fd, 65536)
        except OSError:
            data = b""
        if not data:
            break
        raw.write(data)
        raw.flush()
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            plain.write(ESCAPE.sub(b"", line).rstrip(b"\r") + b"\n")
        plain.flush()
    if pending:
        plain.write(ESCAPE.sub(b"", pending).rstrip(b"\r"))
        plain.flush()


def _spawn(argv, env=None):
    pid, fd = pty.fork()
    if pid == 0:
        try:
            # No echo and no CR before LF: the log stays as the program wrote it.
            import termios
            attrs = termios.tcgetattr(0)
            attrs[3] &= ~termios.ECHO
            termios.tcsetattr(0, termios.TCSANOW, attrs)
            if env is None:
                os.execv(argv[0], argv)
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    return pid, fd


def _status(status):
    if os.WIFEXITED(status):
        return os.WEXITSTATUS(status)
    return 128 + os.WTERMSIG(status)


def colour_of(raw_path, line):
    """The colour name of the first log line that is exactly `line`, "black"
    for one without a colour sequence, None when there is no such line."""
    with open(raw_path, "rb") as f:
        for raw in f.read().split(b"\n"):
            raw = raw.rstrip(b"\r")
            if ESCAPE.sub(b"", raw).decode("utf-8", "replace") != line:
                continue
            m = re.match(rb"^\x1b\[38;2;(\d+);(\d+);(\d+)m.*\x1b\[0m$", raw, re.S)
            if not m:
                return "black" if not raw.startswith(b"\x1b") else "unknown"
            rgb = tuple(int(v) for v in m.groups())
            for name, value in COLOURS.items():
                if value == rgb:
                    return name
            return "rgb%r" % (rgb,)
    return None


class PellboxServer:
    """One console server: settings below `config` (XDG_CONFIG_HOME; by default
    a folder of its own in `work`), log files in `work`, argv behind `prefix`
    (prlimit, say), extra environment in `env`, the user with `password`
    (None: the stored password stays)."""

    def __init__(self, program, work, name, root, password, user="u", extra=(), config=None, prefix=(), env=None):
        self.port = free_port()
        self.name = name
        self.config = config or os.path.join(work, name + "-config")
        os.makedirs(self.config, exist_ok=True)
        self.raw_path = os.path.join(work, name + ".raw")
        self.log_path = os.path.join(work, name + ".log")
        environment = dict(os.environ)
        environment["XDG_CONFIG_HOME"] = self.config
        environment.pop("PELLBOX_PASSWORD", None)
        if password is not None:
            environment["PELLBOX_PASSWORD"] = password
        environment.update(env or {})
        argv = list(prefix) + [program, "--console", "--port", str(self.port), "--root", root, "--user", user]
        argv += list(extra)
        self._raw = open(self.raw_path, "wb")
        self._plain = open(self.log_path, "wb")
        self.pid, self._fd = _spawn(argv, environment)
        self._pump = threading.Thread(target=_pump, args=(self._fd, self._raw, self._plain), daemon=True)
        self._pump.start()
        self.status = None
        if not self.wait_for("# Server started, waiting for incoming connections..."):
            self.kill()
            raise RuntimeError("the server did not start:\n" + self.text())

    def lines(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read().split("\n")

    def text(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def mark(self):
        """The number of complete lines so far; lines(...)[mark:] are the newer ones."""
        return len(self.lines()) - 1

    def wait_for(self, text, count=1, since=0, seconds=60):
        """Until `count` lines after `since` contain `text` (no longer than the program runs)."""
        end = time.time() + seconds
        while time.time() < end:
            if sum(text in line for line in self.lines()[since:]) >= count:
                return True
            if not self.alive():
                return sum(text in line for line in self.lines()[since:]) >= count
            time.sleep(0.05)
        return False

    def colour_of(self, line):
        return colour_of(self.raw_path, line)

    def alive(self):
        if self.status is not None:
            return False
        pid, status = os.waitpid(self.pid, os.WNOHANG)
        if pid == 0:
            return True
        self.status = _status(status)
        return False

    def stop(self, seconds=30):
        """SIGTERM; returns the exit status. A program that has not ended after
        `seconds` is killed (status -9): a test must not hang with it."""
        if self.alive():
            os.kill(self.pid, signal.SIGTERM)
            end = time.time() + seconds
            while self.alive() and time.time() < end:
                time.sleep(0.05)
            if self.status is None:
                print("  (the program did not end within %d s of SIGTERM: killed)" % seconds)
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                self.status = -9
        self._pump.join(30)
        for f in (self._raw, self._plain):
            if not f.closed:
                f.close()
        try:
            os.close(self._fd)
        except OSError:
            pass
        return self.status

    def kill(self):
        if self.alive():
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass
            self.status = -1


def main():
    if sys.argv[1:] == ["--free-port"]:
        print(free_port())
        return 0
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        print(__doc__)
        return 2
    raw = open(sys.argv[1], "wb")
    plain = open(sys.argv[2], "wb")
    pid, fd = _spawn(sys.argv[4:])

    def forward(signum, _frame):
        try:
            os.kill(pid, signum)
        except OSError:
            pass

    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    _pump(fd, raw, plain)
    while True:
        try:
            _, status = os.waitpid(pid, 0)
            break
        except InterruptedError:
            continue
    return _status(status)


if __name__ == "__main__":
    sys.exit(main())
