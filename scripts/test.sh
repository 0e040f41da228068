#!/usr/bin/env bash
# Checks the sources' format and includes, then builds ses-send and runs every test: as users
# build it (optimised, g++); as the Windows executable, cross-built with mingw-w64 and run under
# Wine; as the arm64 Linux build, cross-built with g++-11 and run under qemu-user; with
# AddressSanitizer and UndefinedBehaviorSanitizer (clang, which also builds and runs the
# fuzzers); as the release packages, unpacked and run; and through the host examples. Then, as
# root, the release check: the demo and this command again in a pristine Debian 12 root, and the
# .deb in a minimal one (scripts/test_pristine.sh). SES_TEST_PRISTINE=0 leaves that last stage
# out (the pristine root's own run of this command does).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
tests/e2e/install_emulator.sh
jobs=$(nproc)

bash scripts/check_format.sh
bash scripts/check_includes.sh

# The benchmark programs too, so that they keep compiling (bench/run.sh runs them).
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DSES_WARNINGS_AS_ERRORS=ON -DSES_BENCH=ON \
  >/dev/null
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs"

bash scripts/test_windows.sh

bash scripts/test_arm64.sh

CC=clang CXX=clang++ cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DSES_SANITIZE=ON \
  -DSES_FUZZ=ON -DSES_WARNINGS_AS_ERRORS=ON -DSES_FUZZ_SECONDS="${SES_FUZZ_SECONDS:-60}" >/dev/null
cmake --build build/sanitize -j"$jobs"
ctest --test-dir build/sanitize --output-on-failure -j"$jobs"

# The release packages, built afresh from the committed tree (a tree with uncommitted changes is
# refused), then unpacked and run.
bash scripts/package.sh
(cd tests/e2e && SES_PACKAGE_TEST=1 PYTHONDONTWRITEBYTECODE=1 python3 -m unittest -v test_package)

bash examples/run.sh

if [ "${SES_TEST_PRISTINE:-1}" != 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] ||
    as_root=(sudo --preserve-env=PRISTINE_NPM_CA,PRISTINE_DIR,NODE_EXTRA_CA_CERTS)
  "${as_root[@]}" bash scripts/test_pristine.sh
fi
