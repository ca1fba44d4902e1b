#!/usr/bin/python3
"""Re-exchanges started by a real client. paramiko completes the key exchange
with the SSH engine (through the stdio driver as a proxy command), then calls
renegotiate_keys() several times with SSH_MSG_IGNORE messages of several sizes
before and after each, and ends with the service request and "none"
authentication request, which the engine refuses. One run per key exchange,
cipher, MAC and compression below.

A run passes when every re-exchange completes with a new exchange hash and the
first one's session id, the messages after it still arrive (the refusal comes
back), and the engine's log shows one client KEXINIT per exchange, one
completed re-exchange per renegotiate_keys() call and no error.
Usage: paramiko_rekey_test.py <path to ssh_stdio_driver>"""
import os
import shlex
import sys
import tempfile

try:
    import paramiko
except ImportError:
    print("FAIL paramiko is not installed (Debian package python3-paramiko, which scripts/deps installs)")
    sys.exit(1)

driver = sys.argv[1]
REKEYS = 3
IGNORE_SIZES = (0, 1, 100, 5000, 30000)


def run(label, kex, cipher, mac, compress=False, driver_args=""):
    fd, log = tempfile.mkstemp(prefix="pellbox-rekey-", suffix=".log")
    os.close(fd)
    sock = paramiko.proxy.ProxyCommand(
        "%s --log %s %s" % (shlex.quote(driver), shlex.quote(log), driver_args))
    t = paramiko.Transport(sock)
    try:
        opts = t.get_security_options()
        opts.kex = (kex,)
        opts.ciphers = (cipher,)
        opts.digests = (mac,)
        opts.key_types = ("ssh-rsa",)
        t.use_compression(compress)
        t.start_client(timeout=60)
        session_id = t.session_id
        hashes = [t.H]
        for round_ in range(REKEYS):
            for size in IGNORE_SIZES:
                t.send_ignore(size)
            t.renegotiate_keys()
            if not t.is_active():
                raise AssertionError("connection lost in re-exchange %d" % (round_ + 1))
            if t.session_id != session_id:
                raise AssertionError("session id changed in re-exchange %d" % (round_ + 1))
            if t.H in hashes:
                raise AssertionError("re-exchange %d gave no new exchange hash" % (round_ + 1))
            hashes.append(t.H)
            if compress and t.remote_compression != "zlib":
                raise AssertionError("re-exchange %d left compression %s" % (round_ + 1, t.remote_compression))
            if t.remote_cipher != cipher or t.remote_mac != mac:
                raise AssertionError("re-exchange %d negotiated %s/%s" % (round_ + 1, t.remote_cipher, t.remote_mac))
            for size in reversed(IGNORE_SIZES):
                t.send_ignore(size)
        # The service request and the authentication request travel under the
        # last keys; the refusal proves the engine read them.
        try:
            t.auth_none("tester")
            raise AssertionError("authentication unexpectedly succeeded")
        except paramiko.BadAuthenticationType:
            pass  # the refusal (with whatever methods remain) came back encrypted
        with open(log) as f:
            lines = f.read().splitlines()
        kexinits = sum(1 for line in lines if line.startswith("kexinit: ")) // 10
        completed = lines.count("re-exchange complete")
        errors = [line for line in lines if line.startswith("error ") or line.startswith("exception")]
        if kexinits != REKEYS + 1:
            raise AssertionError("engine saw %d client KEXINITs, wanted %d" % (kexinits, REKEYS + 1))
        if completed != REKEYS:
            raise AssertionError("engine completed %d re-exchanges, wanted %d" % (completed, REKEYS))
        if errors:
            raise AssertionError("engine reported %s" % errors)
        print("ok   %s: %d re-exchanges" % (label, REKEYS))
        return True
    except Exception as e:  # report and go on with the next run
        print("FAIL %s: %s: %s" % (label, type(e).__name__, e))
        if os.path.exists(log):
            with open(log) as f:
                print("".join(line for line in f if not line.startswith("kexinit: ")))
        return False
    finally:
        t.close()
        if os.path.exists(log):
            os.unlink(log)


results = [
    run("group14-sha1 aes128-ctr hmac-sha2-256", "diffie-hellman-group14-sha1", "aes128-ctr", "hmac-sha2-256"),
    run("gex-sha256 aes256-cbc hmac-sha1", "diffie-hellman-group-exchange-sha256", "aes256-cbc", "hmac-sha1"),
    run("group1-sha1 3des-cbc hmac-md5", "diffie-hellman-group1-sha1", "3des-cbc", "hmac-md5"),
    run("gex-sha1 aes192-ctr hmac-sha2-512 zlib", "diffie-hellman-group-exchange-sha1", "aes192-ctr",
        "hmac-sha2-512", compress=True, driver_args="--no-delayed-compression"),
    run("group14-sha1 aes128-cbc hmac-sha1-96", "diffie-hellman-group14-sha1", "aes128-cbc", "hmac-sha1-96"),
    run("group14-sha1 aes256-ctr hmac-md5-96", "diffie-hellman-group14-sha1", "aes256-ctr", "hmac-md5-96"),
]
print("%d runs, %d failures" % (len(results), results.count(False)))
sys.exit(0 if all(results) else 1)
