#!/usr/bin/env bash
# ctest of the debug build beside the browser tests, with the summary of both
# at the end; scripts/test.sh runs this last, in a private network, once the
# debug build is made.
#
# The browser tests and ctest mostly wait (on peers, time-outs and the
# browser), so they run side by side, and ctest runs more tests at a time than
# there are cores. The browser tests' output is shown when they are done,
# then ctest's summary once more.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$(date +%s)
jobs=$(nproc)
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
  # the counts of both runs of scripts/test-browser.sh, added up
  counts=$(awk '/^ℹ (tests|pass|fail|skipped) [0-9]+$/ { if (!($2 in n)) k[++m] = $2; n[$2] += $3 }
    END { for (i = 1; i <= m; i++) printf "%s%s %d", (i > 1 ? ", " : ""), k[i], n[k[i]] }' "$browser_log")
  grep -q "NOT RUN, no boat network" "$browser_log" && counts="$counts; finding devices NOT RUN, no boat network"
  echo "browser tests: passed ($counts)"
else
  cat "$browser_log"
  echo "browser tests: FAILED (exit $browser_rc; log $browser_log)"
fi
echo "== test-suite.sh: done ($(( $(date +%s) - start )) s)"
sed -n '/% tests passed/,$p' "$ctest_log"
[ "$browser_rc" -eq 0 ] && [ "$ctest_rc" -eq 0 ]
