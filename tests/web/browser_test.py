#!/usr/bin/env python3
"""The browser terminal in a real browser: headless Chromium (Selenium and
Debian's chromedriver) on the page of a running torvel-bbs.

usage: browser_test.py -- TORVEL-BBS [OPTIONS...]

Starts the BBS on 127.0.0.1 (telnet and web, ports picked by the system)
with a fresh drop directory, registers a new user from the page, enters the
chat and says a line with umlauts there, which a telnet caller in the chat
must see; then the sysop logs the browser's caller off, the page must say
that the connection closed, and its reconnect link must call again. On
failure a screenshot, the page's terminal and the BBS's log are saved in
$TORVEL_ARTIFACT_DIR (by default the temporary directory, which is then
kept) and their paths printed.
Exit status 0 when all of it held."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:
    # Debian's python3-selenium is for Debian's python3; another python3
    # first on the PATH hands over to it.
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "package"))
from telnet_caller import Caller  # noqa: E402

TIMEOUT = 20.0
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
BROWSER_NAME = "Berta Browser"
TELNET_NAME = "Tom Telnet"
LINE = "Grüße aus dem Browser, Käthe!"

# Before the page's own scripts: everything the page hands its terminal is
# kept in window.__seen, so prompts are found in order and none is missed.
RECORD_TERMINAL = """
Object.defineProperty(window, "torvelTerminal", {
  configurable: true,
  get: function () { return window.__terminal; },
  set: function (term) {
    window.__terminal = term;
    window.__seen = "";
    var write = term.write.bind(term);
    term.write = function (text) { window.__seen += text; write(text); };
  }
});
"""


class Failure(Exception):
    pass


class Bbs:
    """The BBS under test, its log read as it comes."""

    def __init__(self, command, drop_dir):
        self.command = command
        self.env = dict(os.environ, TORVEL_DROP_DIR=drop_dir)
        self.process = subprocess.Popen(
            command + ["--listen", "127.0.0.1:0", "--web-listen", "127.0.0.1:0"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.log = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read_log, daemon=True).start()

    def _read_log(self):
        for line in self.process.stdout:
            with self.changed:
                self.log.append(line.decode("utf-8", "replace").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for_log(self, pattern):
        deadline = time.monotonic() + TIMEOUT
        with self.changed:
            while True:
                for line in self.log:
                    found = re.search(pattern, line)
                    if found:
                        return found
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    raise Failure("the BBS's log never said %r" % pattern)
                self.changed.wait(left)

    def sysop(self, *words):
        return subprocess.run(self.command + list(words), env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=TIMEOUT)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Page:
    """The terminal page in headless Chromium."""

    def __init__(self, url):
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=1100,800"):
            options.add_argument(argument)
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORD_TERMINAL})
        self.driver.get(url)

    def seen(self):
        return self.driver.execute_script("return window.__seen || '';")

    def status(self):
        return self.driver.find_element(By.ID, "status").text

    def reconnect_shown(self):
        return self.driver.find_element(By.ID, "reconnect").is_displayed()

    def wait_until(self, what, done):
        deadline = time.monotonic() + TIMEOUT
        while not done():
            if time.monotonic() >= deadline:
                raise Failure("the page never showed %s" % what)
            time.sleep(0.05)

    def wait_for(self, needle, mark=0):
        """Waits until the terminal was given `needle` after `mark`; returns the new mark."""
        self.wait_until(repr(needle), lambda: needle in self.seen()[mark:])
        return len(self.seen())

    def type(self, keys):
        self.driver.switch_to.active_element.send_keys(keys)

    def save(self, directory):
        shot = os.path.join(directory, "browser_test.png")
        self.driver.save_screenshot(shot)
        text = os.path.join(directory, "browser_terminal.txt")
        with open(text, "w", encoding="utf-8") as out:
            out.write(self.seen())
        return [shot, text]

    def close(self):
        self.driver.quit()


def ports_of(bbs):
    telnet = int(bbs.wait_for_log(r"listening on 127\.0\.0\.1:(\d+)").group(1))
    web = bbs.wait_for_log(r"web terminal on (http://127\.0\.0\.1:\d+/)").group(1)
    return telnet, web


def log_in_on_page(page, name, password):
    page.wait_until("that it connected", lambda: page.status() == "Connected")
    mark = page.wait_for("Sprache / Language")
    page.type("e")
    mark = page.wait_for("Your name: ", mark)
    page.type(name + Keys.ENTER)
    mark = page.wait_for("Register as a new user? (Y/N) ", mark)
    page.type("y")
    mark = page.wait_for("Choose a password: ", mark)
    page.type(password + Keys.ENTER)
    mark = page.wait_for("Password again: ", mark)
    page.type(password + Keys.ENTER)
    return page.wait_for("Your choice: ", mark)


def log_in_by_telnet(port, name, password):
    caller = Caller(port)
    caller.wait_for(b"Sprache / Language")
    caller.type(b"e")
    mark = caller.wait_for(b"Your name: ")
    caller.type(name.encode() + b"\r")
    mark = caller.wait_for(b"(Y/N) ", mark)
    caller.type(b"y")
    mark = caller.wait_for(b"Choose a password: ", mark)
    caller.type(password.encode() + b"\r")
    mark = caller.wait_for(b"Password again: ", mark)
    caller.type(password.encode() + b"\r")
    mark = caller.wait_for(b"Your choice: ", mark)
    caller.type(b"1")
    return caller, caller.wait_for(b"TORVEL-CHAT", mark)


def node_of(bbs, name):
    who = bbs.sysop("who")
    for line in who.stdout.splitlines():
        if name in line:
            return line.split()[0]
    raise Failure("%s is not in the who listing:\n%s%s" % (name, who.stdout, who.stderr))


def run(bbs, artifacts, keep):
    telnet_port, url = ports_of(bbs)
    caller, telnet_mark = log_in_by_telnet(telnet_port, TELNET_NAME, "telnet-secret")
    page = Page(url)
    try:
        mark = log_in_on_page(page, BROWSER_NAME, "browser-secret")
        page.type("1")
        mark = page.wait_for("TORVEL-CHAT", mark)
        page.type(LINE + Keys.ENTER)
        caller.wait_for(LINE.encode("utf-8"), telnet_mark)

        node = node_of(bbs, BROWSER_NAME)
        logoff = bbs.sysop("logoff", node)
        if logoff.returncode != 0:
            raise Failure("logoff %s: %s%s" % (node, logoff.stdout, logoff.stderr))
        page.wait_until("that the connection closed", lambda: page.status() == "Connection closed")
        if not page.reconnect_shown():
            raise Failure("no reconnect link once the connection closed")
        # The link calls again: a new session, from its first question.
        mark = len(page.seen())
        page.driver.find_element(By.ID, "reconnect").click()
        page.wait_until("that it connected again", lambda: page.status() == "Connected")
        page.wait_for("Sprache / Language", mark)
    except (Exception, SystemExit) as fault:
        keep.extend(page.save(artifacts))
        raise Failure(str(fault)) from fault
    finally:
        page.close()


def main():
    if "--" not in sys.argv or sys.argv.index("--") == len(sys.argv) - 1:
        sys.exit(__doc__)
    command = sys.argv[sys.argv.index("--") + 1:]
    temp = tempfile.mkdtemp(prefix="torvel-browser-")
    artifacts = os.environ.get("TORVEL_ARTIFACT_DIR") or temp
    os.makedirs(artifacts, exist_ok=True)
    drop = os.path.join(temp, "drop")
    os.mkdir(drop)
    bbs = Bbs(command, drop)
    saved = []
    try:
        run(bbs, artifacts, saved)
    except (Exception, SystemExit) as fault:
        bbs.stop()
        log = os.path.join(artifacts, "browser_test_bbs.log")
        with open(log, "w", encoding="utf-8") as out:
            out.write("\n".join(bbs.log) + "\n")
        print("FAILED: %s" % fault, flush=True)
        for path in saved + [log]:
            print("saved %s" % path, flush=True)
        sys.exit(1)
    finally:
        bbs.stop()
    shutil.rmtree(temp, ignore_errors=True)
    print("browser test passed: registered, chatted with a telnet caller, logged off, called again", flush=True)


if __name__ == "__main__":
    main()
