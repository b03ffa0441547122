#!/usr/bin/env bash
# The client end to end against a real tessaran-host that it finds through
# a real avahi-daemon: discover, pair, list, lock, thumbnail, probe (the
# steps are the driver's; see discovery_end_to_end_driver.cpp).
#
# Confinement and waiting: tests/support/private_avahi.sh. The network
# namespace here holds loopback and one veth pair whose end carries
# 10.77.0.1/24, the LAN address the host advertises; the pair's other end
# leads nowhere, so no packet can leave the machine. The host, its device set
# and the client's cache and secrets lie in the one temporary folder. Only
# setting up the namespaces or the daemons skips (77); anything later that
# goes wrong fails the test.
#
#   bash discovery_end_to_end.sh path/to/tessaran_discovery_end_to_end_driver
set -euo pipefail

driver=${1:?usage: discovery_end_to_end.sh DRIVER}
source "$(dirname "${BASH_SOURCE[0]}")/../support/private_avahi.sh"
private_avahi_confine TESSARAN_DISCOVERY_CONFINED "$0" "$@"

# From here on: inside the namespaces.
ip link set lo up || skip "cannot bring up loopback in the private network namespace"
ip link add tdisc0 type veth peer name tdisc1 || skip "cannot make a veth pair in the private network namespace"
ip addr add 10.77.0.1/24 dev tdisc0 || fail "cannot give the veth pair its address"
ip link set tdisc1 up && ip link set tdisc0 up || fail "cannot bring up the veth pair"
private_avahi_prepare "${TESSARAN_DISCOVERY_BUDGET:-120}"
private_avahi_start_bus
private_avahi_start_daemon
# Serving once a browse can be made; a daemon that exits instead cannot run
# here (skip), one that keeps running but never serves fails the test.
until timeout 10 avahi-browse --parsable --terminate _tessaran._tcp >/dev/null 2>&1; do
  kill -0 "$avahi_pid" 2>/dev/null || skip "the private avahi-daemon did not come up: $(tail -5 "$work/avahi.log")"
  [ "$SECONDS" -lt "$deadline" ] || fail "avahi-daemon runs but never served: $(tail -5 "$work/avahi.log")"
  sleep 0.2
done

mkdir -p "$work/client-home" "$work/client-cache"
status=0
env HOME="$work/client-home" XDG_CACHE_HOME="$work/client-cache" XDG_DATA_HOME="$work/client-home/data" \
  XDG_CONFIG_HOME="$work/client-home/config" TESSARAN_E2E_WORK="$work" "$driver" || status=$?
[ "$status" = 0 ] || fail "the driver failed (exit $status)"
echo "PASS: discovered, paired, listed, locked, cached a thumbnail and probed on a private network"
