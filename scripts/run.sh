#!/usr/bin/env bash
# Builds the bridge (release) and runs it. Options are passed on, for example
#   scripts/run.sh --no-browser --port 10190 --config-dir /tmp/zelvar
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh >&2
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZELVAR_TESTS=OFF -DZELVAR_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target zelvar-gps-bridge >&2
exec build/release/zelvar-gps-bridge "$@"
