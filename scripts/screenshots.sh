#!/usr/bin/env bash
# Screenshots of the settings page in each state a boater meets, at 1400,
# 1000 and 500 px, by day and by night, each audited with axe-core
# (tests/browser/screenshots.js). Not part of scripts/test.sh: it takes about
# two minutes and is for looking at. Like the browser tests it runs the debug
# build of the bridge and tools/nmea-device in a private network with
# loopback only, and in it on a boat network of its own
# (scripts/run-boat-net.sh) for the states of "Find devices"; where the
# machine allows no boat network those are reported as not available.
# Output: build/screenshots/ (the pictures and report.txt).
# Ends with status 1 when axe-core finds a serious or critical violation.
#
#   scripts/screenshots.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${ZELVAR_BUILD:-build/debug}
# builds the bridge and installs playwright-core and axe-core when needed
bash scripts/test-browser.sh --prepare
export ZELVAR_BIN=$root/$build/zelvar-gps-bridge
export ZELVAR_SCREENSHOTS=$root/build/screenshots
export NODE_PATH=$root/build/browser-deps/node_modules
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
rc=0
bash scripts/run-offline.sh bash scripts/run-boat-net.sh node tests/browser/screenshots.js || rc=$?
if [ "$rc" -eq 77 ]; then
  bash scripts/run-offline.sh node tests/browser/screenshots.js
else
  exit "$rc"
fi
