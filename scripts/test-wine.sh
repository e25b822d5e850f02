#!/usr/bin/env bash
# Tests the Windows program under Wine: every unit test of the Windows build
# through CTest (Wine is the toolchain's emulator), then an end-to-end smoke
# test of the .exe against the test device on loopback and on pseudo-terminals
# mapped to COM ports (the smoke test restarts the prefix's wineserver once, so
# that Wine registers a COM port), finding devices on a boat network of its own
# (multicast DNS and the UDP ports), and Ctrl+C from a parent that ignores it.
# Uses a throwaway Wine prefix and its own wineserver, stopped at the end; the
# run fails if a program of the prefix is still there after that.
#
#   scripts/test-wine.sh [--smoke-only] [BUILD_DIR]   (default build/windows, as made by scripts/test.sh)
#   scripts/test-wine.sh --release ZIP
#
# --smoke-only skips the unit tests and runs the end-to-end smoke test alone
# (the program must be built already). --release runs only the test of the
# released program: the zip of scripts/release.sh unzipped into a folder with
# a non-ASCII name, started, asked and stopped.
#
# Tests left out of the Wine run, and why (the Linux run has them all):
# - SignalKClient.ClassifiesEveryFailure, .RequestHeaders, .IPv6Loopback,
#   .CallerCancelEndsRequestAtOnce, SignalKInput.FailureCountingAndTiming:
#   they start tools/fake-signalk (Python) as a child process, which the
#   Windows test build cannot do.
# - TcpInput.ResetConnectionIsShownAsLost: Wine now and then reports a
#   connection reset by the peer as an orderly close (its socket polling takes
#   the pending error), so the test cannot be steady there.
# - ProbeTest.UdpSenderFilter: it sends from 127.0.0.2, and Wine sends from
#   127.0.0.1 whatever address the socket was bound to (for the same reason
#   UdpInput.FilterDropsOtherSendersAndAcceptsItsOwn skips itself there).
# - Concurrency.RequestsSavesAndReconnectsWhileDevicesSend: eight client
#   threads open a new loopback connection per request while saves switch the
#   input; under Wine 8 the test spins at full CPU until its time-out (not yet
#   understood). It runs in the Linux ASan/UBSan and ThreadSanitizer runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
smoke_only=0
release_zip=
if [ "${1:-}" = "--smoke-only" ]; then smoke_only=1; shift; fi
if [ "${1:-}" = "--release" ]; then
  release_zip=$(realpath "${2:?test-wine: --release needs the zip}")
  set -- build/windows
fi
[ -n "$release_zip" ] || build=$(cd "${1:-build/windows}" && pwd)
jobs=$(nproc)
start=$(date +%s)

for tool in wine wineserver; do
  command -v "$tool" >/dev/null || { echo "test-wine: $tool is missing (scripts/bootstrap.sh installs it)" >&2; exit 1; }
done

WINEPREFIX=$(mktemp -d /tmp/zelvar-wine-prefix.XXXXXX)
export WINEPREFIX
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8
# The processes of this run's prefix: Wine hands WINEPREFIX on to every
# program it starts. (This script's own environment got it after it started;
# the scan itself runs without it.)
prefix_processes() (
  prefix=$WINEPREFIX
  unset WINEPREFIX
  for d in /proc/[0-9]*; do
    if tr '\0' '\n' <"$d/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"; then
      echo "${d#/proc/} $(tr '\0' ' ' <"$d/cmdline")"
    fi
  done 2>/dev/null
)
# Ends every program of the prefix and its wineserver, and fails the run if a
# program of the prefix is still there afterwards (those are then killed, so
# that none outlives the deleted prefix).
cleanup() {
  local rc=$?
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  local left
  left=$(prefix_processes)
  if [ -n "$left" ]; then
    echo "test-wine: FAILED, programs of the Wine prefix still running after wineserver -k:" >&2
    echo "$left" >&2
    kill -KILL $(echo "$left" | cut -d' ' -f1) 2>/dev/null || true
    for _ in $(seq 100); do [ -z "$(prefix_processes)" ] && break; sleep 0.1; done
    [ "$rc" -eq 0 ] && rc=1
  fi
  rm -rf "$WINEPREFIX"
  exit "$rc"
}
trap cleanup EXIT

# One persistent wineserver for the whole run: each test then starts in
# milliseconds instead of waiting for a cold server.
wineserver -p
wine wineboot >/dev/null 2>&1 </dev/null

if [ -n "$release_zip" ]; then
  ZELVAR_RELEASE_ZIP=$release_zip python3 tests/wine/test_wine_release.py
  echo "Wine test of the release: $(( $(date +%s) - start )) s"
  exit 0
fi

# The build folder may have been configured before Wine was installed: a new
# configure finds it as the emulator. The test executables are built here
# (scripts/test.sh builds the program itself).
if [ "$smoke_only" = 0 ]; then
  cmake "$build" >/dev/null
  cmake --build "$build" -j "$jobs"

  excluded='^(SignalKClient\.(ClassifiesEveryFailure|RequestHeaders|IPv6Loopback|CallerCancelEndsRequestAtOnce)|SignalKInput\.FailureCountingAndTiming|TcpInput\.ResetConnectionIsShownAsLost|ProbeTest\.UdpSenderFilter|Concurrency\.RequestsSavesAndReconnectsWhileDevicesSend)$'
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300 -E "$excluded")
fi

ZELVAR_EXE="$build/zelvar-gps-bridge.exe" python3 tests/wine/test_wine_smoke.py
# Finding devices: multicast DNS and the UDP ports, on a boat network.
ZELVAR_EXE="$build/zelvar-gps-bridge.exe" python3 tests/wine/test_wine_discover.py
# A parent that ignores Ctrl+C, as "start /b" does: its test helper is built
# here for --smoke-only too (a few seconds).
cmake --build "$build" --target ignore-ctrl-c >/dev/null
ZELVAR_EXE="$build/zelvar-gps-bridge.exe" python3 tests/wine/test_wine_ctrl_c.py

echo "Wine tests: $(( $(date +%s) - start )) s"
