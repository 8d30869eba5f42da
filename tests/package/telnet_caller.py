#!/usr/bin/env python3
"""A caller of torvel-bbs over a raw socket: logs in, enters the chat,
then stays until the BBS closes the line.

usage: telnet_caller.py PORT NAME
Prints "in chat" once the chat's banner is seen, and at the end what the
caller saw after that, without escape sequences. Exit 0 when the BBS closed
the line after the banner; 1 otherwise."""
import re
import socket
import sys
import time

IAC = 255
TIMEOUT = 20.0


class Caller:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.screen = b""
        self.closed = False

    def strip_telnet(self, data):
        # Negotiations are refused by silence: the server takes the defaults.
        out, i = bytearray(), 0
        while i < len(data):
            b = data[i]
            if b != IAC:
                out.append(b)
                i += 1
            elif i + 1 < len(data) and data[i + 1] == IAC:
                out.append(IAC)
                i += 2
            elif i + 1 < len(data) and data[i + 1] == 250:
                end = data.find(bytes([IAC, 240]), i)
                i = len(data) if end < 0 else end + 2
            else:
                i += 3 if i + 1 < len(data) and 251 <= data[i + 1] <= 254 else 2
        return bytes(out)

    def read(self, deadline):
        self.sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            return
        if not data:
            self.closed = True
            return
        data = self.strip_telnet(data)
        # The charset probe asks twice; a column that moved by one after
        # the probe's letter says UTF-8.
        for n in range(data.count(b"\x1b[6n")):
            self.sock.sendall(b"\x1b[1;%dR" % (n + 1))
        self.screen += data

    def wait_for(self, needle, start=0):
        deadline = time.monotonic() + TIMEOUT
        while needle not in self.screen[start:]:
            if self.closed or time.monotonic() >= deadline:
                raise SystemExit("did not see %r; saw:\n%s" % (needle, plain(self.screen[start:])))
            self.read(deadline)
        return len(self.screen)

    def wait_closed(self):
        deadline = time.monotonic() + TIMEOUT
        while not self.closed and time.monotonic() < deadline:
            self.read(deadline)
        return self.closed

    def type(self, keys):
        self.sock.sendall(keys)


def plain(data):
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", data).decode("utf-8", "replace")


def main():
    port, name = int(sys.argv[1]), sys.argv[2]
    caller = Caller(port)
    caller.wait_for(b"Sprache / Language")
    caller.type(b"e")
    mark = caller.wait_for(b"Your name: ")
    caller.type(name.encode() + b"\r")
    # A new name: an account is made for it.
    password = name.encode() + b"-secret"
    mark = caller.wait_for(b"(Y/N) ", mark)
    caller.type(b"y")
    mark = caller.wait_for(b"Choose a password: ", mark)
    caller.type(password + b"\r")
    mark = caller.wait_for(b"Password again: ", mark)
    caller.type(password + b"\r")
    mark = caller.wait_for(b"Your choice: ", mark)
    caller.type(b"1")
    mark = caller.wait_for(b"TORVEL-CHAT", mark)
    print("in chat", flush=True)
    closed = caller.wait_closed()
    print(plain(caller.screen[mark:]))
    sys.exit(0 if closed else 1)


if __name__ == "__main__":
    main()
