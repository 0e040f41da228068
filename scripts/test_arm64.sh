#!/usr/bin/env bash
# Cross-builds ses-send, the checker and their unit tests for 64-bit Arm Linux with Debian's
# g++-11-aarch64-linux-gnu, against the arm64 -dev packages of this machine (multiarch: the
# arm64 architecture is added to dpkg's list), and runs every test under qemu-user: the unit
# tests, then the end-to-end tests against the arm64 executables.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh g++-11-aarch64-linux-gnu qemu-user cmake make pkg-config python3 openssl \
  tinyproxy libboost1.81-dev libexpected-dev libssl-dev:arm64 libexpat1-dev:arm64 \
  zlib1g-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libstdc++6:arm64
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || scripts/install_deps.sh nodejs npm
tests/e2e/install_emulator.sh
jobs=$(nproc)
build=build/arm64

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release -DSES_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j"$jobs"

tests=(ctest --test-dir "$build" --output-on-failure -j"$jobs")
# The death test starts its own arm64 program again, which only the kernel can hand to qemu: a
# binfmt_misc handler for arm64 is needed, the machine's or a private one (scripts/qemu_binfmt.sh).
if [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  "${tests[@]}"
elif scripts/qemu_binfmt.sh true 2>/dev/null; then
  scripts/qemu_binfmt.sh "${tests[@]}"
else
  message="no binfmt_misc handler for arm64 here, nor a private one (Linux 6.7 or later)"
  [ "${CI:-}" != true ] || { echo "test_arm64.sh: $message" >&2; exit 1; }
  echo "$message: the death test, which starts its arm64 program again, is left out"
  "${tests[@]}" -E 'DeathTest[.]'
fi
