#!/usr/bin/env bash
# The concurrency tests under ThreadSanitizer: inputs starting and stopping,
# lookups and waits raced against time-outs and cancellation, saves and
# reconnects while inputs run, many concurrent HTTP requests. Builds only the
# test programs it runs (build/tsan) and runs them side by side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${ZELVAR_JOBS:-$(nproc)}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

# program and the tests of it that exercise threads
runs=(
  "source_test:SourceTest.*:SenderFilter.*:UdpInput.FilterDropsOtherSendersAndAcceptsItsOwn"
  "source_lookup_test:DoneSignal.*:LookupHost.*:SlowLookup.StopEndsTheTcpInputAtOnce"
  "server_concurrency_test:*"
  "state_test:Concurrency.*"
)
targets=()
for r in "${runs[@]}"; do targets+=("${r%%:*}"); done

# -O1 with line tables: quick to build, fast enough to run, readable reports;
# Asio compiled once and precompiled headers: quicker still.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" -DZELVAR_SANITIZE=thread \
  -DZELVAR_WERROR=$werror -DZELVAR_BENCH=OFF -DZELVAR_ASIO_LIB=ON -DZELVAR_PCH=ON >/dev/null
cmake --build build/tsan -j "$jobs" --target "${targets[@]}"

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:exitcode=66}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
for r in "${runs[@]}"; do
  prog=${r%%:*}
  filter=${r#*:}
  ( cd build/tsan/tests && timeout 600 "./$prog" --gtest_filter="$filter" >"$logs/$prog.log" 2>&1 ) &
  pids+=("$!")
done
failed=0
i=0
for r in "${runs[@]}"; do
  prog=${r%%:*}
  if wait "${pids[$i]}"; then
    echo "tsan: $prog passed ($(grep -c '^\[       OK \]' "$logs/$prog.log") tests)"
  else
    echo "tsan: $prog FAILED"
    tail -n 80 "$logs/$prog.log"
    failed=1
  fi
  i=$((i + 1))
done
exit $failed
