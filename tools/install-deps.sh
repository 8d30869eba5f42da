#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
set -euo pipefail
packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev libtelnet-dev libcli11-dev libinih-dev telnet)
# tools/run-fuzzers.sh: clang and its libFuzzer and sanitizer runtimes.
packages+=(clang libclang-rt-14-dev)
# Benchmarks on a FUSE mount (bench/fuse_mount.sh) and the network file system test: sshfs
# served by a local sftp-server.
packages+=(fuse3 sshfs openssh-sftp-server)
# tests/package/package_test.sh: cpack's dpkg-shlibdeps, the maintainer scripts'
# adduser, systemd-analyze, and man pages checked and rendered.
packages+=(dpkg-dev adduser systemd file python3 groff-base man-db util-linux)
# Accounts (SQLite, Argon2id from libsodium), the SSH front end and the
# browser terminal (libwebsockets, xterm.js and a font from Debian's copies:
# libjs-xterm's xterm.js is only a loader, node-xterm has its modules).
packages+=(libsqlite3-dev sqlite3 libsodium-dev libssh-dev libwebsockets-dev node-xterm libjs-xterm fonts-dejavu-core)
# Their tests with real clients: ssh with sshpass, paramiko, headless Chromium.
packages+=(openssh-client sshpass python3-paramiko chromium chromium-driver python3-selenium)
# torvel-link: the NATS client, its JSON wire format; the tests' hub (nats-server,
# its TLS certificates from openssl and bcrypt password hashes).
packages+=(libnats-dev nlohmann-json3-dev nats-server openssl python3-bcrypt)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root, or install sudo, to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
