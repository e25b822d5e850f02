#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each of them.
#
#   scripts/test-fuzz.sh                  each target for a short fixed number
#                                         of runs (2000) from its seed corpus,
#                                         with a fixed seed, so that a commit
#                                         gives the same runs each time
#                                         (scripts/test.sh --full does this)
#   scripts/test-fuzz.sh --campaign SECS [PARALLEL]
#                                         every target for SECS seconds, at most
#                                         PARALLEL (default 4) at a time; the
#                                         corpus each one grows is kept in
#                                         build/fuzz-campaign/corpus/<target> for the
#                                         next campaign, crashes go to
#                                         build/fuzz-campaign/artifacts/, and the
#                                         executions per target are listed at
#                                         the end (build/fuzz-campaign/campaign.txt);
#                                         each campaign draws a new seed
#
# ZELVAR_FUZZ_ONLY="name ..." limits either mode to the targets named.
#
# A crash, a leak, a hang of over 10 s or a check that fails ends the run
# with an error and leaves the input that caused it in the build folder's
# artifacts/. Reproduce with: build/fuzz/fuzz/fuzz_<target> <that file>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mode=short
secs=0
parallel=4
if [ "${1:-}" = "--campaign" ]; then
  mode=campaign
  secs=${2:?seconds per target}
  parallel=${3:-4}
fi
runs=${ZELVAR_FUZZ_RUNS:-2000}
short_limit=300

bash scripts/bootstrap.sh
build=build/fuzz
# The short runs of the test command build without optimisation, with Asio
# compiled once and precompiled headers (quicker to compile on a small
# machine); a campaign builds optimised for speed.
opt="-O0"
quick="-DZELVAR_ASIO_LIB=ON -DZELVAR_PCH=ON"
if [ "$mode" = campaign ]; then
  build=build/fuzz-campaign
  opt="-O1"
  quick="-DZELVAR_ASIO_LIB=OFF -DZELVAR_PCH=OFF"
fi
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-stdlib=libstdc++ -fsanitize=fuzzer-no-link" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt -g1" \
  -DZELVAR_SANITIZE='address;undefined' -DZELVAR_FUZZ=ON -DZELVAR_TESTS=OFF -DZELVAR_BENCH=OFF \
  $quick >/dev/null
cmake --build "$build" -j "${ZELVAR_JOBS:-$(nproc)}" --target fuzz_all

mkdir -p "$build/artifacts" "$build/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One run of a target: name binary maxlen dict seeds (colon-separated).
run_target() {
  local name=$1 bin=$2 maxlen=$3 dict=$4 seeds=$5
  local corpus="$build/corpus/$name" log="$build/logs/$name.log"
  if [ "$mode" = short ]; then
    # Short runs read at most the first 4 KiB of each seed.
    [ "$maxlen" -gt 4096 ] && maxlen=4096
    corpus=$(mktemp -d "${TMPDIR:-/tmp}/zelvar-fuzz-$name-XXXXXX")
  fi
  mkdir -p "$corpus"
  # Findings exit with 1; 86 is a target that cannot run on this machine.
  local args=(-max_len="$maxlen" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -error_exitcode=1 -timeout_exitcode=1
              -artifact_prefix="$build/artifacts/$name-")
  [ -n "$dict" ] && args+=(-dict="$dict")
  if [ "$mode" = short ]; then
    # A fixed number of runs from a fixed seed. The time limit only guards
    # against a run that never ends: a run that reaches it is reported, as
    # it has run fewer inputs than the others.
    args+=(-runs="$runs" -seed=1 -max_total_time="$short_limit")
  else
    args+=(-max_total_time="$secs")
  fi
  IFS=: read -r -a seeddirs <<<"$seeds"
  local rc=0
  "$bin" "${args[@]}" "$corpus" "${seeddirs[@]}" >"$log" 2>&1 || rc=$?
  [ "$mode" = short ] && rm -rf "$corpus"
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$rc" -eq 86 ] && [ "${CI:-}" != "true" ]; then
    # The web service target runs only in a private network namespace.
    echo "fuzz $name: SKIPPED, this machine allows no private network namespace ($(tail -1 "$log"))"
    return 0
  fi
  if [ "$rc" -ne 0 ]; then
    echo "fuzz $name: FAILED (exit $rc) after ${execs:-?} executions; log $log"
    tail -40 "$log"
    return 1
  fi
  if [ "$mode" = short ] && [ "${execs:-0}" -lt "$runs" ]; then
    echo "fuzz $name: ${execs:-?} of $runs executions (stopped at the ${short_limit} s limit), no finding"
    return 0
  fi
  echo "fuzz $name: ${execs:-?} executions, no finding"
}

failed=0
pids=()
names=()
while IFS='|' read -r name bin maxlen dict seeds; do
  [ -n "$name" ] || continue
  if [ -n "${ZELVAR_FUZZ_ONLY:-}" ] && [[ " $ZELVAR_FUZZ_ONLY " != *" $name "* ]]; then continue; fi
  if [ "$mode" = short ]; then
    run_target "$name" "$bin" "$maxlen" "$dict" "$seeds" || failed=1
  else
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || failed=1; done
    run_target "$name" "$bin" "$maxlen" "$dict" "$seeds" >"$build/logs/$name.result" &
  fi
done <"$build/fuzz-targets.txt"
if [ "$mode" = campaign ]; then
  while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || failed=1; done
  cat "$build"/logs/*.result | grep '^fuzz ' | tee "$build/campaign.txt"
fi
exit "$failed"
