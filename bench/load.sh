#!/usr/bin/env bash
# The load test: 1000 sends by up to 200 tool processes at once, against the lean loopback
# server and then the SES emulator, loopback only. Checks every reply and every received
# request; prints sends per second and p50/p99 process time; exits non-zero on any mismatch.
#   bash bench/load.sh        (LOAD_SENDS=1000 LOAD_PARALLEL=200 LOAD_DEADLINE=300 seconds/peer)
set -euo pipefail
cd "$(dirname "$0")/.."
bash bench/install_needs.sh --emulator
tests/e2e/install_emulator.sh
build=build/bench-release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSES_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target ses-send >/dev/null
cd bench
exec python3 load.py "../$build/ses-send" --sends "${LOAD_SENDS:-1000}" \
  --parallel "${LOAD_PARALLEL:-200}" --deadline "${LOAD_DEADLINE:-300}"
