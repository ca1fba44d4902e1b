"""An SFTP client (paramiko) that a window test drives one step at a time.

Usage: sessions_client.py PORT USER PASSWORD

Commands arrive on stdin, one per line; each is answered on stdout with one
line, so the test knows where the client stands without waiting on a clock:

  login        connect to 127.0.0.1:PORT, log in, open SFTP -> "ready <local port>"
  open NAME    open NAME for writing (unbuffered)              -> "opened"
  write N      write N bytes and wait for the server's answer  -> "wrote <total>"
  close        close the file                                  -> "closed"
  wait-end     wait (60 s at most) for the server to end the connection
               -> "ended <the server's disconnect text>" or "still connected"
  quit         close the connection and end                    -> "bye"

A missing paramiko is a failure ("FAIL ..."), never a skip.
"""

import logging
import sys
import time

try:
    import paramiko
except ImportError:
    print("FAIL paramiko is missing (Debian package python3-paramiko, which scripts/deps installs)", flush=True)
    sys.exit(1)


class DisconnectText(logging.Handler):
    """Keeps the text of the server's SSH_MSG_DISCONNECT from paramiko's log."""

    def __init__(self):
        super().__init__()
        self.text = ""

    def emit(self, record):
        message = record.getMessage()
        if message.startswith("Disconnect (code"):
            self.text = message


def main():
    port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    disconnect = DisconnectText()
    log = logging.getLogger("paramiko.transport")
    log.setLevel(logging.INFO)
    log.addHandler(disconnect)
    transport = sftp = handle = None
    written = 0

    def answer(text):
        print(text, flush=True)

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command = words[0]
        if command == "login":
            transport = paramiko.Transport(("127.0.0.1", port))
            transport.connect(username=user, password=password)
            sftp = paramiko.SFTPClient.from_transport(transport)
            answer("ready %d" % transport.sock.getsockname()[1])
        elif command == "open":
            handle = sftp.open(words[1], "wb", bufsize=0)
            written = 0
            answer("opened")
        elif command == "write":
            handle.write(b"p" * int(words[1]))
            written += int(words[1])
            answer("wrote %d" % written)
        elif command == "close":
            handle.close()
            handle = None
            answer("closed")
        elif command == "wait-end":
            end = time.time() + 60
            while transport.is_active() and time.time() < end:
                time.sleep(0.05)
            answer("still connected" if transport.is_active() else "ended " + disconnect.text)
        elif command == "quit":
            if transport is not None:
                transport.close()
            answer("bye")
            return 0
        else:
            answer("FAIL unknown command " + command)
    return 0


if __name__ == "__main__":
    sys.exit(main())
