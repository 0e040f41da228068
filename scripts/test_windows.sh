#!/usr/bin/env bash
# Cross-builds ses-send.exe and its unit tests with mingw-w64 and runs every test under Wine:
# the unit tests, then the end-to-end tests against the .exe. Runs as root with no display and
# no questions asked; the Wine prefix is a fresh temporary one, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
# wine64 only suggests wine64-preloader. Without it, Wine maps areas at fixed addresses
# (0x7ffe0000 among them) after the kernel has put the loader's heap at a random one, and one
# run in some thousands finds its area taken: it ends with status 1 before the program starts,
# with no message.
scripts/install_deps.sh g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 libz-mingw-w64-dev googletest libexpected-dev wine64 \
  wine64-preloader cmake make python3 openssl tinyproxy
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || scripts/install_deps.sh nodejs npm
tests/e2e/install_emulator.sh
jobs=$(nproc)
[ "$jobs" -le 2 ] || jobs=2
build=build/windows

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DSES_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j"$jobs"

# The executable may need nothing but DLLs that ship with Windows.
bash scripts/check_windows_imports.sh "$build/ses-send.exe"
# Nor may code built for AVX2 leave a 256-bit register on the stack with an aligned move.
for exe in "$build"/*.exe; do bash scripts/check_windows_wide_registers.sh "$exe"; done

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
WINEPREFIX=$(mktemp -d /tmp/ses-send-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
# Wine reads the bytes of file names in the locale's character set: UTF-8, whatever the machine's.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# One quiet set-up of the prefix, then a server that stays up between the many short runs.
"$wineserver" -p </dev/null >/dev/null 2>&1 || true
"$wine" wineboot --init </dev/null >/dev/null 2>&1

# The prefix is thrown away at the end, so the end-to-end tests may make their test CA one of
# its machine's roots, to test a send that trusts the system's roots.
export SES_TRUST_TEST_CA="$PWD/$build/trust_test_ca.exe"
# A Linux build beside it, when there is one, for the tests that compare what the two send.
[ ! -x build/release/ses-send ] || export SES_SEND_LINUX_BIN="$PWD/build/release/ses-send"
# The unit tests as many at a time as the build, the end-to-end tests one at a time: each of
# those starts Wine again and again, and a Wine process that is slow to leave on a busy machine
# is killed by Wine's server (see exit_status in tests/e2e/tool.py).
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 900 -E '^e2e[.]'
ctest --test-dir "$build" --output-on-failure --timeout 900 -R '^e2e[.]'
