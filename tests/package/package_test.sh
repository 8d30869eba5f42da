#!/usr/bin/env bash
# The Debian package on this machine, as root: built with cpack, installed,
# its service's command run as user torvel with a caller in the chat, then
# removed (config and state stay) and purged (nothing stays).
set -euo pipefail

source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
here="$source_dir/tests/package"
failures=0
server_pid=""
work=""

pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {
    local what="$1"; shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
# Polls `condition` until it holds or SECONDS pass.
wait_until() {
    local seconds="$1"; shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill -KILL "$server_pid" || true; fi
    if dpkg-query -W torvel >/dev/null 2>&1; then dpkg -P torvel >/dev/null || true; fi
    if [ -n "$work" ]; then rm -rf "$work"; fi
}

if [ "$(id -u)" -ne 0 ]; then echo "FAIL: package_test.sh installs a package: run it as root"; exit 1; fi
if dpkg-query -W -f='${Status}' torvel 2>/dev/null | grep -q installed; then
    echo "FAIL: torvel is installed on this machine already; the test would replace and purge it"
    exit 1
fi
work="$(mktemp -d)"
chmod 755 "$work"
trap cleanup EXIT

build_package() {
    cmake -S "$source_dir" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF >"$work/build.log" 2>&1
    cmake --build "$work/build" -j"$(nproc)" >>"$work/build.log" 2>&1
    (cd "$work/build" && cpack -G DEB >>"$work/build.log" 2>&1)
    deb="$(ls "$work"/build/torvel_*.deb)"
}
if build_package; then pass "cpack -G DEB built $(basename "$deb")"; else tail -40 "$work/build.log"; fail "package build"; exit 1; fi

install_package() {
    dpkg -i "$deb" >"$work/dpkg.log" 2>&1 && return 0
    # Dependencies come from Debian's own archive.
    DEBIAN_FRONTEND=noninteractive apt-get -f install -y >>"$work/dpkg.log" 2>&1
}
if install_package; then pass "dpkg -i"; else cat "$work/dpkg.log"; fail "dpkg -i"; exit 1; fi

unit=""
for dir in /usr/lib/systemd/system /lib/systemd/system; do
    [ -f "$dir/torvel-bbs.service" ] && unit="$dir/torvel-bbs.service" && break
done
for program in torvel-bbs torvel-link torvelchat vommsg vogmsg vosget; do
    check "/usr/bin/$program is an executable ELF" \
        bash -c "[ -x /usr/bin/$program ] && file -L /usr/bin/$program | grep -q ELF"
    check "man page $program(1) installed and renders" \
        bash -c "[ -f /usr/share/man/man1/$program.1 ] && groff -man -Tutf8 -ww /usr/share/man/man1/$program.1 2>&1 >/dev/null | (! grep .)"
done
for screen in "$source_dir"/text/*.ans; do
    check "text screen $(basename "$screen")" cmp -s "$screen" "/usr/share/torvel/text/$(basename "$screen")"
done
check "/etc/torvel/torvel.conf is the packaged config" cmp -s "$source_dir/packaging/torvel.conf" /etc/torvel/torvel.conf
check "/etc/torvel/torvel.conf is a conffile" bash -c "dpkg-query -W -f='\${Conffiles}' torvel | grep -q /etc/torvel/torvel.conf"
check "the unit is installed" test -n "$unit"
check "system user and group torvel" bash -c "id -u torvel >/dev/null && [ \"\$(id -gn torvel)\" = torvel ] && [ \"\$(id -u torvel)\" -lt 1000 ]"
check "/var/lib/torvel is torvel:torvel 0750" bash -c "[ \"\$(stat -c '%U:%G %a' /var/lib/torvel)\" = 'torvel:torvel 750' ]"
check "/var/lib/torvel/drop is torvel:torvel 2770" bash -c "[ \"\$(stat -c '%U:%G %a' /var/lib/torvel/drop)\" = 'torvel:torvel 2770' ]"
check "systemd-analyze verify of the installed unit" systemd-analyze verify "$unit"
link_unit="$(dirname "$unit")/torvel-link.service"
check "the bridge's unit is installed and verifies" systemd-analyze verify "$link_unit"
check "the hub operator's config is installed" test -f /usr/share/torvel/nats-hub.conf

# The service's own command line, as its user and umask, on a free port.
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
check "the unit starts /usr/bin/torvel-bbs with /etc/torvel/torvel.conf" \
    test "$exec_start" = "/usr/bin/torvel-bbs --config /etc/torvel/torvel.conf"
read -r -a command <<<"$exec_start"
log="$work/server.log"
(umask 0007 && exec setpriv --reuid=torvel --regid=torvel --init-groups -- "${command[@]}" --listen 127.0.0.1:0 \
    --ssh-listen 127.0.0.1:0 --web-listen 127.0.0.1:0) >"$log" 2>&1 &
server_pid=$!
port_in_log() { grep -q "connect with: telnet 127.0.0.1 [0-9]" "$log"; }
if wait_until 20 port_in_log; then
    port="$(sed -n 's/.*connect with: telnet 127.0.0.1 \([0-9]*\).*/\1/p' "$log" | head -1)"
    pass "torvel-bbs listens on 127.0.0.1:$port"
else
    cat "$log"; fail "torvel-bbs did not say where to connect"; exit 1
fi
check "it uses the config's drop directory" grep -q "drop directory /var/lib/torvel/drop" "$log"
check "the SSH host key was made torvel's, mode 600" \
    bash -c "[ \"\$(stat -c '%U %a' /var/lib/torvel/ssh_host_ed25519_key)\" = 'torvel 600' ]"
check "the accounts are torvel's, mode 600" bash -c "[ \"\$(stat -c '%U %a' /var/lib/torvel/users.db)\" = 'torvel 600' ]"
check "the log gives the host key's fingerprint" grep -q "SSH host key SHA256:" "$log"
ssh_port="$(sed -n 's/.*SSH on 127.0.0.1:\([0-9]*\).*/\1/p' "$log" | head -1)"
web_port="$(sed -n 's|.*web terminal on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$log" | head -1)"
fetch() { python3 -c 'import sys, urllib.request; sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1], timeout=10).read())' "$1"; }
check "the web terminal serves its page" bash -c "$(declare -f fetch); fetch http://127.0.0.1:$web_port/ | grep -q xterm"
# The script is joined from the installed modules: their Terminal is in it word for word
# (but for the source map's line).
contains_file() { python3 -c 'import sys; part = open(sys.argv[2], "rb").read().split(b"//# sourceMappingURL")[0]; sys.exit(part not in open(sys.argv[1], "rb").read())' "$1" "$2"; }
check "and xterm.js of the installed node-xterm" bash -c "$(declare -f fetch contains_file); fetch http://127.0.0.1:$web_port/xterm.js >'$work/xterm.js' && contains_file '$work/xterm.js' /usr/share/nodejs/xterm/lib/Terminal.js"

caller_log="$work/caller.log"
python3 "$here/telnet_caller.py" "$port" Pkgtest >"$caller_log" 2>&1 &
caller_pid=$!
in_chat() { grep -q "^in chat" "$caller_log"; }
if wait_until 30 in_chat; then pass "a telnet caller logged in and sees TORVEL-CHAT"; else cat "$caller_log"; fail "caller into the chat"; fi
# The account the caller made serves over SSH too.
check "the caller's account logs in over SSH" timeout 20 bash -c \
    "(sleep 15) | sshpass -p Pkgtest-secret ssh -tt -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
     -o PubkeyAuthentication=no -p $ssh_port Pkgtest@127.0.0.1 2>/dev/null | grep -q -m1 'Sprache / Language'"

# The bridge's own command line, as its user, against a hub of its own:
# it takes node 12, where the who list shows the network.
hub_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
nats-server -a 127.0.0.1 -p "$hub_port" -js -sd "$work/jetstream" >"$work/hub.log" 2>&1 &
hub_pid=$!
hub_up() { grep -q "Server is ready" "$work/hub.log"; }
check "a NATS hub for the bridge" wait_until 20 hub_up
check "torvel-link setup-stream makes the stream of lines" \
    /usr/bin/torvel-link --config /etc/torvel/torvel.conf --hub "nats://127.0.0.1:$hub_port" --user admin setup-stream
read -r -a link_command <<<"$(sed -n 's/^ExecStart=//p' "$link_unit")"
link_log="$work/link.log"
(umask 0007 && exec setpriv --reuid=torvel --regid=torvel --init-groups -- "${link_command[@]}" \
    --board Pkgboard --hub "nats://127.0.0.1:$hub_port") >"$link_log" 2>&1 &
link_pid=$!
link_up() { grep -q "board Pkgboard on node 12 of /var/lib/torvel/drop" "$link_log"; }
if wait_until 20 link_up; then pass "torvel-link took node 12 of the drop directory"; else cat "$link_log"; fail "torvel-link start"; fi
check "torvel-bbs who shows the network's node" bash -c "/usr/bin/torvel-bbs who | grep -q '12  Network'"
kill -TERM "$link_pid"
status=0; wait "$link_pid" || status=$?
check "SIGTERM stops torvel-link with status 0 (was $status) and frees its node" \
    bash -c "[ $status -eq 0 ] && [ ! -e /var/lib/torvel/drop/torvel.ndL ]"
kill -TERM "$hub_pid"; wait "$hub_pid" || true

# A sysop in group torvel, not the service's user, sees who is on.
check "a member of group torvel runs torvel-bbs who" bash -c \
    "setpriv --reuid=nobody --regid=torvel --clear-groups /usr/bin/torvel-bbs who | grep -q 'Pkgtest.*chat'"

kill -TERM "$server_pid"
server_gone() { ! kill -0 "$server_pid" 2>/dev/null; }
if wait_until 15 server_gone; then
    status=0; wait "$server_pid" || status=$?
    check "SIGTERM stops torvel-bbs with status 0 (was $status)" test "$status" -eq 0
else
    fail "torvel-bbs still runs 15 s after SIGTERM"
fi
server_pid=""
status=0; wait "$caller_pid" || status=$?
check "the caller was told and the line closed" bash -c "[ $status -eq 0 ] && grep -q 'The BBS is shutting down' '$caller_log'"
check "the log shows the caller's disconnect and the stop" bash -c "grep -Eq 'Pkgtest.*disconnect|disconnect.*Pkgtest' '$log' && grep -q stopped '$log'"

dpkg -r torvel >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
check "after dpkg -r the programs are gone" test ! -e /usr/bin/torvel-bbs
check "after dpkg -r /etc/torvel/torvel.conf stays" test -f /etc/torvel/torvel.conf
check "after dpkg -r /var/lib/torvel/drop stays" test -d /var/lib/torvel/drop

dpkg -P torvel >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P"; }
check "after purge /etc/torvel is gone" test ! -e /etc/torvel
check "after purge /var/lib/torvel is gone" test ! -e /var/lib/torvel

if [ "$failures" -ne 0 ]; then
    echo "package_test: $failures check(s) failed; server log:"; cat "$log"
    exit 1
fi
echo "package_test: all checks passed"
