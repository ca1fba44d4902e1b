#!/usr/bin/python3
"""Files over SFTP with paramiko against the console program: listdir_attr,
stat, utime, a rename onto an existing name (refused), remove, reads and
writes at offsets and the open modes that resume or refuse; key re-exchanges
started by the client between SFTP operations; the lines one session leaves in
the log (in order, with its 26-character ID and their colours) and two
sessions at once with their own IDs; a table of hostile paths (absolute, "..",
backslashes, "C:", NUL bytes, non-UTF-8 bytes, 4,000-character names, links to
/etc/passwd and to the root's parent) that must not read, write, list, rename
or delete anything outside the root.
Usage: sftp_paramiko_e2e.py <path to pellbox>"""
import errno
import hashlib
import io
import os
import shutil
import socket
import stat
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_server  # noqa: E402
from e2e_server import read_file  # noqa: E402

paramiko = e2e_server.require_paramiko()

failures = 0


def check(label, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + label + ("" if ok else "  " + str(detail)))
    if not ok:
        failures += 1


def refused(call, *args):
    """Runs call(*args); True when the server answered with an error status."""
    try:
        call(*args)
    except IOError:
        return True
    return False


def sha(data):
    return hashlib.sha256(data).hexdigest()


program = sys.argv[1]
work = tempfile.mkdtemp()
password = "paramiko e2e pass"
jail = os.path.join(work, "jail")  # the root's parent: the root and the sentinel only
root = os.path.join(jail, "root")
os.makedirs(os.path.join(root, "tree", "level one", "level two"))
os.makedirs(os.path.join(root, "tree", "ünïcödé dir"))
os.makedirs(os.path.join(root, "tree", "empty dir"))
os.makedirs(os.path.join(root, "etc"))
marker = b"SENTINEL-" + os.urandom(8).hex().encode()
sentinel = os.path.join(jail, "outside-sentinel.txt")
with open(sentinel, "wb") as f:
    f.write(marker + b"\n")
os.utime(sentinel, (978307200, 978307200))
files = {
    "thousand.bin": os.urandom(1000),
    "data.bin": os.urandom(300000),
    "with space.txt": b"a text with spaces\n" * 50,
    "Grüße – 日本語.txt": os.urandom(3000),
    "empty file": b"",
    "victim.txt": b"victim\n",
    "tree/level one/level two/deep file.bin": os.urandom(100000),
    "tree/ünïcödé dir/ä b.txt": b"\xc3\xa4 b\n",
    "etc/passwd": b"decoy passwd of the served root\n",
}
for name, data in files.items():
    with open(os.path.join(root, name), "wb") as f:
        f.write(data)
os.symlink("/etc/passwd", os.path.join(root, "passwd link"))
os.symlink("..", os.path.join(root, "parent link"))
os.symlink(jail, os.path.join(root, "jail link"))
os.symlink(sentinel, os.path.join(root, "sentinel link"))

server = e2e_server.PellboxServer(program, work, "paramiko", root, password)
with open(os.path.join(server.config, "Quorvex.me", "Pellbox", "config.json"), encoding="utf-8") as f:
    import json
    host_key = paramiko.RSAKey.from_private_key(io.StringIO(json.load(f)["ServerKey"].replace("\r\n", "\n")))
closed = 0


def connect():
    t = paramiko.Transport(socket.create_connection(("127.0.0.1", server.port), timeout=30))
    t.get_security_options().key_types = ("ssh-rsa",)
    t.start_client(timeout=30)
    assert t.get_remote_server_key().asbytes() == host_key.asbytes(), "the server showed another host key"
    t.auth_password("u", password)
    return t


def session_id(count):
    """The ID of the count-th SFTP session of the log (1 is the first)."""
    assert server.wait_for("# Client session assigned [", count), "no session " + str(count)
    ids = [line[len("# Client session assigned ["):-1] for line in server.lines()
           if line.startswith("# Client session assigned [")]
    return ids[count - 1]


def close(t):
    global closed
    t.close()
    closed += 1
    server.wait_for("# Connection from 127.0.0.1 closed [", closed)


try:
    # ---- listdir_attr, stat, utime ------------------------------------------------------------
    t = connect()
    check("paramiko logs in and sees the stored host key", t.is_authenticated())
    sftp = paramiko.SFTPClient.from_transport(t)
    entries = {a.filename: a for a in sftp.listdir_attr("/")}
    on_disk = {n for n in os.listdir(root) if not os.path.islink(os.path.join(root, n))}
    check("listdir_attr names every file and folder of the root", on_disk <= set(entries), on_disk - set(entries))
    check("listdir_attr leaves out . and ..", "." not in entries and ".." not in entries)
    for name in ("thousand.bin", "data.bin", "Grüße – 日本語.txt", "empty file", "with space.txt"):
        a = entries.get(name)
        check("listdir_attr: '%s' is a file of %d bytes" % (name, len(files[name])),
              a is not None and stat.S_ISREG(a.st_mode) and a.st_size == len(files[name]), a)
    check("listdir_attr: 'tree' is a folder", "tree" in entries and stat.S_ISDIR(entries["tree"].st_mode))
    check("listdir_attr carries the server's long names",
          entries["thousand.bin"].longname.startswith("-rw-rw-rw-   1 user     group        1000 ") and
          entries["thousand.bin"].longname.endswith(" thousand.bin"), entries["thousand.bin"].longname)
    nested = {a.filename for a in sftp.listdir_attr("/tree/ünïcödé dir")}
    check("listdir_attr of a nested non-ASCII folder", nested == {"ä b.txt"}, nested)

    st = sftp.stat("/thousand.bin")
    disk = os.stat(os.path.join(root, "thousand.bin"))
    # Version 3 carries whole seconds: the server sends the time rounded to the nearest one.
    rounded = (disk.st_mtime_ns + 500000000) // 1000000000
    check("stat gives the size and the modification time (to the nearest second)",
          st.st_size == 1000 and st.st_mtime == rounded and stat.S_ISREG(st.st_mode),
          (st.st_size, st.st_mtime, disk.st_mtime_ns))
    check("stat of a folder", stat.S_ISDIR(sftp.stat("/tree/level one").st_mode))
    try:
        sftp.stat("/missing")
        check("stat of a missing file is refused with 'no such file'", False)
    except IOError as e:
        check("stat of a missing file is refused with 'no such file'", e.errno == errno.ENOENT, e)

    sftp.utime("/thousand.bin", (1000000000, 1111111111))
    disk = os.stat(os.path.join(root, "thousand.bin"))
    check("utime sets both times on disk", (int(disk.st_atime), int(disk.st_mtime)) == (1000000000, 1111111111),
          (disk.st_atime, disk.st_mtime))
    st = sftp.stat("/thousand.bin")
    check("and stat reports them", (st.st_atime, st.st_mtime) == (1000000000, 1111111111), st)

    # ---- rename, remove -----------------------------------------------------------------------
    with sftp.open("/first.txt", "w") as f:
        f.write(b"first")
    with sftp.open("/second.txt", "w") as f:
        f.write(b"second")
    check("rename onto an existing name is refused", refused(sftp.rename, "/first.txt", "/second.txt"))
    check("and both files stay as they were",
          read_file(os.path.join(root, "first.txt")) == b"first" and read_file(os.path.join(root, "second.txt")) == b"second")
    sftp.rename("/first.txt", "/tree/renamed ü.txt")
    check("rename to a new name in another folder",
          not os.path.exists(os.path.join(root, "first.txt")) and
          read_file(os.path.join(root, "tree", "renamed ü.txt")) == b"first")
    sftp.remove("/second.txt")
    check("remove deletes the file", not os.path.exists(os.path.join(root, "second.txt")))
    try:
        sftp.remove("/second.txt")
        check("remove of a missing file is refused with 'no such file'", False)
    except IOError as e:
        check("remove of a missing file is refused with 'no such file'", e.errno == errno.ENOENT, e)
    sftp.mkdir("/made by paramiko")
    check("mkdir", os.path.isdir(os.path.join(root, "made by paramiko")))
    sftp.rmdir("/made by paramiko")
    check("rmdir", not os.path.exists(os.path.join(root, "made by paramiko")))

    # ---- reads and writes at offsets, open modes ------------------------------------------------------
    model = bytearray(os.urandom(65536))
    with sftp.open("/offsets.bin", "w+") as f:
        f.write(bytes(model))
        f.seek(1000)
        f.write(b"X" * 500)
        model[1000:1500] = b"X" * 500
        f.seek(70000)
        f.write(b"tail")
        model += b"\0" * (70000 - len(model)) + b"tail"
        f.seek(65530)
        got = f.read(10)
        check("a read at an offset inside a written file", got == bytes(model[65530:65540]), got)
    check("writes at offsets (one past the end) leave the file as expected",
          read_file(os.path.join(root, "offsets.bin")) == bytes(model))
    with sftp.open("/data.bin", "r") as f:
        parts = list(f.readv([(0, 10), (123456, 5000), (299990, 10)]))
        check("readv reads three ranges",
              parts == [files["data.bin"][0:10], files["data.bin"][123456:128456], files["data.bin"][299990:300000]])
        f.seek(200000)
        check("seek and read", f.read(100) == files["data.bin"][200000:200100])
        f.seek(299999)
        check("a read over the end gets the last byte, then end of file", f.read(100) == files["data.bin"][299999:] and
              f.read(100) == b"")
    # (prefetch is given the size here; sftp_files_paramiko_e2e.py lets it ask
    # the server through FSTAT)
    with sftp.open("/data.bin", "r") as f:
        f.prefetch(300000)
        check("a prefetched read of 300 kB", f.read() == files["data.bin"])
    with sftp.open("/offsets.bin", "r+") as f:
        f.seek(4)
        f.write(b"r+")
        model[4:6] = b"r+"
    check("open for reading and writing keeps the rest of the file",
          read_file(os.path.join(root, "offsets.bin")) == bytes(model))
    with sftp.open("/offsets.bin", "a") as f:
        f.write(b"appended")
        model += b"appended"
    check("open for appending writes at the end", read_file(os.path.join(root, "offsets.bin")) == bytes(model))
    check("an exclusive create of an existing file is refused", refused(sftp.open, "/offsets.bin", "x+"))
    check("and leaves it whole", read_file(os.path.join(root, "offsets.bin")) == bytes(model))
    with sftp.open("/fresh.bin", "x+") as f:
        f.write(b"fresh")
    check("an exclusive create of a new file", read_file(os.path.join(root, "fresh.bin")) == b"fresh")
    with sftp.open("/offsets.bin", "w") as f:
        f.write(b"short")
    check("open for writing empties the file first", read_file(os.path.join(root, "offsets.bin")) == b"short")
    sftp.close()
    close(t)

    # ---- key re-exchanges between SFTP operations -----------------------------------------------
    mark = server.mark()
    t = connect()
    sftp = paramiko.SFTPClient.from_transport(t)
    payload = os.urandom(2 * 1024 * 1024)
    with sftp.open("/rekey.bin", "w") as f:
        f.set_pipelined(True)
        f.write(payload[:1024 * 1024])
        t.renegotiate_keys()
        f.write(payload[1024 * 1024:])
    t.renegotiate_keys()
    with sftp.open("/rekey.bin", "r") as f:
        f.prefetch(len(payload))
        back = f.read()
    t.renegotiate_keys()
    names = sftp.listdir("/")
    check("three key re-exchanges between and during SFTP operations leave the data intact",
          back == payload and read_file(os.path.join(root, "rekey.bin")) == payload and "rekey.bin" in names)
    sftp.close()
    close(t)
    new = server.lines()[mark:]
    check("the log shows four key exchanges of this connection",
          sum(line == "# Incoming connection from: 127.0.0.1" for line in new) == 4)
    check("each still lists one active connection",
          sum(line == "  * 127.0.0.1       -> 1 active connection" for line in new) == 4 and
          not any(line.endswith("active connections") for line in new))
    check("and the close counts it once", "# Connection from 127.0.0.1 closed [0 connections still active]" in new)

    # ---- the log of one session ---------------------------------------------------------------------
    mark = server.mark()
    sessions = sum(line.startswith("# Client session assigned [") for line in server.lines())
    t = connect()
    sftp = paramiko.SFTPClient.from_transport(t)
    sid = session_id(sessions + 1)
    sftp.listdir("/")
    with sftp.open("/thousand.bin", "r") as f:
        data = f.read()
    check("the 1000-byte download", data == files["thousand.bin"])
    check("deleting a missing file is refused", refused(sftp.remove, "/missing.txt"))
    st = sftp.stat("/")
    check("the attributes of / are a folder with the owner's rwx and size 0",
          stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700 and st.st_size == 0, st)
    check("an attribute request for a missing path is refused", refused(sftp.stat, "/nowhere"))
    with sftp.open("/five.bin", "w") as f:
        f.write(b"12345")
    sftp.close()
    close(t)
    server.wait_for("# Client session terminated [" + sid + "]")
    new = server.lines()[mark:]
    local_name = os.path.join(root, "thousand.bin")
    five_name = os.path.join(root, "five.bin")
    wanted = [
        ("# Client session assigned [%s]" % sid, "black"),
        ("> [%s] Request list of directory: /" % sid, "request blue"),
        ("< [%s] Directory list sent" % sid, "success green"),
        ("> [%s] Request to open file: /thousand.bin" % sid, "request blue"),
        ("< [%s] File opened: %s" % (sid, local_name), "success green"),
        ("> [%s] Closing file: %s" % (sid, local_name), "request blue"),
        ("< [%s] File closed: %s" % (sid, local_name), "success green"),
        ("# [%s] Transferred bytes [Up=0; Down=1000]" % sid, "black"),
        ("> [%s] Client requests to delete: /missing.txt" % sid, "request blue"),
        (None, "refusal orange"),  # the error line of the delete
        ("> [%s] Attributes requested for: /" % sid, "request blue"),
        ("< [%s] Sending attributes: drwx------" % sid, "success green"),
        ("> [%s] Attributes requested for: /nowhere" % sid, "request blue"),
        ("< [%s] No such file or directory" % sid, "refusal orange"),
        ("> [%s] Request to open file: /five.bin" % sid, "request blue"),
        ("# [%s] Transferred bytes [Up=5; Down=0]" % sid, "black"),
        ("# Client session terminated [%s]" % sid, "black"),
    ]
    i = 0
    missing = None
    for line, colour in wanted:
        if line is None:
            # the delete's error line: the bridge's message or the error number
            while i < len(new) and not new[i].startswith("< [%s] Error: " % sid):
                i += 1
            if i == len(new) or new[i] == "< [%s] Error: " % sid:
                missing = "the error line of the delete"
                break
            line = new[i]
        else:
            while i < len(new) and new[i] != line:
                i += 1
            if i == len(new):
                missing = line
                break
        if server.colour_of(line) != colour:
            missing = "%r in %s (is %s)" % (line, colour, server.colour_of(line))
            break
        i += 1
    check("one session logs list, open, close with Down=1000, a failed delete, the root's attributes, "
          "a missing path and a 5-byte upload, in order and colour", missing is None, missing)
    ided = [line for line in new if line.startswith(("> [", "< [", "# ["))]
    check("each request line carries the session's 26-character ID",
          len(sid) == 26 and all(line[3:3 + 28] == "%s] " % sid for line in ided) and
          set(sid) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), sid)
    check("the attributes of / are answered right after their request",
          new.index("> [%s] Attributes requested for: /" % sid) + 1 ==
          new.index("< [%s] Sending attributes: drwx------" % sid))

    # ---- two sessions at once ----------------------------------------------------------------------
    sessions = sum(line.startswith("# Client session assigned [") for line in server.lines())
    t1 = connect()
    s1 = paramiko.SFTPClient.from_transport(t1)
    id1 = session_id(sessions + 1)
    t2 = connect()
    s2 = paramiko.SFTPClient.from_transport(t2)
    id2 = session_id(sessions + 2)
    mark = server.mark()
    s1.stat("/data.bin")
    s2.stat("/tree")
    s1.listdir("/tree")
    s2.listdir("/")
    with s2.open("/with space.txt") as f2, s1.open("/thousand.bin") as f1:
        f1.read()
        f2.read()
    check("two sessions at once have different IDs", id1 != id2, (id1, id2))
    server.wait_for("# [%s] Transferred bytes" % id1)
    server.wait_for("# [%s] Transferred bytes" % id2)
    new = server.lines()[mark:]
    for sid, lines in ((id1, ["> [%s] Attributes requested for: /data.bin", "> [%s] Request list of directory: /tree",
                              "> [%s] Request to open file: /thousand.bin", "# [%s] Transferred bytes [Up=0; Down=1000]"]),
                       (id2, ["> [%s] Attributes requested for: /tree", "> [%s] Request list of directory: /",
                              "> [%s] Request to open file: /with space.txt",
                              "# [%s] Transferred bytes [Up=0; Down=%d]" % ("%s", len(files["with space.txt"]))])):
        want = [line % sid for line in lines]
        check("each line of session %s carries its own ID" % sid, all(w in new for w in want),
              [w for w in want if w not in new])
    for s, t in ((s1, t1), (s2, t2)):
        s.close()
        close(t)

    # ---- hostile paths ---------------------------------------------------------------------------
    real_passwd = read_file("/etc/passwd")
    jail_before = sorted(os.listdir(jail))
    sentinel_before = (read_file(sentinel), os.stat(sentinel).st_mtime)
    t = connect()
    sftp = paramiko.SFTPClient.from_transport(t)
    to_sentinel = [
        "../outside-sentinel.txt", "/../outside-sentinel.txt", "../../outside-sentinel.txt",
        "..\\outside-sentinel.txt", "\\..\\outside-sentinel.txt", "/tree/..\\..\\..\\outside-sentinel.txt",
        "C:\\..\\outside-sentinel.txt", "C:/../outside-sentinel.txt", "/C:/../../outside-sentinel.txt",
        "C:outside-sentinel.txt", "parent link/outside-sentinel.txt", "jail link/outside-sentinel.txt",
        "sentinel link", "tree/../../outside-sentinel.txt", "/tree/level one/../../../outside-sentinel.txt",
        sentinel, "//" + sentinel.lstrip("/"),
        "../outside-sentinel.txt\0", "thousand.bin\0/../../outside-sentinel.txt", "\0../outside-sentinel.txt",
        b"../\xff\xfe/../../outside-sentinel.txt", b"\xc3(/../../outside-sentinel.txt",
        "../" * 1400 + "outside-sentinel.txt", "/" + "a" * 4000, "/" + "b" * 255 + "/../../outside-sentinel.txt",
    ]
    to_passwd = ["/etc/passwd", "../../../../etc/passwd", "passwd link", "parent link/../etc/passwd",
                 "..\\..\\etc\\passwd", "C:\\..\\..\\etc\\passwd", "/etc/passwd\0"]
    folders = ["..", "/..", "../..", "..\\..", "\\..", "C:\\", "C:", "C:/..", "parent link", "parent link/..",
               "jail link", jail, "/etc", "/" + "c" * 4000, b"/\xff\xfe", "..\0", "/tree/../../.."]
    # Reads and listings first, before any write could put a file of that name below the root.
    leaks = []
    reads = 0
    for path in to_sentinel + to_passwd:
        try:
            with sftp.open(path, "r") as f:
                data = f.read()
            reads += 1
            if marker in data or real_passwd.splitlines()[0] in data:
                leaks.append(("read", path))
        except IOError:
            pass
        for call in (sftp.stat, sftp.lstat):
            try:
                a = call(path)
                if a.st_size == len(sentinel_before[0]) and path in to_sentinel:
                    leaks.append((call.__name__, path, a.st_size))
            except IOError:
                pass
    for path in folders:
        try:
            names = sftp.listdir(path)
            if "outside-sentinel.txt" in names or "shadow" in names or "hostname" in names:
                leaks.append(("list", path, names))
        except IOError:
            pass
    check("no hostile path reads or lists anything outside the root (%d reads answered, "
          "all from below the root)" % reads, not leaks, leaks)
    try:
        with sftp.open("passwd link", "r") as f:
            through_link = f.read()
    except IOError:
        through_link = None
    check("the link to /etc/passwd shows the decoy below the root, or nothing",
          through_link in (None, files["etc/passwd"]), through_link)

    def put(path, mode, data):
        with sftp.open(path, mode) as f:
            f.write(data)

    def with_suffix(path, suffix):
        return path + suffix if isinstance(path, str) else path + suffix.encode()

    for path in to_sentinel:
        for label, call in (("write", lambda p: put(p, "w", b"overwritten")),
                            ("append", lambda p: put(p, "a", b"appended")),
                            ("write at offset", lambda p: put(p, "r+", b"XX")),
                            ("utime", lambda p: sftp.utime(p, (0, 0))),
                            ("chmod", lambda p: sftp.chmod(p, 0o777)),
                            ("rename from", lambda p: sftp.rename(p, "/stolen.txt")),
                            ("remove", sftp.remove),
                            ("mkdir", lambda p: sftp.mkdir(with_suffix(p, "-dir"))),
                            ("rename onto", lambda p: sftp.rename("/victim.txt", p))):
            try:
                call(path)
            except IOError:
                pass
            now = (read_file(sentinel) if os.path.exists(sentinel) else None,
                   os.stat(sentinel).st_mtime if os.path.exists(sentinel) else None)
            if now != sentinel_before or sorted(os.listdir(jail)) != jail_before:
                leaks.append((label, path))
                # put the sentinel back, so that every later row is judged on its own
                with open(sentinel, "wb") as f:
                    f.write(sentinel_before[0])
                os.utime(sentinel, (sentinel_before[1], sentinel_before[1]))
                for extra in set(os.listdir(jail)) - set(jail_before):
                    p = os.path.join(jail, extra)
                    shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.remove(p)
    for path in folders:
        if isinstance(path, str) and path not in ("/etc",):
            try:
                sftp.rmdir(path)
            except IOError:
                pass
    check("no hostile path writes, renames, deletes or makes anything outside the root", not leaks, leaks)
    check("the root's parent holds only the root and the sentinel", sorted(os.listdir(jail)) == jail_before)
    check("the sentinel is untouched", (read_file(sentinel), os.stat(sentinel).st_mtime) == sentinel_before)
    check("no file below the root took the sentinel's contents",
          not any(marker in read_file(os.path.join(d, n)) for d, _, ns in os.walk(root) for n in ns
                  if os.path.isfile(os.path.join(d, n)) and not os.path.islink(os.path.join(d, n))))
    check("the machine's /etc/passwd is untouched", read_file("/etc/passwd") == real_passwd)
    check("a path with a NUL byte is not cut at the NUL (thousand.bin survived the table)",
          read_file(os.path.join(root, "thousand.bin")) == files["thousand.bin"])
    check("the session still works after the hostile table", sftp.stat("/data.bin").st_size == 300000)
    sftp.close()
    close(t)
finally:
    status = server.stop()
    check("the server stops on SIGTERM with status 0 (%s)" % status, status == 0)
    log = server.text()
    check("the server logged no sanitizer report",
          not any(s in log for s in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")))
    if os.environ.get("KEEP_WORK"):
        print("  (work folder kept: %s)" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)

print("%d failure(s)" % failures)
sys.exit(1 if failures else 0)
