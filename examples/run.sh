#!/usr/bin/env bash
# Runs the host examples (Python, Node.js, PHP, and the Windows host under Wine) against the
# local SES emulator on loopback; ends with "N passed, M failed" and fails if any check failed.
# Builds what is missing: ses-send (build/release), ses-send.exe (build/windows), the Windows
# host (build/examples/host.exe).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh cmake make g++ pkg-config libboost1.81-dev libssl-dev libexpat1-dev \
  libexpected-dev zlib1g-dev libgtest-dev libgmock-dev python3 curl php-cli wine64 \
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  libz-mingw-w64-dev googletest
# Node.js may come from elsewhere than Debian (with npm inside): only its absence matters.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || scripts/install_deps.sh nodejs npm
tests/e2e/install_emulator.sh
jobs=$(nproc)
[ "$jobs" -le 2 ] || jobs=2

# The same configurations as scripts/test.sh and scripts/test_windows.sh, so their builds serve.
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DSES_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build/release -j"$jobs" --target ses-send >/dev/null
cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DSES_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build/windows -j"$jobs" --target ses-send >/dev/null
mkdir -p build/examples
x86_64-w64-mingw32-g++-posix -std=c++20 -municode -static -O2 -Wall -Wextra -Werror \
  examples/windows/host.cc -o build/examples/host.exe

python3 examples/run.py --tool build/release/ses-send --exe build/windows/ses-send.exe \
  --host-exe build/examples/host.exe
