#!/usr/bin/env bash
# The fault and load tests (tests/load/load.py): builds the release program,
# then runs the named scenarios (all without names). Long: not part of
# scripts/test.sh. Example: scripts/load.sh flood idle; scripts/load.sh --quick
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh
jobs=${ZELVAR_JOBS:-$(nproc)}
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZELVAR_TESTS=OFF -DZELVAR_BENCH=OFF >/dev/null
cmake --build build/release -j "$jobs" --target zelvar-gps-bridge
exec python3 tests/load/load.py "$@"
