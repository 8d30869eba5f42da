#!/usr/bin/env python3
"""CPU a torvel-bbs node spends on input typed ahead at the login.

Starts torvel-bbs on a free loopback port with a fresh drop directory,
connects, answers the language and charset questions, then sends MEGABYTES of name keys in one
go (optionally inside a telnet subnegotiation), and reads the node
process's CPU time (utime + stime) once it shows the main menu, or once it
has ended. Prints the figure; exit status 0 when the node answered.

    bench/typed_ahead_login.py [--bbs build/bin/torvel-bbs] [--megabytes 1] [--subnegotiation]
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def node_pid(server_pid):
    for _ in range(500):
        children = open(f"/proc/{server_pid}/task/{server_pid}/children").read().split()
        if children:
            return int(children[0])
        time.sleep(0.01)
    return None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bbs", default=os.path.join(here, "..", "build", "bin", "torvel-bbs"))
    parser.add_argument("--megabytes", type=float, default=1.0)
    parser.add_argument("--subnegotiation", action="store_true",
                        help="send the bytes inside IAC SB ... IAC SE")
    parser.add_argument("--timeout", type=float, default=120.0)
    args = parser.parse_args()

    drop = tempfile.mkdtemp(prefix="torvel-bench-")
    env = dict(os.environ, TORVEL_DROP_DIR=drop)
    server = subprocess.Popen([args.bbs, "--listen", "127.0.0.1:0", "--nodes", "1"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        port = None
        for line in server.stdout:
            found = re.search(r"connect with: telnet 127\.0\.0\.1 (\d+)", line)
            if found:
                port = int(found.group(1))
                break
        if port is None:
            print("torvel-bbs did not start", file=sys.stderr)
            return 2
        caller = socket.create_connection(("127.0.0.1", port))
        node = node_pid(server.pid)
        flood = b"x" * int(args.megabytes * 1024 * 1024)
        if args.subnegotiation:
            flood = b"\xff\xfa\x18" + flood + b"\xff\xf0"
        # English, code page 437 (the probe goes unanswered), then the name.
        caller.sendall(b"e2" + flood + b"\r")
        start = time.monotonic()
        seen = b""
        caller.settimeout(0.5)
        answered = False
        while time.monotonic() - start < args.timeout:
            try:
                data = caller.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            seen = (seen + data)[-4096:]
            if b"Your choice" in seen:
                answered = True
                break
        used = cpu_seconds(node) if node and os.path.exists(f"/proc/{node}") else float("nan")
        print(f"{args.megabytes:g} MB typed ahead{' in a subnegotiation' if args.subnegotiation else ''}: "
              f"node CPU {used:.2f} s, {'menu shown' if answered else 'no menu'} after "
              f"{time.monotonic() - start:.2f} s")
        caller.close()
        return 0 if answered else 1
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(drop, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
