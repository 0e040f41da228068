#!/usr/bin/env bash
# The benchmark: builds ses-send optimised, then measures whole runs of it against curl and
# against a minimal program, and its large-message throughput, all on loopback. Prints a table.
#   bash bench/run.sh                 (BENCH_RUNS=40 BENCH_LARGE_RUNS=7 BENCH_HTML_RUNS=15
#                                      BENCH_SIZES=1,10,40)
#   bash bench/run.sh --sends-only    the comparisons alone, without the large messages
#   BENCH_AGAINST=path/to/other/ses-send bash bench/run.sh --sends-only
#                                     and each send and '{}' against that build, in pairs
set -euo pipefail
against=()
if [ -n "${BENCH_AGAINST:-}" ]; then
  if [ ! -f "$BENCH_AGAINST" ] || [ ! -x "$BENCH_AGAINST" ]; then
    echo "BENCH_AGAINST: $BENCH_AGAINST is not an executable file" >&2
    exit 2
  fi
  against=(--against "$(realpath "$BENCH_AGAINST")")  # before the cd below
fi
cd "$(dirname "$0")/.."
sizes=${BENCH_SIZES:-1,10,40}
case "${1:-}" in
  --sends-only) sizes="" ;;
  "") ;;
  *) echo "usage: bash bench/run.sh [--sends-only]" >&2; exit 2 ;;
esac
bash bench/install_needs.sh
build=build/bench-release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSES_TESTS=OFF -DSES_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target ses-send minimal_reply minimal_reply_linked \
  measure_child >/dev/null
cd bench
exec python3 measure.py "../$build/ses-send" "../$build/minimal_reply" "../$build/measure_child" \
  --minimal-linked "../$build/minimal_reply_linked" "${against[@]}" \
  --runs "${BENCH_RUNS:-40}" --startup-runs "${BENCH_STARTUP_RUNS:-200}" \
  --large-runs "${BENCH_LARGE_RUNS:-7}" --html-runs "${BENCH_HTML_RUNS:-15}" --sizes "$sizes"
