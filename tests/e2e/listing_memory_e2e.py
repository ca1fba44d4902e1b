#!/usr/bin/python3
"""Listings of a large folder, against the console program: a folder of
50,000 files is opened 100 times at once by one client (100 OPENDIR handles,
each with its first READDIR answered) while the server's resident memory is
watched; it must stay within 64 MiB of its value when idle (logged; the bound
is a limit, not a speed). Then honest clients list the whole folder: paramiko
(listdir) and OpenSSH sftp (ls -1 in batch mode) each see all 50,000 names.

Resident memory is the allocator's business, so the program given is one
built without sanitizers (as for the memory test after a burst).

Usage: listing_memory_e2e.py <path to pellbox>"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_server  # noqa: E402
from e2e_server import check, finish, status_field  # noqa: E402
from fault_lib import login  # noqa: E402

from paramiko.sftp import CMD_CLOSE, CMD_HANDLE, CMD_NAME, CMD_OPENDIR, CMD_READDIR  # noqa: E402

PASSWORD = "listing memory 50k"
ENTRIES = 50000
LISTINGS = 100
BOUND_KIB = 64 * 1024


def vm_rss(pid):
    return status_field(pid, "VmRSS")


def main():
    program = sys.argv[1]
    sftp_tool = shutil.which("sftp")
    if not sftp_tool:
        print("FAIL OpenSSH's sftp is not installed (Debian package openssh-client, which scripts/deps installs)")
        return 1
    work = tempfile.mkdtemp(prefix="pellbox-listing-")
    root = os.path.join(work, "root")
    big = os.path.join(root, "big")
    os.makedirs(big)
    names = ["entry-%05d.txt" % i for i in range(ENTRIES)]
    for name in names:
        os.close(os.open(os.path.join(big, name), os.O_CREAT | os.O_WRONLY, 0o644))
    with open(os.path.join(root, "small.txt"), "w") as f:
        f.write("small\n")

    server = e2e_server.PellboxServer(program, work, "listing", root, PASSWORD)
    try:
        # Warm-up: what a first session builds once is there before the measurement.
        for _ in range(2):
            t, sftp = login(server, PASSWORD, timeout=120)
            sftp.listdir("/")
            t.close()
        time.sleep(1)
        idle = vm_rss(server.pid)
        print("     idle: VmRSS %d KiB" % idle, flush=True)

        # 100 listings of the large folder held open at once, each with one batch read.
        t, sftp = login(server, PASSWORD, timeout=120)
        handles = []
        for i in range(LISTINGS):
            kind, msg = sftp._request(CMD_OPENDIR, "/big")
            if kind != CMD_HANDLE:
                break
            handles.append(msg.get_binary())
        check("%d listings of the large folder are open at once" % LISTINGS, len(handles) == LISTINGS,
              len(handles))
        first_batches = []
        for h in handles:
            kind, msg = sftp._request(CMD_READDIR, h)
            first_batches.append(msg.get_int() if kind == CMD_NAME else -1)
        check("each answers its first READDIR with a batch of at most 64 entries",
              all(0 < n <= 64 for n in first_batches), sorted(set(first_batches)))
        peak = idle
        for _ in range(5):
            peak = max(peak, vm_rss(server.pid))
            time.sleep(0.2)
        print("     with %d listings of %d entries open: VmRSS %d KiB (+%d KiB over idle; bound +%d KiB)" %
              (len(handles), ENTRIES, peak, peak - idle, BOUND_KIB), flush=True)
        check("resident memory stays within 64 MiB of idle with the listings open (%d -> %d KiB)" % (idle, peak),
              peak - idle <= BOUND_KIB, "%d KiB more" % (peak - idle))
        for h in handles:
            sftp._request(CMD_CLOSE, h)
        check("the server is alive", server.alive())

        # Honest clients list the whole folder.
        listed = sftp.listdir("/big")
        check("paramiko's listdir lists all %d entries" % ENTRIES, sorted(listed) == names,
              "%d entries" % len(listed))
        t.close()

        askpass = os.path.join(work, "askpass")
        with open(askpass, "w") as f:
            f.write("#!/bin/sh\necho '%s'\n" % PASSWORD)
        os.chmod(askpass, 0o700)
        env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY="")
        batch = os.path.join(work, "batch")
        with open(batch, "w") as f:
            f.write("ls -1 /big\n")
        p = subprocess.run([sftp_tool, "-F", "/dev/null", "-o", "HostKeyAlgorithms=+ssh-rsa",
                            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                            "-o", "GlobalKnownHostsFile=/dev/null", "-o", "PubkeyAuthentication=no",
                            "-o", "BatchMode=no", "-b", batch, "-P", str(server.port), "u@127.0.0.1"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                           text=True, timeout=600)
        shown = [os.path.basename(line.strip()) for line in p.stdout.split("\n")
                 if line.strip() and not line.startswith("sftp>")]
        check("OpenSSH sftp's ls -1 ends normally (%d)" % p.returncode, p.returncode == 0, p.stderr[-500:])
        check("OpenSSH sftp's ls -1 lists all %d entries" % ENTRIES, sorted(shown) == names,
              "%d entries" % len(shown))
        check("the server is still alive", server.alive())
    finally:
        status = server.stop()
    check("the server stops normally (%s)" % status, status == 0)
    finish(work)


if __name__ == "__main__":
    sys.exit(main())
