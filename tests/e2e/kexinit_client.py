#!/usr/bin/env python3
"""A minimal SSH client for the end-to-end tests: it exchanges identification
lines and sends one KEXINIT, then behaves as the mode says.

  kexinit_client.py PORT hold     stay connected until the server closes or we are killed
  kexinit_client.py PORT reset    close with a TCP reset right after the KEXINIT
  kexinit_client.py PORT silent   connect, send nothing, close after a moment
"""
import os
import socket
import struct
import sys
import time

LISTS = [
    "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1",
    "ssh-rsa",
    "aes128-ctr",
    "aes128-ctr",
    "hmac-sha1",
    "hmac-sha1",
    "none",
    "none",
    "",
    "",
]


def packet(payload: bytes) -> bytes:
    pad = 8 - (len(payload) + 5) % 8
    if pad < 4:
        pad += 8
    return struct.pack(">IB", len(payload) + pad + 1, pad) + payload + os.urandom(pad)


def kexinit() -> bytes:
    body = bytes([20]) + os.urandom(16)
    for name_list in LISTS:
        data = name_list.encode()
        body += struct.pack(">I", len(data)) + data
    return body + b"\x00" + struct.pack(">I", 0)


def main() -> int:
    port, mode = int(sys.argv[1]), sys.argv[2]
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    if mode == "silent":
        time.sleep(0.3)
        sock.close()
        return 0
    line = b""
    while not line.endswith(b"\n"):
        chunk = sock.recv(1)
        if not chunk:
            return 1
        line += chunk
    sock.sendall(b"SSH-2.0-E2EClient_1.0\r\n" + packet(kexinit()))
    print("sent", flush=True)
    if mode == "reset":
        time.sleep(0.2)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        return 0
    sock.settimeout(None)
    while sock.recv(4096):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
