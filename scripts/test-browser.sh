#!/usr/bin/env bash
# The browser tests of the settings page: Debian's chromium (installed by
# scripts/bootstrap.sh) driven by playwright-core, audited with axe-core, both
# pinned in tests/browser/package-lock.json and installed with `npm ci` into
# the build folder. They run the debug build of the bridge (built here if
# needed) against tools/nmea-device and the real Signal K server. Screenshots
# and figures go to build/browser-artifacts/.
#
# The tests run in a private network with loopback only
# (scripts/run-offline.sh), and chromium's resolver rules (tests/browser/lib.js)
# find no name but localhost, so that the browser asks no name server.
#
#   scripts/test-browser.sh [--prepare]
#
# --prepare builds the bridge and installs playwright-core and axe-core, and
# runs no test (scripts/test.sh does that before it goes offline).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
prepare=0
[ "${1:-}" = "--prepare" ] && prepare=1
build=${ZELVAR_BUILD:-build/debug}
if [ ! -f "$build/CMakeCache.txt" ]; then
  # configured as scripts/test.sh configures it
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DZELVAR_SANITIZE='address;undefined' -DZELVAR_BENCH=OFF -DZELVAR_ASIO_LIB=ON -DZELVAR_PCH=ON >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target zelvar-gps-bridge

deps=$root/build/browser-deps
mkdir -p "$deps"
if ! cmp -s tests/browser/package-lock.json "$deps/package-lock.json" || [ ! -d "$deps/node_modules" ]; then
  cp tests/browser/package.json tests/browser/package-lock.json "$deps/"
  (cd "$deps" && npm ci --no-audit --no-fund --loglevel=error)
fi
[ "$prepare" = 1 ] && exit 0

export ZELVAR_BIN=$root/$build/zelvar-gps-bridge
export ZELVAR_ARTIFACTS=$root/build/browser-artifacts
export NODE_PATH=$deps/node_modules
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
rm -rf "$ZELVAR_ARTIFACTS"
bash scripts/run-offline.sh node --test --test-reporter=spec tests/browser/
