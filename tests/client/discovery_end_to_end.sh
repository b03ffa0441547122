#!/usr/bin/env bash
# The client end to end against a real tessaran-host that it finds through
# a real avahi-daemon: discover, pair, list, lock, thumbnail, probe (the
# steps are the driver's; see discovery_end_to_end_driver.cpp).
#
# Confinement: everything runs in new mount and network namespaces. The
# network namespace holds loopback and one veth pair whose end carries
# 10.77.0.1/24, the LAN address the host advertises; the pair's other end
# leads nowhere, so no packet can leave the machine. The private dbus-daemon
# and avahi-daemon live under a private /run, and the daemon serves "lo"
# alone, IPv4 only, without wide area. The host, its device set and the
# client's cache and secrets lie in one temporary folder. Where the
# namespaces or the daemons cannot be set up, the test is skipped (exit
# status 77) with the reason; anything later that goes wrong fails it.
#
#   bash discovery_end_to_end.sh path/to/tessaran_discovery_end_to_end_driver
set -euo pipefail

driver=${1:?usage: discovery_end_to_end.sh DRIVER}
skip() { echo "SKIP: $*" >&2; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "${TESSARAN_DISCOVERY_CONFINED:-}" != 1 ]; then
  for tool in unshare ip dbus-daemon avahi-daemon avahi-browse; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  getent passwd avahi >/dev/null || skip "there is no avahi user, which avahi-daemon needs for its runtime folder"
  # avahi-daemon wants its runtime folder owned by the avahi user, so a user
  # namespace must map that user too: as root none is needed, else the
  # subordinate ids of --map-auto provide it.
  if [ "$(id -u)" = 0 ]; then
    namespaces=(--mount --net)
  else
    namespaces=(--user --map-root-user --map-auto --mount --net)
  fi
  unshare "${namespaces[@]}" true 2>/dev/null ||
    skip "cannot create mount and network namespaces (with the avahi user mapped)"
  exec env TESSARAN_DISCOVERY_CONFINED=1 unshare "${namespaces[@]}" --fork bash ${TESSARAN_TRACE:+-x} "$0" "$@"
fi

# From here on: inside the namespaces.
ip link set lo up || skip "cannot bring up loopback in the private network namespace"
ip link add tdisc0 type veth peer name tdisc1 || skip "cannot make a veth pair in the private network namespace"
ip addr add 10.77.0.1/24 dev tdisc0 || fail "cannot give the veth pair its address"
ip link set tdisc1 up && ip link set tdisc0 up || fail "cannot bring up the veth pair"
mount -t tmpfs tmpfs /run || skip "cannot mount a private /run"
mkdir -p /run/dbus /run/avahi-daemon
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat >"$work/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-domain=no
[reflector]
enable-reflector=no
CONF
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket

deadline=$((SECONDS + ${TESSARAN_DISCOVERY_BUDGET:-120}))
remaining() {
  local left=$((deadline - SECONDS))
  echo $((left > 1 ? left : 1))
}

mkfifo "$work/dbus.address"
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --print-address=3 \
  3>"$work/dbus.address" >"$work/dbus.log" 2>&1 &
pids+=("$!")
IFS= read -r -t "$(remaining)" _ <"$work/dbus.address" && [ -S /run/dbus/system_bus_socket ] ||
  skip "the private dbus-daemon did not start: $(cat "$work/dbus.log")"

avahi-daemon --file="$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title \
  >"$work/avahi.log" 2>&1 &
avahi_pid=$!
pids+=("$avahi_pid")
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
