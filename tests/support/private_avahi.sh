# private_avahi.sh: a private system bus and avahi-daemon for the tests that
# need a real one, confined to new mount and network namespaces. Sourced by
# tests/platform/bonjour/avahi_integration.sh and
# tests/client/discovery_end_to_end.sh:
#
#   source "$(dirname "${BASH_SOURCE[0]}")/../support/private_avahi.sh"
#   private_avahi_confine TESSARAN_X_CONFINED "$0" "$@"   # re-runs the script inside; returns there
#   ip link set lo up || skip "..."
#   private_avahi_prepare 240       # private /run, $work, the daemons' settings, one deadline
#   private_avahi_start_bus         # the system bus, or skip
#   private_avahi_start_daemon      # avahi-daemon in the background ($avahi_pid)
#
# The daemon serves "lo" alone, IPv4 only, no wide area, and /run is a
# private tmpfs, so neither the daemons' sockets nor a packet reach the
# machine's own. Where the namespaces or the daemons cannot be set up, the
# test is skipped (exit status 77) with the reason.
#
# Waiting: each step waits for its event itself, bounded only by one
# deadline for the whole run (`remaining` tells the seconds left), far beyond
# what an idle machine needs, so a loaded machine makes a test slower, never
# failing.

skip() { echo "SKIP: $*" >&2; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

# Outside the namespaces: checks the tools and re-runs the script (the
# arguments after MARKER) inside them, with MARKER=1. Inside: returns.
private_avahi_confine() {
  local marker=$1
  shift
  [ "${!marker:-}" = 1 ] && return 0
  local tool
  for tool in unshare ip dbus-daemon avahi-daemon avahi-browse; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  getent passwd avahi >/dev/null || skip "there is no avahi user, which avahi-daemon needs for its runtime folder"
  # avahi-daemon insists that its runtime folder belong to the avahi user, so
  # a user namespace must map that user too: as root none is needed, else the
  # subordinate ids of --map-auto provide it.
  local namespaces
  if [ "$(id -u)" = 0 ]; then
    namespaces=(--mount --net)
  else
    namespaces=(--user --map-root-user --map-auto --mount --net)
  fi
  unshare "${namespaces[@]}" true 2>/dev/null ||
    skip "cannot create mount and network namespaces (with the avahi user mapped), so the daemons cannot be confined"
  exec env "$marker=1" unshare "${namespaces[@]}" --fork bash ${TESSARAN_TRACE:+-x} "$@"
}

remaining() {
  local left=$((deadline - SECONDS))
  echo $((left > 1 ? left : 1))
}

private_avahi_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# Inside: a private /run, the work folder $work (removed at exit with every
# process listed in $pids), the daemons' settings, and the deadline of the
# whole run, BUDGET seconds from now (bash's SECONDS).
private_avahi_prepare() {
  deadline=$((SECONDS + $1))
  mount -t tmpfs tmpfs /run || skip "cannot mount a private /run"
  mkdir -p /run/dbus /run/avahi-daemon
  work=$(mktemp -d)
  pids=()
  trap private_avahi_cleanup EXIT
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
# The loopback's ::1 would otherwise be published over IPv4 too, and a
# resolver may then answer either address for the host.
publish-aaaa-on-ipv4=no
[reflector]
enable-reflector=no
CONF
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
}

# The bus prints its address once it accepts connections; a bus that dies
# first closes the pipe instead (skip).
private_avahi_start_bus() {
  mkfifo "$work/dbus.address"
  dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --print-address=3 \
    3>"$work/dbus.address" >"$work/dbus.log" 2>&1 &
  pids+=("$!")
  local address
  IFS= read -r -t "$(remaining)" address <"$work/dbus.address" && [ -S /run/dbus/system_bus_socket ] ||
    skip "the private dbus-daemon did not start: $(cat "$work/dbus.log")"
}

# Starts the daemon; the caller waits for it to serve in its own way. A
# daemon that has exited ($avahi_pid gone) cannot run here: skip then.
private_avahi_start_daemon() {
  avahi-daemon --file="$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title \
    >"$work/avahi.log" 2>&1 &
  avahi_pid=$!
  pids+=("$avahi_pid")
}
