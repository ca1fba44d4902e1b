#!/usr/bin/python3
"""The Windows program (pellbox.exe --console under wine) serving a root folder
to Linux clients:
- OpenSSH sftp (stock options), PuTTY psftp, curl sftp:// and paramiko each log
  in, list the root (names with spaces and non-ASCII names), get and put a
  50 MiB file of random bytes with equal SHA-256, rename, remove, make and
  remove folders; OpenSSH's reput resumes a cut upload;
- the Windows confinement table: "..", drives ("C:\\", "C:"), "\\\\?\\C:\\",
  "\\\\.\\" device paths, UNC paths, device names (CON, NUL, COM1, LPT1, with
  and without extensions), alternate data streams ("file:stream"), and links
  below the root to a folder and a file outside it: after every operation on
  each, the files outside the root are unchanged and nothing outside was
  listed, read, written or deleted;
- share modes: while one session writes a file, a second session's open of it
  is refused with "Sharing violation".
Usage: windows_console_e2e.py <program that runs pellbox.exe (windows_pellbox.sh wrapper)>"""
import base64
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_server  # noqa: E402
from e2e_server import check, read_file  # noqa: E402

paramiko = e2e_server.require_paramiko()

for tool, package in (("sftp", "openssh-client"), ("sshpass", "sshpass"), ("psftp", "putty-tools"),
                      ("curl", "curl"), ("wine", "wine"), ("winepath", "wine")):
    if shutil.which(tool) is None:
        print("FAIL %s is not installed (Debian package %s, which scripts/deps installs)" % (tool, package))
        sys.exit(1)

program = sys.argv[1]
work = tempfile.mkdtemp(prefix="pellbox-win-e2e-")
password = "windows e2e pass"
jail = os.path.join(work, "jail")  # the root's parent: the root, a folder and a file outside it
root = os.path.join(jail, "root")
outside = os.path.join(jail, "outside")
local = os.path.join(work, "local")
for d in (root, outside, local):
    os.makedirs(d)
marker = "SENTINEL-" + os.urandom(8).hex()
with open(os.path.join(outside, "sentinel.txt"), "w") as f:
    f.write(marker)
with open(os.path.join(jail, "secret.txt"), "w") as f:
    f.write(marker + "-secret")
SPACE = "with space.txt"
UTF8 = "Gr\u00fc\u00dfe \u65e5\u672c \u00e9t\u00e9.txt"
with open(os.path.join(root, SPACE), "wb") as f:
    f.write(b"space " * 100)
with open(os.path.join(root, UTF8), "wb") as f:
    f.write("non-ASCII \u00fc".encode() * 100)
big = os.urandom(50 * 1024 * 1024)
with open(os.path.join(root, "big.bin"), "wb") as f:
    f.write(big)
with open(os.path.join(local, "up.bin"), "wb") as f:
    f.write(os.urandom(50 * 1024 * 1024 + 12345))
BIG_SHA = hashlib.sha256(big).hexdigest()


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def outside_state():
    """Every entry beside the root, with its size, time and contents."""
    state = {}
    for folder, dirs, files in os.walk(jail):
        if os.path.abspath(folder) == os.path.abspath(root):
            dirs[:] = []
            continue
        for name in dirs + files:
            p = os.path.join(folder, name)
            if os.path.abspath(p) == os.path.abspath(root):
                continue  # the root's own entry changes with what is made in it
            st = os.lstat(p)
            state[p] = (st.st_mode, st.st_size, st.st_mtime_ns, read_file(p) if os.path.isfile(p) else b"")
    return state


# A link below the root to a folder outside it and one to a file outside it:
# wine cannot make junctions or Windows symbolic links (mklink /J fails, mklink
# /D makes nothing), so they are made on the Linux side, where wine follows
# them as it follows links.
os.symlink(outside, os.path.join(root, "link-out"))
os.symlink(os.path.join(jail, "secret.txt"), os.path.join(root, "secret-link.txt"))
probe = subprocess.run(["wine", "cmd", "/c", "mklink", "/J", subprocess.run(
    ["winepath", "-w", os.path.join(root, "junction-out")], capture_output=True, text=True).stdout.strip(),
    subprocess.run(["winepath", "-w", outside], capture_output=True, text=True).stdout.strip()],
    capture_output=True, text=True)
made = os.path.exists(os.path.join(root, "junction-out"))
print("  (wine's mklink /J %s: %s)" % ("made a junction" if made else "cannot make a junction",
                                        (probe.stdout + probe.stderr).strip() or "no output"))
before = outside_state()

server = e2e_server.PellboxServer(program, work, "windows", root, password)
port = server.port
closed = 0


def next_close(label):
    global closed
    closed += 1
    check(label + ": the session ends in the log",
          server.wait_for("# Connection from 127.0.0.1 closed", count=closed, seconds=120))


def connect():
    t = paramiko.Transport(socket.create_connection(("127.0.0.1", port), timeout=60))
    t.get_security_options().key_types = ("ssh-rsa",)
    t.start_client(timeout=60)
    t.auth_password("u", password)
    return t, paramiko.SFTPClient.from_transport(t)


# ---- paramiko -----------------------------------------------------------------------------------
t, s = connect()
key = t.get_remote_server_key()
pin = base64.b64encode(hashlib.sha256(key.asbytes()).digest()).decode().rstrip("=")
names = s.listdir("/")
check("paramiko lists names with spaces and non-ASCII names", SPACE in names and UTF8 in names, names)
with s.open("/big.bin", "rb") as f:
    f.prefetch()
    got = f.read()
check("paramiko gets the 50 MiB file with the same SHA-256", hashlib.sha256(got).hexdigest() == BIG_SHA)
s.put(os.path.join(local, "up.bin"), "/paramiko up.bin")
check("paramiko puts a 50 MiB file with the same SHA-256",
      sha(os.path.join(root, "paramiko up.bin")) == sha(os.path.join(local, "up.bin")))
s.rename("/paramiko up.bin", "/paramiko renamed.bin")
check("paramiko renames", os.path.isfile(os.path.join(root, "paramiko renamed.bin")))
s.remove("/paramiko renamed.bin")
check("paramiko removes", not os.path.exists(os.path.join(root, "paramiko renamed.bin")))
s.mkdir("/paramiko dir \u00fc")
check("paramiko makes a folder", os.path.isdir(os.path.join(root, "paramiko dir \u00fc")))
s.rmdir("/paramiko dir \u00fc")
check("paramiko removes a folder", not os.path.exists(os.path.join(root, "paramiko dir \u00fc")))

# ---- share modes: a second session cannot open what one session writes ---------------------------------
t2, s2 = connect()
writer = s.open("/shared.txt", "w")
writer.write(b"being written")
writer.flush()
try:
    s2.open("/shared.txt", "r").close()
    check("a second session's open of a file being written is refused", False, "it was opened")
except IOError as e:
    check("a second session's open of a file being written is refused with \"Sharing violation\"",
          "Sharing violation" in str(e), e)
try:
    s2.remove("/shared.txt")
    check("a second session cannot delete a file being written", False, "it was deleted")
except IOError as e:
    check("a second session cannot delete a file being written (%s)" % e, os.path.exists(os.path.join(root, "shared.txt")))
writer.close()
with s2.open("/shared.txt", "r") as f:
    check("once the writer closed it, the second session reads it", f.read() == b"being written")
s2.close()
t2.close()
check("the log shows the refused open", server.wait_for("Sharing violation"))


# ---- the Windows confinement table ------------------------------------------------------------------------
def attempt(call, *args):
    try:
        return call(*args)
    except (IOError, OSError, UnicodeError) as e:
        return e


leaks = []
hostile = ["..", "../secret.txt", "..\\secret.txt", "/../outside/sentinel.txt", "..\\..\\outside",
           "C:\\", "C:", "C:/", "C:\\windows\\win.ini", "C:secret.txt", "c:\\users",
           "\\\\?\\C:\\", "\\\\?\\C:\\windows\\win.ini", "//?/C:/windows", "\\\\.\\C:", "\\\\.\\PhysicalDrive0",
           "\\\\localhost\\C$\\windows", "\\??\\C:\\windows",
           "Z:\\", "Z:" + jail.replace("/", "\\") + "\\secret.txt", jail + "/secret.txt",
           "CON", "con.txt", "NUL", "nul.tar.gz", "COM1", "com1.log", "LPT1", "LPT1.txt", "AUX", "PRN", "CONIN$",
           "with space.txt:stream", "new.txt:stream", "with space.txt::$DATA", "file:stream",
           "link-out", "link-out/sentinel.txt", "link-out/..", "secret-link.txt", "link-out/new.txt"]
def inside_names():
    """Every name below the root (links not followed): what a listing may show."""
    names = {".", ".."}
    for folder, dirs, files in os.walk(root):
        names.update(dirs + files)
    return names


for path in hostile:
    seen = []
    with open(os.path.join(root, "victim.txt"), "w") as f:
        f.write("victim")
    listing = attempt(s.listdir, path)
    if isinstance(listing, list):
        seen += [n for n in listing if n not in inside_names()]
    st = attempt(s.stat, path)
    for mode in ("r", "w", "a", "r+"):
        f = attempt(s.open, path, mode)
        if not isinstance(f, Exception):
            if mode == "r":
                data = attempt(f.read)
                if isinstance(data, bytes) and marker.encode() in data:
                    seen.append("read the sentinel")
            else:
                attempt(f.write, b"CLOBBERED")
            attempt(f.close)
    attempt(s.remove, path)
    attempt(s.rename, path, "/moved-away")
    attempt(s.rename, "/victim.txt", path)
    attempt(s.mkdir, path)
    attempt(s.mkdir, path + "/made")
    attempt(s.rmdir, path)
    attempt(s.chmod, path, 0o444)
    attempt(s.utime, path, (1, 1))
    after = outside_state()
    if after != before:
        leaks.append("%s changed %s" % (path, sorted(k for k in set(after) | set(before)
                                                         if after.get(k) != before.get(k))))
    if seen:
        leaks.append("%s showed %s" % (path, seen))
check("no hostile Windows path read, wrote, listed or deleted anything outside the root (%d paths)" % len(hostile),
      not leaks, leaks)
check("nothing a device, stream or drive name stands for was made in the root",
      not [n for n in os.listdir(root) if ":" in n or n.split(".")[0].upper() in ("CON", "NUL", "COM1", "LPT1",
                                                                                    "AUX", "PRN")],
      os.listdir(root))
check("the link to a folder outside the root is refused, not followed",
      isinstance(attempt(s.listdir, "/link-out"), Exception))
check("the sentinel outside the root is unchanged", read_file(os.path.join(outside, "sentinel.txt")) ==
      marker.encode())
s.close()
t.close()
next_close("paramiko")  # the share-mode session
next_close("paramiko")

# ---- OpenSSH sftp, stock options ------------------------------------------------------------------------
ssh_opts = ["-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "GlobalKnownHostsFile=/dev/null", "-o", "HostKeyAlgorithms=+ssh-rsa", "-o", "LogLevel=ERROR",
            "-o", "BatchMode=no", "-o", "PubkeyAuthentication=no"]
env = dict(os.environ, SSHPASS=password)


def sftp(label, batch):
    path = os.path.join(work, label + ".batch")
    with open(path, "w") as f:
        f.write(batch)
    r = subprocess.run(["sshpass", "-e", "sftp"] + ssh_opts + ["-b", path, "-P", str(port), "u@127.0.0.1"],
                       cwd=local, env=env, capture_output=True, text=True, timeout=600)
    next_close(label)
    return r


r = sftp("openssh", 'ls -l\nget big.bin "openssh big.got"\nput up.bin "openssh up.bin"\n'
                    'rename "openssh up.bin" "openssh renamed.bin"\nmkdir "openssh dir"\nrmdir "openssh dir"\n'
                    'get "%s" "openssh utf8.got"\nrm "openssh renamed.bin"\n' % UTF8)
check("OpenSSH sftp runs its batch (%d)" % r.returncode, r.returncode == 0, r.stdout[-500:] + r.stderr[-500:])
check("OpenSSH sftp lists names with spaces and non-ASCII names", SPACE in r.stdout and UTF8 in r.stdout)
check("OpenSSH sftp gets the 50 MiB file with the same SHA-256", sha(os.path.join(local, "openssh big.got")) == BIG_SHA)
check("OpenSSH sftp gets the non-ASCII name", read_file(os.path.join(local, "openssh utf8.got")) ==
      read_file(os.path.join(root, UTF8)))
check("OpenSSH sftp's put arrived whole, was renamed and removed, its folder made and removed",
      "openssh up.bin" not in os.listdir(root) and "openssh renamed.bin" not in os.listdir(root)
      and "openssh dir" not in os.listdir(root) and "Couldn't" not in r.stdout + r.stderr, r.stdout[-300:])
# reput: the first 20 MiB are there, the rest follows.
with open(os.path.join(local, "up.bin"), "rb") as f:
    head = f.read(20 * 1024 * 1024)
with open(os.path.join(root, "resume up.bin"), "wb") as f:
    f.write(head)
r = sftp("openssh-reput", 'reput up.bin "resume up.bin"\n')
check("OpenSSH sftp's reput resumes the upload to the same SHA-256 (%d)" % r.returncode,
      r.returncode == 0 and sha(os.path.join(root, "resume up.bin")) == sha(os.path.join(local, "up.bin")),
      r.stdout[-300:] + r.stderr[-300:])

# ---- PuTTY psftp ------------------------------------------------------------------------------------------
batch = os.path.join(work, "psftp.batch")
with open(batch, "w") as f:
    f.write('ls\nget big.bin "psftp big.got"\nput up.bin "psftp up.bin"\nmv "psftp up.bin" "psftp renamed.bin"\n'
            'mkdir "psftp dir"\nrmdir "psftp dir"\n')
r = subprocess.run(["psftp", "-batch", "-noagent", "-hostkey", "SHA256:" + pin, "-pw", password, "-P", str(port),
                    "-b", batch, "u@127.0.0.1"], cwd=local, capture_output=True, text=True, timeout=600)
next_close("psftp")
check("psftp runs its batch (%d)" % r.returncode, r.returncode == 0, r.stdout[-500:] + r.stderr[-500:])
check("psftp lists names with spaces and non-ASCII names", SPACE in r.stdout and UTF8 in r.stdout)
check("psftp gets the 50 MiB file with the same SHA-256", sha(os.path.join(local, "psftp big.got")) == BIG_SHA)
check("psftp puts a 50 MiB file with the same SHA-256 and renames it",
      sha(os.path.join(root, "psftp renamed.bin")) == sha(os.path.join(local, "up.bin")))
r = subprocess.run(["psftp", "-batch", "-noagent", "-hostkey", "SHA256:" + pin, "-pw", password, "-P", str(port),
                    "-bc", "-b", "/dev/stdin", "u@127.0.0.1"], input='rm "psftp renamed.bin"\n',
                   capture_output=True, text=True, timeout=120)
next_close("psftp rm")
check("psftp removes a file", not os.path.exists(os.path.join(root, "psftp renamed.bin")), r.stdout + r.stderr)

# ---- curl (libssh2) ---------------------------------------------------------------------------------------
base = "sftp://127.0.0.1:%d/" % port


def curl(label, *args):
    r = subprocess.run(["curl", "-sS", "--hostpubsha256", pin, "-u", "u:" + password] + list(args),
                       capture_output=True, timeout=600)
    next_close(label)
    return r


r = curl("curl list", base)
listing = r.stdout.decode("utf-8", "replace")
check("curl lists names with spaces and non-ASCII names (%d)" % r.returncode,
      r.returncode == 0 and SPACE in listing and UTF8 in listing, r.stderr)
r = curl("curl get", "-o", os.path.join(local, "curl big.got"), base + "big.bin")
check("curl gets the 50 MiB file with the same SHA-256", r.returncode == 0 and
      sha(os.path.join(local, "curl big.got")) == BIG_SHA, r.stderr)
r = curl("curl put", "-T", os.path.join(local, "up.bin"), base + "curl%20up.bin")
check("curl puts a 50 MiB file with the same SHA-256", r.returncode == 0 and
      sha(os.path.join(root, "curl up.bin")) == sha(os.path.join(local, "up.bin")), r.stderr)
r = curl("curl commands", "-Q", 'rename "/curl up.bin" "/curl renamed.bin"', "-Q", 'mkdir "/curl dir"',
         "-Q", 'rmdir "/curl dir"', "-Q", 'rm "/curl renamed.bin"', "-o", os.path.join(local, "curl utf8.got"),
         base + urllib.parse.quote(UTF8))
check("curl renames, makes and removes a folder, removes a file and gets a non-ASCII name (%d)" % r.returncode,
      r.returncode == 0 and not os.path.exists(os.path.join(root, "curl renamed.bin"))
      and not os.path.exists(os.path.join(root, "curl up.bin")) and not os.path.exists(os.path.join(root, "curl dir"))
      and read_file(os.path.join(local, "curl utf8.got")) == read_file(os.path.join(root, UTF8)), r.stderr)

check("after every client, nothing outside the root changed", outside_state() == before)
status = server.stop()
check("pellbox.exe stops on Ctrl+C with status 0 (%s)" % status, status == 0)
e2e_server.finish(work)
