#!/usr/bin/env bash
# Drives the Avahi advertiser and browser (through bonjour_probe) against a
# private dbus-daemon (a system bus of its own) and avahi-daemon, and checks
# with avahi-browse what the daemon advertises and with the browser what it
# finds.
#
# Confinement and waiting: tests/support/private_avahi.sh. The network
# namespace here holds only the loopback interface. Every step waits for its
# event (the bus's address, the advertiser's state, what avahi-browse shows)
# within the one deadline of the run; an idle machine needs about ten seconds.
#
#   bash avahi_integration.sh path/to/tessaran_bonjour_probe
set -euo pipefail

probe=${1:?usage: avahi_integration.sh PROBE}
source "$(dirname "${BASH_SOURCE[0]}")/../../support/private_avahi.sh"
private_avahi_confine TESSARAN_AVAHI_CONFINED "$0" "$@"

# From here on: inside the namespaces.
ip link set lo up || skip "cannot bring up loopback in the private network namespace"
[ "$(ip -o link show | awk -F': ' '{print $2}')" = "lo" ] || fail "the private network namespace holds more than loopback"
# CTest's own time-out lies beyond the deadline, so a step that never happens
# fails with its own message.
private_avahi_prepare "${TESSARAN_AVAHI_BUDGET:-240}"

# The probe is a coprocess: one command line in, one answer line out.
ask() {
  printf '%s\n' "$1" >&"${PROBE[1]}"
  IFS= read -r -t "$(($(remaining) + 10))" answer <&"${PROBE[0]}" || fail "the probe did not answer '$1'"
  echo "$answer"
}

# 1. No system bus at all: advertising is unavailable and nothing blocks.
# Bash unsets PROBE and PROBE_PID the moment the coprocess exits, which can
# be before the line after "quit" runs: its pid is kept here.
coproc PROBE { "$probe" _tessaran._tcp 2>"$work/probe.log"; }
probe_pid=$PROBE_PID
pids+=("$probe_pid")
[ "$(ask "wait-available	0.5")" = unavailable ] || fail "available without a system bus"
#    A browser fails, and stays failed.
[ "$(ask "browse	local.")" = ok ] || fail "browse without a bus"
answer=$(ask "wait-state	$(remaining)	failed")
[[ "$answer" == "state	failed	"* ]] || fail "browsing without a system bus did not fail: $answer"
[ "$(ask "publish	TessaranTest	4280	v=1")" = ok ] || fail "publish without a bus"
printf 'quit\n' >&"${PROBE[1]}"
wait "$probe_pid" 2>/dev/null || true

private_avahi_start_bus

# 2. A bus but no avahi-daemon yet: unavailable; the service is kept and
#    registered once the daemon appears.
coproc PROBE { "$probe" _tessaran._tcp 2>"$work/probe.log"; }
pids+=("$PROBE_PID")
[ "$(ask "wait-available	0.5")" = unavailable ] || fail "available before avahi-daemon started"
ask "publish	TessaranTest	4280	v=1	tls=0	bind=all" >/dev/null
#    A browser waits for the daemon (Avahi's "no daemon", -26).
ask "browse	local." >/dev/null
answer=$(ask "wait-state	$(remaining)	waiting")
[ "$answer" = "state	waiting	-26" ] || fail "browsing before avahi-daemon started did not wait: $answer"

private_avahi_start_daemon
# The daemon probes its host name before it serves: available once it runs.
# A daemon that exits instead cannot run here (skip); one that keeps running
# but never serves is a failure.
until [ "$(ask "wait-available	1")" = available ]; do
  kill -0 "$avahi_pid" 2>/dev/null || skip "the private avahi-daemon did not come up: $(tail -5 "$work/avahi.log")"
  [ "$SECONDS" -lt "$deadline" ] || fail "avahi-daemon runs but the advertiser never saw it: $(tail -5 "$work/avahi.log")"
done
registered=$(ask "wait-registered	$(remaining)")
[ "$registered" = "registered	TessaranTest" ] || fail "not registered after the daemon appeared: $registered"
# The waiting browser is ready once the daemon runs, and finds the service
# with its TXT record.
answer=$(ask "wait-state	$(remaining)	ready")
[ "$answer" = "state	ready" ] || fail "the browser did not become ready: $answer"
answer=$(ask "wait-found	$(remaining)	TessaranTest	v=1	tls=0	bind=all")
[ "$answer" = "found	local." ] || fail "the browser did not find the service with its TXT record: $answer"

# What the daemon's cache holds for our service type: "+;lo;IPv4;name;..."
# per service and, with --resolve, "=;lo;IPv4;name;type;domain;host;address;
# port;txt" per resolved one. A running avahi-browse reports a service once,
# not its later TXT records, so each look is a fresh one; a look that hangs or
# fails (a resolver waiting out a record on its way out, say) is cut short and
# shows nothing, neither presence nor absence.
look() {
  local output
  output=$(timeout 20 avahi-browse --parsable --cache "$@" _tessaran._tcp 2>/dev/null) || return 1
  printf '%s\n' "$output"
}
shows() {
  local name=$1; shift
  seen=$(look --resolve | grep "^=;.*;$name;") || return 1
  for entry in "$@"; do [[ "$seen" == *"\"$entry\""* ]] || return 1; done
}
expect_txt() {
  seen=""
  local name=$1
  until shows "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "avahi-browse did not show $name with ${*:2}; it showed: ${seen:-nothing}"
    sleep 0.2
  done
  echo "$seen"
}

line=$(expect_txt TessaranTest v=1 tls=0 bind=all)
[[ "$line" == "=;lo;IPv4;TessaranTest;_tessaran._tcp;local;"* ]] || fail "unexpected record: $line"
[[ "$line" == *";127.0.0.1;4280;"* ]] || fail "not on 127.0.0.1:4280: $line"
[[ "$line" != *'"port='* ]] || fail "a port key before it was published: $line"

# 3. A new TXT record for the same service is updated in place, also when
#    it follows the first registration at once (as the server's does: first
#    without the port key, then with it).
ask "publish	TessaranTest	4280	v=1	tls=0	bind=lanOnly	port=4280" >/dev/null
expect_txt TessaranTest bind=lanOnly port=4280 >/dev/null
answer=$(ask "wait-found	$(remaining)	TessaranTest	bind=lanOnly	port=4280")
[ "$answer" = "found	local." ] || fail "the browser did not see the new TXT record: $answer"
ask "publish	Fresh	4282	v=1" >/dev/null
ask "publish	Fresh	4282	v=1	port=4282" >/dev/null
line=$(expect_txt Fresh v=1 port=4282)
[[ "$line" == *";4282;"* ]] || fail "the fresh service is not on its port: $line"
ask "publish	TessaranTest	4280	v=1	tls=0	bind=lanOnly	port=4280" >/dev/null

# 4. Another advertiser taking the same name gets Avahi's alternative name.
# (bash warns that a second coprocess exists; that is intended here.)
{ coproc OTHER { "$probe" _tessaran._tcp 2>>"$work/probe.log"; }; } 2>/dev/null
pids+=("$OTHER_PID")
printf 'publish\tTessaranTest\t4281\tv=1\n' >&"${OTHER[1]}"
IFS= read -r -t "$(remaining)" _ <&"${OTHER[0]}" || fail "second probe did not answer"
printf 'wait-registered\t%s\n' "$(remaining)" >&"${OTHER[1]}"
IFS= read -r -t "$(($(remaining) + 10))" other <&"${OTHER[0]}" || fail "second probe did not answer"
[ "$other" = "registered	TessaranTest #2" ] || fail "collision not renamed: $other"

# 5. Withdrawing removes the advertisement.
ask withdraw >/dev/null
gone() {
  local cache
  cache=$(look) || return 1
  seen=$(grep "^+;.*;TessaranTest;" <<<"$cache") && return 1
  return 0
}
until gone; do
  [ "$SECONDS" -lt "$deadline" ] || fail "still advertised after withdraw: $seen"
  sleep 0.2
done
answer=$(ask "wait-gone	$(remaining)	TessaranTest")
[ "$answer" = gone ] || fail "the browser still lists the withdrawn service"

echo "PASS: advertised, updated, renamed on collision and withdrawn, and browsed, on a loopback-only avahi-daemon"
