#!/usr/bin/env bash
# Runs a command on a boat network of its own, for the tests of finding
# devices: a new network namespace with loopback up and a veth pair, boat0
# (10.77.0.1/24, multicast on, the multicast route 224.0.0.0/4 through it) and
# its peer boat1 (up, no address). Multicast sent on boat0 comes back to the
# sockets that joined the group there, so announcers and queriers in the
# namespace hear each other; nothing outside it is reachable. The command gets
# ZELVAR_BOAT_NET=1 in its environment, which the announcers in tools/ demand.
#
#   scripts/run-boat-net.sh COMMAND [ARG...]
#
# As in scripts/run-offline.sh, the command runs under the caller's own user
# and group ids: a developer who is not root gets a user namespace (mapped
# back to the caller's ids for the command), root needs none and keeps root's
# rights. Each call makes a fresh namespace, also when called from inside
# scripts/run-offline.sh or from inside another boat network.
#
# Where the machine allows no such namespace, this says so and exits with 77
# without running the command: unlike run-offline.sh there is no fallback, as
# the command would announce on a real network.
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
  # Root here (of a new user namespace unless the caller was root).
  shift
  uid=$1 gid=$2
  shift 2
  ip link set lo up
  ip link add boat0 type veth peer name boat1
  ip link set boat1 up
  ip addr add 10.77.0.1/24 dev boat0
  ip link set boat0 up multicast on
  ip route add 224.0.0.0/4 dev boat0
  as_caller=()
  [ "$uid" != 0 ] && as_caller=(unshare --user --map-user="$uid" --map-group="$gid" --)
  export ZELVAR_BOAT_NET=1
  exec "${as_caller[@]}" "$@"
fi

[ $# -gt 0 ] || { echo "usage: scripts/run-boat-net.sh COMMAND [ARG...]" >&2; exit 2; }

unshare=(unshare --net)
[ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null || unshare=(unshare --user --map-root-user --net)
why=
if ! command -v ip >/dev/null; then
  why="ip (iproute2) is missing"
elif ! why=$("${unshare[@]}" true 2>&1); then
  why=${why:-unshare failed}
elif ! why=$("${unshare[@]}" ip link add boat0 type veth peer name boat1 2>&1); then
  why="no veth pair can be made: ${why:-ip link add failed}"
else
  why=
fi
if [ -n "$why" ]; then
  echo "run-boat-net: NO BOAT NETWORK: this machine allows no network namespace with a veth pair ($why);" \
    "'$*' was not run" >&2
  exit 77
fi
exec "${unshare[@]}" -- bash "$0" --inside "$(id -u)" "$(id -g)" "$@"
