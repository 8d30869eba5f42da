#!/usr/bin/env bash
# A drop directory as nodes on other machines see it: sshfs (FUSE) over a
# fresh directory, spoken to by a local sftp-server through a pipe instead of
# an ssh connection, so no sshd and no keys are needed.
#
#   bench/fuse_mount.sh [SSHFS_OPTION...]   mounts, prints the mount point
#   bench/fuse_mount.sh --unmount MOUNT     unmounts it and removes both
set -euo pipefail

sftp_server=/usr/lib/openssh/sftp-server

fail() {
  echo "fuse_mount: $*" >&2
  exit 1
}

if [ "${1:-}" = "--unmount" ]; then
  [ $# -eq 2 ] || fail "usage: $0 --unmount MOUNT"
  mount_point=$(realpath -- "$2")
  top=$(dirname -- "$mount_point")
  # Only what this script made: .../torvel-fuse-XXXXXX/{shared,mnt}.
  [[ "$(basename -- "$top")" == torvel-fuse-* && "$(basename -- "$mount_point")" == mnt ]] ||
    fail "$2 is not a mount point made by $0"
  if mountpoint -q "$mount_point"; then fusermount3 -u "$mount_point"; fi
  rm -rf -- "$top"
  exit 0
fi

for tool in sshfs fusermount3 "$sftp_server"; do
  command -v "$tool" >/dev/null || fail "$tool is missing (tools/install-deps.sh installs it)"
done
[ -c /dev/fuse ] || fail "/dev/fuse is missing: this kernel or container offers no FUSE"

top=$(mktemp -d "${TMPDIR:-/tmp}/torvel-fuse-XXXXXX")
mkdir "$top/shared" "$top/mnt"
# sshfs appends ssh's arguments to the command; sh -c leaves them unused.
if ! sshfs -o "ssh_command=sh -c $sftp_server" "$@" "localhost:$top/shared" "$top/mnt"; then
  rm -rf -- "$top"
  fail "sshfs could not mount $top/mnt"
fi
echo "$top/mnt"
