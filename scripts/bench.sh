#!/usr/bin/env bash
# One benchmark command: builds the Release program and the benchmarks, then
# prints one table of every figure, each compared with its budget in
# bench/BUDGET.md ("OVER" marks those beyond it).
#   scripts/bench.sh            full runs (about 6 minutes; also builds the
#                               Windows program for its size)
#   scripts/bench.sh --short    brief runs that only prove the command works
#                               (the test command runs this; no figure is
#                               asserted there)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
short=
[ "${1:-}" = "--short" ] && short=--short
bash scripts/bootstrap.sh
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZELVAR_BENCH=ON >/dev/null
cmake --build build/release -j "$jobs" --target zelvar-gps-bridge ingest_bench bare_reader
if [ -z "$short" ]; then
  cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=toolchains/mingw-w64-x86_64-posix.cmake \
    -DCMAKE_BUILD_TYPE=Release -DZELVAR_BENCH=OFF >/dev/null
  cmake --build build/windows -j "$jobs" --target zelvar-gps-bridge
fi
exec python3 bench/run_all.py --build build/release $short
