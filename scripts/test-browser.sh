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
mkdir -p "$ZELVAR_ARTIFACTS"

# The test of finding devices (discover.test.js) runs on a boat network of
# its own (scripts/run-boat-net.sh, nested in the private network), beside
# the others: they must not see that network, and the search listens on UDP
# ports that they use. Each run's output is shown when both are done.
others=()
for f in tests/browser/*.test.js; do
  [ "$f" = tests/browser/discover.test.js ] || others+=("$f")
done
logs=$ZELVAR_ARTIFACTS/logs
mkdir -p "$logs"
bash scripts/run-offline.sh node --test --test-reporter=spec "${others[@]}" >"$logs/page.log" 2>&1 &
page_pid=$!
bash scripts/run-offline.sh bash scripts/run-boat-net.sh \
  node --test --test-reporter=spec tests/browser/discover.test.js >"$logs/discover.log" 2>&1 &
discover_pid=$!
page_rc=0 discover_rc=0
wait "$page_pid" || page_rc=$?
wait "$discover_pid" || discover_rc=$?
cat "$logs/page.log"
echo
echo "== browser tests of finding devices, on a boat network of their own"
cat "$logs/discover.log"
if [ "$discover_rc" -eq 77 ]; then
  # run-boat-net.sh could make no boat network and ran nothing.
  echo "browser tests of finding devices: NOT RUN, no boat network on this machine"
  discover_rc=0
  [ "${CI:-}" = "true" ] && { echo "CI=true, so this fails the run"; discover_rc=1; }
fi
[ "$page_rc" -eq 0 ] && [ "$discover_rc" -eq 0 ]
