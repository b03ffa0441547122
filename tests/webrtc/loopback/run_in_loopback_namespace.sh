#!/bin/sh
# Runs a test in a network namespace that has only loopback, so ICE can never
# reach past the machine. Where unprivileged namespaces are not allowed it runs
# the test as it is (the test still gathers on 127.0.0.1 alone).
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
