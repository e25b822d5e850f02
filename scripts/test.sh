#!/usr/bin/env bash
# Builds everything and runs every test: installs what is missing, builds the
# debug build with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# all unit and end-to-end tests, runs the concurrency tests under
# ThreadSanitizer, and cross-builds the Windows program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh
# The real Signal K server that the end-to-end tests start (the npm package
# pinned in tools/signalk/, installed once into the user's cache).
python3 tools/signalk-test-server install >/dev/null

jobs=$(nproc)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

# The fuzz targets (clang build), each for a short fixed number of runs.
bash scripts/test-fuzz.sh

# Windows cross build first, so that the test summary is the last output.
cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=toolchains/mingw-w64-x86_64-posix.cmake \
  -DCMAKE_BUILD_TYPE=Release -DZELVAR_WERROR=$werror -DZELVAR_BENCH=OFF >/dev/null
cmake --build build/windows -j "$jobs" --target zelvar-gps-bridge
echo "Windows build: $(ls build/windows/zelvar-gps-bridge.exe)"
bash scripts/test-wine.sh build/windows

bash scripts/test-tsan.sh

cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DZELVAR_SANITIZE='address;undefined' \
  -DZELVAR_WERROR=$werror >/dev/null
cmake --build build/debug -j "$jobs"
bash scripts/test-browser.sh
bash scripts/bench.sh --short

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build/debug
ctest --output-on-failure -j "$jobs" --timeout 900
