#!/usr/bin/python3
"""A paramiko caller for the SSH front end's tests. Plays one scenario and
prints what it saw, a line per event, for the test to check:

  shell PORT USER PASSWORD METHOD       log in, run the echo session
  login PORT USER METHOD PASSWORD...    one login attempt per password
  refuse PORT USER PASSWORD WHEN WHAT   ask for WHAT before or after the shell
  idle PORT silent|banner|kex           connect and then say nothing
  flood PORT USER PASSWORD              ask for a flood, then read nothing

METHOD is password or kbdint. Every wait has its own time limit, so a
server that stops answering ends the scenario instead of hanging it.
"""
import logging
import socket
import sys
import time

import paramiko

TIMEOUT = 10.0
disconnects = []


class DisconnectLog(logging.Handler):
    """The reason in the server's SSH_MSG_DISCONNECT, as paramiko logs it."""

    def emit(self, record):
        text = record.getMessage()
        if text.startswith("Disconnect (code"):
            disconnects.append(text)


def say(*words):
    print(*words, flush=True)


def transport(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    t = paramiko.Transport(sock)
    t.banner_timeout = TIMEOUT
    t.start_client(timeout=TIMEOUT)
    return t


def authenticate(t, method, user, password):
    if method == "password":
        t.auth_password(user, password, fallback=False)
    else:
        t.auth_interactive(user, lambda title, instructions, prompts: [password for _ in prompts])


def read_until(channel, needle, seen):
    """Reads into `seen` until `needle` is in it; False when time is up or the channel closed."""
    deadline = time.monotonic() + TIMEOUT
    while needle.encode() not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        channel.settimeout(left)
        try:
            data = channel.recv(4096)
        except socket.timeout:
            return False
        if not data:
            return False
        seen += data
    return True


def wait_inactive(t):
    deadline = time.monotonic() + TIMEOUT
    while t.is_active() and time.monotonic() < deadline:
        time.sleep(0.02)
    return not t.is_active()


def start_shell(t, channel=None):
    channel = channel or t.open_session(timeout=TIMEOUT)
    channel.get_pty(term="xterm-256color", width=80, height=24)
    channel.invoke_shell()
    seen = bytearray()
    if read_until(channel, "\r\n", seen):
        say("banner", seen.decode("utf-8", "replace").strip())
    return channel


def echo(channel, text):
    seen = bytearray()
    channel.sendall(text.encode())
    if read_until(channel, text, seen):
        say("echo", text.strip())


def ended(t, channel=None):
    """Waits for the server to end the connection; with `channel`, tells the exit status it gave."""
    if wait_inactive(t):
        if channel is None:
            say("ended")
        elif channel.exit_status_ready():
            say("ended", "exit=%d" % channel.recv_exit_status())
        else:
            say("ended", "no exit status")


def shell(port, user, password, method):
    t = transport(port)
    authenticate(t, method, user, password)
    channel = start_shell(t)
    echo(channel, "Grüße, Ärger\r")
    channel.resize_pty(width=100, height=40)
    seen = bytearray()
    if read_until(channel, "size=100x40", seen):
        say("resized", "100x40")
    channel.sendall(b"q")
    ended(t, channel)
    t.close()


def login(port, user, method, *passwords):
    """One attempt per password; at "--wait-closed" it waits for the server to end the connection."""
    t = transport(port)
    attempt = 0
    for password in passwords:
        if password == "--wait-closed":
            say("closed" if wait_inactive(t) else "still open")
            continue
        attempt += 1
        if not t.is_active():
            say("gone before", attempt)
            break
        try:
            authenticate(t, method, user, password)
            say("accepted", attempt)
            break
        except paramiko.AuthenticationException:
            say("rejected", attempt)
        except (paramiko.SSHException, EOFError, OSError):
            say("gone before", attempt)
            break
    t.close()


def ask(t, channel, what):
    """Asks for `what`; True when the server agreed."""
    try:
        if what == "exec":
            channel.exec_command("ls")
        elif what == "subsystem":
            channel.invoke_subsystem("sftp")
        elif what == "x11":
            channel.request_x11(auth_cookie="0123456789abcdef0123456789abcdef")
        elif what == "shell-without-pty":
            channel.invoke_shell()
        elif what == "tcpip-forward":
            t.request_port_forward("127.0.0.1", 0)
        elif what == "direct-tcpip":
            t.open_channel("direct-tcpip", ("127.0.0.1", 9), ("127.0.0.1", 50000), timeout=TIMEOUT)
        elif what == "session":
            t.open_session(timeout=TIMEOUT)
        else:
            raise ValueError(what)
        return True
    except paramiko.SSHException:
        return False


def closes_held():
    """paramiko as it may run under load: the close of a channel whose request
    was refused goes out after the caller's next open. The close messages
    land in the list returned."""
    held = []

    def request_failed(channel, m):
        with channel.lock:
            held.extend(msg for msg in channel._close_internal() if msg is not None)

    paramiko.Transport._channel_handler_table[paramiko.common.MSG_CHANNEL_FAILURE] = request_failed
    return held


def refuse(port, user, password, when, what):
    """WHEN is before, before-close-late or after (the shell)."""
    t = transport(port)
    authenticate(t, "password", user, password)
    if when.startswith("before"):
        held = closes_held() if when == "before-close-late" else []
        first = t.open_session(timeout=TIMEOUT)
        say("refused" if not ask(t, first, what) else "accepted", what)
        # paramiko closes a channel whose request was refused.
        channel = t.open_session(timeout=TIMEOUT) if first.closed else first
        for message in held:
            t._send_user_message(message)
        shell_channel = start_shell(t, channel)
    else:
        shell_channel = start_shell(t)
        say("refused" if not ask(t, shell_channel, what) else "accepted", what)
    # A refusal on the shell's own channel makes paramiko close it, and
    # that ends the session.
    if shell_channel.closed:
        ended(t)
    else:
        echo(shell_channel, "still here\r")
        shell_channel.sendall(b"q")
        ended(t, shell_channel)
    t.close()


def flood(port, user, password):
    t = transport(port)
    authenticate(t, "password", user, password)
    start_shell(t).sendall(b"f")
    say("flooding")
    time.sleep(60)


def idle(port, mode):
    if mode == "kex":
        t = transport(port)
        say("keys exchanged")
        if wait_inactive(t):
            say("closed")
        return
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    if mode == "banner":
        sock.sendall(b"SSH-2.0-idle_caller\r\n")
    try:
        while sock.recv(4096):
            pass
        say("closed")
    except socket.timeout:
        say("still open")
    except ConnectionResetError:
        say("closed")


def main():
    logging.getLogger("paramiko.transport").setLevel(logging.INFO)
    logging.getLogger("paramiko.transport").addHandler(DisconnectLog())
    scenario, port, *rest = sys.argv[1:]
    try:
        {"shell": shell, "login": login, "refuse": refuse, "idle": idle, "flood": flood}[scenario](int(port), *rest)
    finally:
        for text in disconnects:
            say("disconnect", text.split(": ", 1)[-1])


if __name__ == "__main__":
    main()
