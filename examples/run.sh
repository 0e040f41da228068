#!/usr/bin/env bash
# Runs the host examples (Python, Node.js, PHP, C# under Mono, and the Windows host under Wine)
# against the local SES emulator on loopback; ends with "N passed, M failed" and fails if any
# check failed.
#
#   bash examples/run.sh               builds what is missing: ses-send (build/release),
#                                      ses-send.exe (build/windows)
#   bash examples/run.sh --installed   the Linux hosts use ses-send from PATH (e.g. the installed
#                                      Debian package), which is not built; ses-send.exe as above
#   bash examples/run.sh --dist        the release artifacts: /usr/bin/ses-send of dist/*.deb and
#                                      ses-send.exe of dist/*-win64.zip (scripts/package.sh)
#
# The hosts themselves are always built: the C# host (build/examples/csharp/host.exe) and the
# Windows host (build/examples/host.exe).
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: bash examples/run.sh [--installed | --dist]"
mode=build
case "${1-}" in
  "") ;;
  --installed) mode=installed ;;
  --dist) mode=dist ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "$usage" >&2; exit 2; }

scripts/install_deps.sh cmake make g++ pkg-config libboost1.81-dev libssl-dev libexpat1-dev \
  libexpected-dev zlib1g-dev libgtest-dev libgmock-dev python3 curl php-cli mono-mcs \
  mono-runtime wine64 wine64-preloader g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 libz-mingw-w64-dev googletest
# Node.js may come from elsewhere than Debian (with npm inside): only its absence matters.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || scripts/install_deps.sh nodejs npm
tests/e2e/install_emulator.sh
jobs=$(nproc)
[ "$jobs" -le 2 ] || jobs=2

# The one artifact of a kind in dist/, or the run stops: only_one KIND FILES...
only_one() {
  local kind=$1
  shift
  if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "examples/run.sh --dist: wanted one $kind in dist/, found: $*" >&2
    echo "(bash scripts/package.sh makes them)" >&2
    exit 2
  fi
  echo "$1"
}

# The same configurations as scripts/test.sh and scripts/test_windows.sh, so their builds serve.
build_linux() {
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DSES_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build build/release -j"$jobs" --target ses-send >/dev/null
}
build_windows() {
  cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DSES_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build build/windows -j"$jobs" --target ses-send >/dev/null
}

case "$mode" in
  build)
    build_linux
    build_windows
    tool=build/release/ses-send
    exe=build/windows/ses-send.exe
    ;;
  installed)
    if ! tool=$(command -v ses-send); then
      echo "examples/run.sh --installed: no ses-send on PATH" >&2
      exit 2
    fi
    build_windows
    exe=build/windows/ses-send.exe
    ;;
  dist)
    scripts/install_deps.sh unzip
    deb=$(only_one "Debian package" dist/ses-send_*_amd64.deb)
    zip=$(only_one "Windows archive" dist/ses-send-*-win64.zip)
    scratch=$(mktemp -d /tmp/ses-send-dist.XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
    dpkg-deb -x "$deb" "$scratch/deb"
    unzip -q -j "$zip" '*/ses-send.exe' -d "$scratch/windows"
    tool=$scratch/deb/usr/bin/ses-send
    exe=$scratch/windows/ses-send.exe
    echo "hosts against $deb and $zip"
    ;;
esac

mkdir -p build/examples/csharp
x86_64-w64-mingw32-g++-posix -std=c++20 -municode -static -O2 -Wall -Wextra -Werror \
  examples/windows/host.cc -o build/examples/host.exe
mcs -warn:4 -warnaserror -out:build/examples/csharp/host.exe examples/csharp/host.cs >/dev/null

python3 examples/run.py --tool "$tool" --exe "$exe" --host-exe build/examples/host.exe \
  --csharp-host build/examples/csharp/host.exe
