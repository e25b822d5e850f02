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
#                            concurrency tests under ThreadSanitizer, the
#                            brief benchmark runs, the release archives
#                            (scripts/release.sh, their .exe under Wine, and
#                            a second build of them that must be the same;
#                            .ci/run runs this), and the check that no test
#                            asks a name server
#
# ctest and the browser tests run in a private network (user, mount and
# network namespaces with loopback only): nothing they start reaches another
# computer. Where the machine allows no namespaces this says so and they run
# on the machine's own network; the name server check of --full is then not
# run, which fails the run when CI=true.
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

  # The release archives from the two Release builds above (same options,
  # so this only packs), the zipped .exe under Wine, and the archives built
  # once more from scratch at another path, which must give the same bytes.
  step "release archives"
  bash scripts/release.sh
  bash scripts/test-wine.sh --release dist/*-windows-x64.zip
  step "release archives again, from scratch at another path"
  bash scripts/test-release-repro.sh
fi

# ctest beside the browser tests (scripts/test-suite.sh), in a network of
# their own with only loopback in it (scripts/run-offline.sh); --full also
# records every query that reaches a name server there and fails if there
# was one.
bash scripts/test-browser.sh --prepare
check=()
[ "$full" = 1 ] && check=(--check-dns)
step "browser tests and ctest, in a private network"
bash scripts/run-offline.sh "${check[@]}" bash scripts/test-suite.sh
