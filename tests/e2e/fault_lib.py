"""Helpers of the machine-fault tests (fault_*_e2e.py): the console program
started with a settings folder of the test's choosing and, where the fault
needs it, behind a command prefix (prlimit, setpriv); paramiko logins; mounts
the tests make and remove; checks that count failures.

The program runs on a pseudo-terminal as e2e_server.py runs it, so its log is
kept twice: raw (with colours) and as plain lines.

A fault the test cannot bring about (no mount, no user to run as) is a
failure of the test, never a skip."""
import os
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_server  # noqa: E402
from e2e_server import check, finish  # noqa: E402,F401 - the tests take them from here

paramiko = e2e_server.require_paramiko()

SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "ERROR: ThreadSanitizer", "runtime error:")


def work_folder():
    return tempfile.mkdtemp(prefix="pellbox-fault-")


def run(argv):
    """Runs a command; True when it succeeded (its output is shown when not)."""
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        print("  (%s: %s)" % (" ".join(argv), p.stdout.strip()))
    return p.returncode == 0


def mount_tmpfs(path, size, readonly=False, inodes=None):
    """Mounts a fresh tmpfs of `size` (with at most `inodes` entries, its own
    folder included, when given) on path; exits with a failure when it cannot."""
    options = "size=%s,mode=0755" % size + (",ro" if readonly else "") + (",nr_inodes=%d" % inodes if inodes else "")
    if not run(["mount", "-t", "tmpfs", "-o", options, "pellbox-fault", path]):
        check("a tmpfs can be mounted on %s (the test runs as root with mount rights)" % path, False)
        finish(os.path.dirname(path))


def umount(path):
    run(["umount", "-l", path])


class FaultServer(e2e_server.PellboxServer):
    """A console server as the end-to-end tests start it, with the figures the
    fault tests look at."""

    def since(self, mark):
        return self.lines()[mark:]

    def cpu_seconds(self):
        """User and system time the server has used so far."""
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def threads(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return 0

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def stop_and_check(self, label="the server"):
        status = self.stop()
        check("%s stops on SIGTERM with status 0 (%s)" % (label, status), status == 0)
        log = self.text()
        check("%s logged no sanitizer report" % label, not any(s in log for s in SANITIZER_REPORTS),
              [line for line in log.split("\n") if any(s in line for s in SANITIZER_REPORTS)][:3])


def login(server, password, timeout=30):
    """A paramiko transport logged in as "u", and an SFTP client on it."""
    t = paramiko.Transport(socket.create_connection(("127.0.0.1", server.port), timeout=timeout))
    t.get_security_options().key_types = ("ssh-rsa", "rsa-sha2-256", "rsa-sha2-512")
    t.start_client(timeout=timeout)
    t.auth_password("u", password)
    t.set_keepalive(0)
    sftp = paramiko.SFTPClient.from_transport(t)
    sftp.get_channel().settimeout(timeout)
    return t, sftp


def refusal(call, *args):
    """Runs call(*args): the error text when the server answered with an error
    status, None when it succeeded. Any other failure (a lost session) raises."""
    try:
        call(*args)
    except IOError as e:
        if isinstance(e, (socket.timeout, EOFError)) or isinstance(e, paramiko.SSHException):
            raise
        return str(e) or repr(e)
    return None


def hold_connections(server, count):
    """Opens up to `count` plain TCP connections to the server and holds them."""
    held = []
    for _ in range(count):
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", server.port))
            held.append(s)
        except OSError:
            s.close()
    return held


def what_connections_got(held, wait=0.2):
    """What each held connection got: (greeted with the server's
    identification, closed by the server, still waiting)."""
    greeted = closed = waiting = 0
    for s in held:
        s.settimeout(wait)
        try:
            data = s.recv(256)
            if data.startswith(b"SSH-"):
                greeted += 1
            else:
                closed += 1
        except socket.timeout:
            waiting += 1
        except OSError:
            closed += 1
    print("  (%d greeted, %d closed by the server, %d left waiting)" % (greeted, closed, waiting))
    return greeted, closed, waiting


def open_until_refused(sftp, paths, mode="rb"):
    """Opens the paths one after another and keeps them open until an open is
    refused: the open files and the refusal's text (None when none was)."""
    files = []
    for path in paths:
        try:
            files.append(sftp.open(path, mode))
        except IOError as e:
            return files, str(e)
    return files, None


def log_lines_with(server, text, since=0):
    return [line for line in server.lines()[since:] if text in line]
