#!/usr/bin/python3
"""Runs paramiko's client transport against the SSH engine (through the stdio
driver as a proxy command) for each key exchange, cipher, MAC and compression
paramiko shares with it; a run passes when the encrypted "none" authentication
request is answered (the engine refuses it).
Usage: paramiko_transport_test.py <path to ssh_stdio_driver>"""
import shlex
import sys

try:
    import paramiko
except ImportError:
    print("FAIL paramiko is not installed (Debian package python3-paramiko, which scripts/deps installs)")
    sys.exit(1)

driver = sys.argv[1]


def run(label, kex=None, cipher=None, mac=None, compress=False, driver_args="", key_types=("ssh-rsa",)):
    sock = paramiko.proxy.ProxyCommand(shlex.quote(driver) + " " + driver_args)
    t = paramiko.Transport(sock)
    try:
        opts = t.get_security_options()
        # A restricted list leaves the server a single choice: the run proves it.
        if kex:
            opts.kex = (kex,)
        if cipher:
            opts.ciphers = (cipher,)
        if mac:
            opts.digests = (mac,)
        if key_types:
            opts.key_types = key_types
        t.use_compression(compress)
        t.start_client(timeout=60)
        try:
            t.auth_none("tester")
            raise AssertionError("authentication unexpectedly succeeded")
        except paramiko.BadAuthenticationType:
            pass  # the refusal (with whatever methods remain) came back encrypted
        if key_types and t.host_key_type != key_types[0]:
            raise AssertionError("negotiated host key %s" % t.host_key_type)
        if cipher and t.remote_cipher != cipher:
            raise AssertionError("negotiated %s" % t.remote_cipher)
        if mac and t.remote_mac != mac:
            raise AssertionError("negotiated %s" % t.remote_mac)
        if compress and t.remote_compression == "none":
            raise AssertionError("no compression negotiated")
        print("ok   " + label)
        return True
    except Exception as e:  # report and go on with the next run
        print("FAIL %s: %s: %s" % (label, type(e).__name__, e))
        return False
    finally:
        t.close()


results = []
for kex in ("diffie-hellman-group-exchange-sha256", "diffie-hellman-group-exchange-sha1",
            "diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1",
            "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",
            "diffie-hellman-group16-sha512", "diffie-hellman-group14-sha256"):
    results.append(run("kex " + kex, kex=kex))
# The RSA host key's SHA-2 signatures (RFC 8332).
for key_type in ("rsa-sha2-512", "rsa-sha2-256"):
    results.append(run("host key " + key_type, key_types=(key_type,)))
# paramiko's own preferences, nothing restricted.
results.append(run("defaults", key_types=None))
for cipher in ("aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes192-cbc", "aes256-cbc", "3des-cbc"):
    results.append(run("cipher " + cipher, cipher=cipher))
for mac in ("hmac-sha1", "hmac-sha1-96", "hmac-md5", "hmac-md5-96", "hmac-sha2-256", "hmac-sha2-512"):
    results.append(run("mac " + mac, cipher="aes256-ctr", mac=mac))
# The old group-exchange request (n alone, also hashed alone).
import paramiko.kex_gex as kex_gex
_start = kex_gex.KexGex.start_kex
kex_gex.KexGex.start_kex = lambda self, _test_old_style=True: _start(self, _test_old_style)
results.append(run("kex diffie-hellman-group-exchange-sha1, old request", kex="diffie-hellman-group-exchange-sha1"))
results.append(run("kex diffie-hellman-group-exchange-sha256, old request", kex="diffie-hellman-group-exchange-sha256"))
kex_gex.KexGex.start_kex = _start
results.append(run("compression zlib", compress=True, driver_args="--no-delayed-compression"))
results.append(run("compression zlib@openssh.com", compress=True))

print("%d runs, %d failures" % (len(results), results.count(False)))
sys.exit(0 if all(results) else 1)
