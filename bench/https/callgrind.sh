#!/usr/bin/env bash
# Instructions per request of tessaran-host (or nginx) under callgrind: the
# server runs under valgrind, a warm-up of requests runs uncounted, the
# counters are zeroed, tessaran_https_load runs for a measured window, and
# the counters are dumped. Instructions per request is the dump's total over
# the requests the load client counted. Deterministic to about 0.5 %, where
# the bench's CPU per request swings by 10 % on a shared machine: each change
# is weighed here first. Each client's first request of the measured run is a
# full handshake (about 6.5 million instructions), which weighs more per
# request for the server that served fewer under valgrind: compare servers
# at one client, where both serve about as many.
#
#   bench/https/callgrind.sh                            # ours, resumed, 1 client
#   CG_SERVER=nginx CG_RESUME=0 CG_CLIENTS=8 bench/https/callgrind.sh
#   CG_OUT=/tmp/cg bench/https/callgrind.sh && callgrind_annotate --inclusive=yes /tmp/cg/ours.out | head -60
#
# Settings: CG_SERVER (ours or nginx), CG_RESUME (1), CG_CLIENTS (1),
# CG_DURATION (seconds, 6), CG_LOOPS (the host's --connection-loops, 2; nginx
# runs as one process without a master, whatever CG_LOOPS), CG_BUILD_DIR (build/bench, a Release build as
# scripts/bench-https makes), CG_OUT (where the dump goes; a temporary folder).
set -euo pipefail
cd "$(dirname "$0")/../.."

server="${CG_SERVER:-ours}"
resume="${CG_RESUME:-1}"
clients="${CG_CLIENTS:-1}"
duration="${CG_DURATION:-6}"
loops="${CG_LOOPS:-2}"
build_dir="${CG_BUILD_DIR:-build/bench}"
port="${CG_PORT:-28811}"
work="$(mktemp -d)"
out="${CG_OUT:-$work}"
mkdir -p "$out"
load="$build_dir/bench/https/tessaran_https_load"

cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_port() {
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "callgrind.sh: nothing listens on $1" >&2
  exit 1
}

grind=(valgrind --tool=callgrind --collect-atstart=yes --dump-instr=no
  "--callgrind-out-file=$out/$server.out.%p")
case "$server" in
  ours)
    mkdir -p "$work/data" "$work/secrets" "$work/xdg" "$work/runtime" && chmod 700 "$work/runtime"
    TESSARAN_TOOL_ROOT="$(cd "$build_dir" && pwd)/devroot" XDG_DATA_HOME="$work/xdg" XDG_RUNTIME_DIR="$work/runtime" \
      TESSARAN_SIM_DEVICE_SET="$work/devices" "${grind[@]}" "$build_dir/src/host_app/tessaran-host" --port "$port" \
      --listen 127.0.0.1 --data-dir "$work/data" --secrets-dir "$work/secrets" --no-bonjour \
      --connection-loops "$loops" >"$work/server.log" 2>&1 &
    pid=$!
    ;;
  nginx)
    mkdir -p "$work/www/v1" "$work/logs" && echo '{"protocol":1}' >"$work/www/v1/protocol"
    # nginx's workers run as another user when started by root: let them read the body.
    chmod 755 "$work" "$work/www" "$work/www/v1" && chmod 644 "$work/www/v1/protocol"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bench" -keyout "$work/key.pem" \
      -out "$work/cert.pem" 2>/dev/null
    cat >"$work/nginx.conf" <<CONF
worker_processes $loops;
master_process off;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off; keepalive_timeout 0; types { } default_type application/json;
  server { listen 127.0.0.1:$port ssl; ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem;
           ssl_protocols TLSv1.3; root $work/www; }
}
CONF
    "${grind[@]}" /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" >"$work/server.log" 2>&1 &
    pid=$!
    ;;
  *) echo "callgrind.sh: CG_SERVER takes ours or nginx" >&2; exit 2 ;;
esac
wait_for_port "$port"
"$load" --port "$port" --path /v1/protocol --clients "$clients" --warmup 1 --duration 3 --resume "$resume" >/dev/null || true
callgrind_control -z "$pid" >/dev/null 2>&1 || true
for child in $(pgrep -P "$pid" || true); do callgrind_control -z "$child" >/dev/null 2>&1 || true; done
result="$("$load" --port "$port" --path /v1/protocol --clients "$clients" --warmup 0 --duration "$duration" \
  --resume "$resume" || true)"
callgrind_control -d "$pid" >/dev/null 2>&1 || true
for child in $(pgrep -P "$pid" || true); do callgrind_control -d "$child" >/dev/null 2>&1 || true; done
sleep 1
requests="$(sed -n 's/.*requests=\([0-9]*\).*/\1/p' <<<"$result")"
total=0
for dump in "$out/$server".out.*.*; do
  [ -f "$dump" ] || continue
  events="$(sed -n 's/^summary: *\([0-9]*\).*/\1/p;s/^totals: *\([0-9]*\).*/\1/p' "$dump" | head -1)"
  total=$((total + ${events:-0}))
done
echo "server=$server resume=$resume clients=$clients requests=$requests instructions=$total per_request=$((total / (requests > 0 ? requests : 1)))"
echo "load: $result" >&2
