#!/usr/bin/env bash
# The test command, in two modes.
#
#   scripts/test.sh          installs what is missing, builds the debug build
#                            with AddressSanitizer and UndefinedBehaviorSanitizer
#                            and runs through ctest every unit and end-to-end
#                            test and the replay of every fuzz target's seed
#                            corpus, beside the browser tests of the settings
#                            page
#   scripts/test.sh --full   the same, and before the tests the fuzz runs, the
#                            Windows cross build with its tests under Wine, the
#                            concurrency tests under ThreadSanitizer and the
#                            brief benchmark runs (.ci/run runs this)
#
# The test summary is the last output; nothing timing-sensitive runs beside a
# build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

full=0
case "${1:-}" in
  "") ;;
  --full) full=1 ;;
  *) echo "usage: scripts/test.sh [--full]" >&2; exit 2 ;;
esac

start=$(date +%s)
step() { echo "== test.sh: $* ($(( $(date +%s) - start )) s)"; }

bash scripts/bootstrap.sh
# The real Signal K server that the end-to-end tests start (the npm package
# pinned in tools/signalk/, installed once into the user's cache).
python3 tools/signalk-test-server install >/dev/null

jobs=$(nproc)
# New build folders use Ninja, which keeps both cores of a small machine
# busier than make does; folders made before keep their generator.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

# The debug build: line tables are enough for the sanitizers' reports, the
# benchmarks have a Release build of their own (scripts/bench.sh), and Asio
# compiled once and precompiled headers save more (see
# cmake/Dependencies.cmake and cmake/Pch.cmake): together about a fifth of
# the build's time.
step "debug build (ASan/UBSan)"
cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DZELVAR_SANITIZE='address;undefined' -DZELVAR_WERROR=$werror -DZELVAR_BENCH=OFF \
  -DZELVAR_ASIO_LIB=ON -DZELVAR_PCH=ON >/dev/null
cmake --build build/debug -j "$jobs"

if [ "$full" = 1 ]; then
  # The fuzz targets (clang build), each for a short fixed number of runs.
  step "fuzz runs"
  bash scripts/test-fuzz.sh

  step "Windows cross build and its tests under Wine"
  cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=toolchains/mingw-w64-x86_64-posix.cmake \
    -DCMAKE_BUILD_TYPE=Release -DZELVAR_WERROR=$werror -DZELVAR_BENCH=OFF >/dev/null
  cmake --build build/windows -j "$jobs" --target zelvar-gps-bridge
  echo "Windows build: $(ls build/windows/zelvar-gps-bridge.exe)"
  bash scripts/test-wine.sh build/windows

  step "ThreadSanitizer"
  bash scripts/test-tsan.sh

  step "benchmarks, brief runs"
  bash scripts/bench.sh --short
fi

# The browser tests and ctest mostly wait (on peers, time-outs and the
# browser), so they run side by side, and ctest runs more tests at a time than
# there are cores. The browser tests' output is shown when they are done,
# then ctest's summary once more.
step "browser tests and ctest"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
browser_log=$root/build/browser-tests.log
bash scripts/test-browser.sh >"$browser_log" 2>&1 &
browser=$!
ctest_jobs=$(( 3 * jobs ))
[ "$ctest_jobs" -gt 12 ] && ctest_jobs=12
ctest_log=$root/build/debug/ctest.log
ctest_rc=0
(cd build/debug && ctest --output-on-failure -j "$ctest_jobs" --timeout 900) | tee "$ctest_log" || ctest_rc=$?
browser_rc=0
wait "$browser" || browser_rc=$?

echo
if [ "$browser_rc" -eq 0 ]; then
  echo "browser tests: passed ($(grep -E '^ℹ (tests|pass|fail|skipped) ' "$browser_log" | cut -c5- | paste -sd, | sed 's/,/, /g'))"
else
  cat "$browser_log"
  echo "browser tests: FAILED (exit $browser_rc; log $browser_log)"
fi
step "done"
sed -n '/% tests passed/,$p' "$ctest_log"
[ "$browser_rc" -eq 0 ] && [ "$ctest_rc" -eq 0 ]
