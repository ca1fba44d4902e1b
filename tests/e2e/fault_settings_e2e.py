#!/usr/bin/python3
"""A settings folder the program cannot write, with the console program and
paramiko. Two ways: the settings folder cannot be made (a plain file stands
where a folder of its path belongs), and the settings folder is a read-only
mount (a bind mount remounted read-only; the test runs as root, for whom
permission bits would not stop a write).

What the log shows: the program starts anyway, and each save that fails (at
the start, which saves the options given, and at the stop) leaves one line
"# The settings could not be saved: ..." in orange that names the folder or
file and the reason. What the client meets: the server serves as usual (a
login with the password given at the start, or the stored one, and a
listing). The stored file stays as it was; the program stops with status 0.
Usage: fault_settings_e2e.py <path to pellbox>"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fault_lib import FaultServer, check, finish, login, run, umount, work_folder  # noqa: E402

program = sys.argv[1]
work = work_folder()
root = os.path.join(work, "root")
os.makedirs(root)
open(os.path.join(root, "file.txt"), "wb").close()
password = "settings e2e pass"
SAVE_FAILED = "# The settings could not be saved: "


def serves(server, label):
    t, sftp = login(server, password)
    check("%s: a client logs in and lists the root" % label, sftp.listdir("/") == ["file.txt"])
    t.close()


def save_failures(server):
    return [line for line in server.lines() if line.startswith(SAVE_FAILED)]


# ---- the settings folder cannot be made ---------------------------------------------------------
blocked = os.path.join(work, "blocked-config")
os.makedirs(blocked)
open(os.path.join(blocked, "Quorvex.me"), "wb").close()  # where the program's folder belongs
server = FaultServer(program, work, "blocked", root, password, config=blocked)
try:
    lines = save_failures(server)
    check("folder cannot be made: the program starts and says the settings were not saved", len(lines) >= 1,
          server.lines()[:12])
    if lines:
        check("... naming the folder and the reason",
              os.path.join(blocked, "Quorvex.me") in lines[0] and "Not a directory" in lines[0], lines[0])
        check("... in orange", server.colour_of(lines[0]) == "refusal orange", server.colour_of(lines[0]))
    serves(server, "folder cannot be made")
finally:
    before = len(save_failures(server))
    server.stop_and_check("folder cannot be made: the server")
check("folder cannot be made: the save at the stop is reported too", len(save_failures(server)) > before)
check("folder cannot be made: nothing was written in its place",
      os.path.isfile(os.path.join(blocked, "Quorvex.me")) and os.path.getsize(os.path.join(blocked, "Quorvex.me")) == 0)

# ---- the settings folder is read-only ----------------------------------------------------------------
config = os.path.join(work, "ro-config")
first = FaultServer(program, work, "first", root, password, config=config)
first.stop_and_check("the first run (settings written)")
folder = os.path.join(config, "Quorvex.me", "Pellbox")
stored = open(os.path.join(folder, "config.json"), "rb").read()
if not (run(["mount", "--bind", folder, folder]) and run(["mount", "-o", "remount,bind,ro", folder, folder])):
    check("the settings folder can be made a read-only mount (the test runs as root with mount rights)", False)
    finish(work)
try:
    # No new password: the stored one stays (every start saves the options given).
    server = FaultServer(program, work, "readonly", root, None, config=config)
    lines = save_failures(server)
    check("read-only folder: the program starts and says the settings were not saved", len(lines) >= 1,
          server.lines()[:12])
    if lines:
        check("... naming the file and the reason",
              folder in lines[0] and "Read-only file system" in lines[0], lines[0])
    serves(server, "read-only folder (stored password)")
    server.stop_and_check("read-only folder: the server")
    check("read-only folder: the stored file is unchanged",
          open(os.path.join(folder, "config.json"), "rb").read() == stored)
finally:
    umount(folder)

finish(work)
