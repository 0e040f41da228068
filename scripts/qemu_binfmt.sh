#!/usr/bin/env bash
# Runs a command with the kernel handing 64-bit Arm executables to qemu-aarch64, as on a machine
# with Debian's qemu-user-binfmt, but in a user and mount namespace of its own, with a private
# binfmt_misc (Linux 6.7 or later): the machine's handlers are neither needed nor changed, and
# this one ends with the command. A program of the arm64 build that starts itself again (the
# death test) needs it; the rest run through qemu-aarch64 named on their command line.
#   scripts/qemu_binfmt.sh COMMAND [ARGUMENT...]
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  exec unshare --user --map-root-user --mount bash "$0" --inside "$@"
fi
shift
qemu=$(command -v qemu-aarch64)
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
# The start of an arm64 ELF header: 64-bit, little-endian, version 1, an executable or a
# position-independent one (type 2 or 3), machine 183 (AArch64). F: qemu is opened now.
magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
printf '%s' ":qemu-aarch64:M::$magic:$mask:$qemu:F" >/proc/sys/fs/binfmt_misc/register
exec "$@"
