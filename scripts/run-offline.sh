#!/usr/bin/env bash
# Runs a command in a network of its own: new user, mount and network
# namespaces in which only the loopback interface exists, so that nothing the
# command starts can reach another computer or a name server. The command runs
# under the caller's own user and group ids: a developer who is not root sees
# file permissions as outside, and root (who needs no user namespace) keeps
# root's rights.
#
#   scripts/run-offline.sh [--check-dns] COMMAND [ARG...]
#
# --check-dns also records every name lookup that reaches a name server: in
# the private mount namespace /etc/resolv.conf names 127.0.0.1, where
# tools/dns-recorder logs and answers each query (UDP and TCP port 53). The
# run fails if there was any, and lists them.
#
# Already in such a network (only loopback there), and without --check-dns,
# the command runs as it is. Where the machine allows no namespaces, this says
# so and runs the command on the machine's own network; the name server check
# is then reported as not run, which fails the run when CI=true.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Only loopback in this process's network (/proc/net is per namespace).
only_loopback() {
  [ "$(awk 'NR > 2 { sub(":", "", $1); if ($1 != "lo") print $1 }' /proc/net/dev)" = "" ]
}

if [ "${1:-}" = "--inside" ]; then
  # Root here (of a new user namespace unless the caller was root).
  shift
  uid=$1 gid=$2 check=$3
  shift 3
  ip link set lo up
  only_loopback || { echo "run-offline: an interface other than loopback is in the new network" >&2; exit 1; }
  as_caller=()
  [ "$uid" != 0 ] && as_caller=(unshare --user --map-user="$uid" --map-group="$gid" --)
  if [ "$check" = 0 ]; then
    exec "${as_caller[@]}" "$@"
  fi

  tmp=$(mktemp -d "${TMPDIR:-/tmp}/zelvar-dns-check.XXXXXX")
  recorder=
  finish() {
    [ -n "$recorder" ] && kill "$recorder" 2>/dev/null && wait "$recorder" 2>/dev/null
    rm -rf "$tmp"
  }
  trap finish EXIT
  echo "nameserver 127.0.0.1" >"$tmp/resolv.conf"
  if ! mount --bind "$tmp/resolv.conf" /etc/resolv.conf; then
    echo "name server check: FAILED, /etc/resolv.conf could not be replaced in the private mount namespace" >&2
    exit 1
  fi
  : >"$tmp/queries.log"
  python3 "$root/tools/dns-recorder" "$tmp/queries.log" >"$tmp/ready" &
  recorder=$!
  for _ in $(seq 600); do
    grep -q READY "$tmp/ready" && break
    kill -0 "$recorder" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q READY "$tmp/ready"; then
    echo "name server check: FAILED, tools/dns-recorder did not start" >&2
    exit 1
  fi

  rc=0
  "${as_caller[@]}" "$@" || rc=$?

  queries=$(wc -l <"$tmp/queries.log")
  if [ "$queries" -gt 0 ]; then
    echo "name server check: FAILED, $queries queries reached the name server (count, transport, type, name):"
    sort "$tmp/queries.log" | uniq -c | sort -rn
    [ "$rc" -eq 0 ] && rc=1
  else
    echo "name server check: passed, no query reached the name server"
  fi
  exit "$rc"
fi

check=0
if [ "${1:-}" = "--check-dns" ]; then check=1; shift; fi
[ $# -gt 0 ] || { echo "usage: scripts/run-offline.sh [--check-dns] COMMAND [ARG...]" >&2; exit 2; }

if [ "$check" = 0 ] && only_loopback; then
  exec "$@"
fi

# The administrator needs no user namespace, and keeps the rights that
# tests run as root see outside (opening a pty another program holds in
# exclusive mode, for one).
unshare=(unshare --mount --net)
[ "$(id -u)" = 0 ] && unshare --mount --net true 2>/dev/null || unshare=(unshare --user --map-root-user --mount --net)
why=
if ! command -v ip >/dev/null; then
  why="ip (iproute2) is missing"
elif ! why=$("${unshare[@]}" true 2>&1); then
  why=${why:-unshare failed}
else
  why=
fi
if [ -z "$why" ]; then
  exec "${unshare[@]}" -- bash "$0" --inside "$(id -u)" "$(id -g)" "$check" "$@"
fi

echo "run-offline: NO PRIVATE NETWORK: this machine allows no user, mount and network namespaces ($why);" \
  "running '$*' on the machine's own network" >&2
rc=0
"$@" || rc=$?
echo "run-offline: NO PRIVATE NETWORK: '$*' ran on the machine's own network ($why)" >&2
if [ "$check" = 1 ]; then
  echo "name server check: NOT RUN, no private network namespace on this machine ($why)"
  if [ "${CI:-}" = "true" ]; then
    echo "name server check: CI=true, so this fails the run"
    [ "$rc" -eq 0 ] && rc=1
  fi
fi
exit "$rc"
