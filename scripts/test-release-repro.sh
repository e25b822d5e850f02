#!/usr/bin/env bash
# Checks that the release archives are reproducible: builds them a second
# time from scratch, from a clone of the same commit at another path (so that
# a folder name that reached the programs would show), and compares the
# bytes with dist/ of this checkout, which scripts/release.sh made first.
#
#   scripts/test-release-repro.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ -f dist/SHA256SUMS ] || { echo "test-release-repro: no dist/SHA256SUMS; run scripts/release.sh first" >&2; exit 1; }
start=$(date +%s)
tmp=$(mktemp -d /tmp/zelvar-repro.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# A longer path than most checkouts, with its own build folders.
copy=$tmp/another/place/zelvar-gps-bridge
git clone -q --no-checkout "$root" "$copy"
git -C "$copy" checkout -q --detach "$(git rev-parse HEAD)"
bash "$copy/scripts/release.sh" >"$tmp/release.log" 2>&1 || { cat "$tmp/release.log" >&2; exit 1; }
status=0
for f in $(cd dist && ls); do
  if cmp -s "dist/$f" "$copy/dist/$f"; then
    echo "test-release-repro: $f: the same bytes ($(sha256sum <"dist/$f" | cut -c1-16)...)"
  else
    echo "test-release-repro: FAILED: $f differs between $root and $copy" >&2
    status=1
  fi
done
[ "$(cd dist && ls)" = "$(cd "$copy/dist" && ls)" ] || { echo "test-release-repro: FAILED: other files" >&2; status=1; }
echo "test-release-repro: second build from scratch at another path: $(( $(date +%s) - start )) s"
exit "$status"
