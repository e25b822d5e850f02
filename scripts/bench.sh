#!/usr/bin/env bash
# One benchmark command: builds the Release program and the benchmarks, then
# prints one table of every figure, each compared with its budget in
# bench/BUDGET.md ("OVER" marks those beyond it).
#   scripts/bench.sh            full runs (about 5 minutes; also builds the
#                               Windows program for its size)
#   scripts/bench.sh --short    brief runs that only prove the command works
#                               (the test command runs this; no figure is
#                               asserted there)
# Other options go to bench/run_all.py: --bin PATH measures another build of
# the program with the same bench, --json FILE keeps the figures.
set -euo pipefail
here=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
short=
for arg in "$@"; do
  if [ "$arg" = "--short" ]; then short=--short; fi
done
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
# Paths among the options are read from where the command was given.
cd "$here"
exec python3 "$root/bench/run_all.py" --build "$root/build/release" "$@"
