#!/usr/bin/env python3
"""Where each server's CPU per request goes, from a BENCH_PROFILE run of
scripts/bench-https.

    BENCH_PROFILE=/tmp/profile BENCH_CLIENTS=32 BENCH_ROUNDS=1 scripts/bench-https
    bench/https/perf_shares.py /tmp/profile

For every <clients>-<sessions> pair recorded for both servers, prints the
microseconds of CPU per request (the load client's cpu_s_per_1000 of that run,
split by perf's self-time samples) that each area takes in the host ("ours")
and in nginx, and the difference. An area is the library a sample's leaf
function lies in; the host's own code and libc are split further by the
function's name. perf's own cost is in the runs' figures, so read them beside
an unprofiled run's.
"""
import bisect
import re
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

# (area, shared object pattern, symbol pattern), first match wins. libcrypto
# is stripped to its exported names: a sample in an internal function is
# named after the exported function laid out before it (see crypto_region),
# and OpenSSL's objects are laid out by source folder (crypto/bn, crypto/ec,
# ...), so that name tells the folder.
AREAS = [
    ("libcrypto: bignum (the RSA-2048 signature)", r"libcrypto", r"^(BN_|bn_|RSA|rsa)"),
    ("libcrypto: elliptic curves (the X25519 key exchange)", r"libcrypto", r"^(EC_|ECDH|X25519|ecx|DSO_)"),
    ("libcrypto: hashes and ciphers", r"libcrypto", r"^(SHA|sha|MD5|AES|aes|CRYPTO_gcm|gcm|ChaCha|Poly|HMAC|EVP_(aes|sha|chacha))"),
    ("libcrypto: other (EVP, providers, ASN.1, locks, ...)", r"libcrypto", r""),
    ("libssl", r"libssl", r""),
    ("libc: malloc and free", r"libc[.-]", r"malloc|free|_int_|tcache|realloc|calloc|unlink|consolidate|arena|memalign|aligned_alloc"),
    ("libc: locks (pthread)", r"libc[.-]", r"pthread_"),
    ("libc: other (memcpy, syscall wrappers, ...)", r"libc[.-]", r""),
    ("libstdc++ and libgcc", r"libstdc\+\+|libgcc", r""),
    ("kernel", r"kernel|vmlinux", r""),
    ("ours: event loop (reactor, scheduler, executors, strands, timers)", r"tessaran", r"asio::detail::(epoll_reactor|scheduler|strand|reactive|socket_ops|timer_queue|conditionally|posix|eventfd|select_reactor|executor_op|handler_work|work_dispatcher|io_object|executor_function)|asio::io_context|asio::strand|asio::execution|any_io_executor|any_executor"),
    ("ours: coroutines (frames, co_spawn, cancellation)", r"tessaran", r"awaitable|co_spawn|thread_info_base|cancellation|coro|parallel_group|experimental"),
    ("ours: TLS stream (ServerTLSSocket, its buffers)", r"tessaran", r"asio::ssl|ServerTLSSocket|SocketTransport|StreamConnection|socket_stream|Buffers|lentReadBuffers"),
    ("ours: request read and parse", r"tessaran", r"readRequest|parseRequest|HTTPRequest|RequestRead|HeadFields|lowercased|unicode|withDeadline"),
    ("ours: answer (route, document, serialize, write)", r"tessaran", r"HTTPResponse|dispatchRoute|Route|protocolInfo|jsonResponse|write|answer|json"),
    ("ours: server (accept, admission, connection table)", r"tessaran", r"HostHTTPServer|Listener|Acceptor|admission|accept|Connection"),
    ("ours: shared_ptr counts and other", r"tessaran", r""),
    ("nginx's own code", r"nginx", r""),
    ("other libraries", r"", r""),
]
COMPILED = [(name, re.compile(dso), re.compile(sym)) for name, dso, sym in AREAS]
LINE = re.compile(r"^\s*[\d.]+%\s+(\d+)\s+(\S+)\s+\[(.)\]\s+(.*)$")


def bare(symbol):
    """The name without template and call arguments, which name other areas."""
    kept, depth = [], 0
    for character in symbol:
        if character in "<(":
            depth += 1
        elif character in ">)":
            depth = max(0, depth - 1)
        elif depth == 0:
            kept.append(character)
    return "".join(kept)


def exported_symbols(dso):
    """(address, name) of a library's exported functions, by address."""
    paths = [line.split()[-1] for line in subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
             .splitlines() if line.strip().startswith(dso + " ")]
    if not paths:
        return []
    table = []
    for line in subprocess.run(["nm", "-D", "--defined-only", paths[0]], capture_output=True, text=True).stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "Tt":
            table.append((int(fields[0], 16), fields[2]))
    return sorted(table)


EXPORTED = {}


def crypto_region(dso, symbol):
    """The exported function at or before an unnamed address of a stripped library."""
    if not symbol.startswith("0x"):
        return symbol
    if dso not in EXPORTED:
        EXPORTED[dso] = exported_symbols(dso)
    table = EXPORTED[dso]
    at = bisect.bisect_right(table, (int(symbol, 16), "\uffff")) - 1
    return table[at][1] if at >= 0 else symbol


def area_of(dso, kind, symbol):
    if kind == "k":
        return "kernel"
    if dso.startswith("libcrypto"):
        symbol = crypto_region(dso, symbol)
    name_only = bare(symbol)
    for name, dso_pattern, symbol_pattern in COMPILED:
        if dso_pattern.search(dso) and symbol_pattern.search(name_only):
            return name
    return "other libraries"


def shares(data):
    """Fraction of the recording's samples per area (self time of the leaf)."""
    report = subprocess.run(
        ["perf", "report", "-i", str(data), "--no-children", "-g", "none", "--sort", "dso,sym", "--stdio", "-q", "-n",
         "--percent-limit", "0"],
        check=True, capture_output=True, text=True).stdout
    counts = defaultdict(int)
    for line in report.splitlines():
        match = LINE.match(line)
        if match:
            samples, dso, kind, symbol = match.groups()
            counts[area_of(dso, kind, symbol)] += int(samples)
    total = sum(counts.values())
    return {area: samples / total for area, samples in counts.items()}


def load_field(text_file, key):
    match = re.search(rf"\b{key}=(\S+)", Path(text_file).read_text())
    return float(match.group(1)) if match else 0.0


def main():
    folder = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    for ours in sorted(folder.glob("ours-*.data")):
        pair = ours.stem[len("ours-"):]
        nginx = folder / f"nginx-{pair}.data"
        if not nginx.exists():
            continue
        figures = {}
        for server, data in (("ours", ours), ("nginx", nginx)):
            cpu_us = load_field(data.with_suffix(".txt"), "cpu_s_per_1000") * 1000
            figures[server] = (cpu_us, load_field(data.with_suffix(".txt"), "req_per_s"), shares(data))
        print(f"\n{pair} (clients-sessions): CPU per request in microseconds")
        print(f"{'area':58} {'ours':>8} {'nginx':>8} {'ours-nginx':>11}")
        totals = [0.0, 0.0]
        for name, _, _ in AREAS:
            row = [figures[server][0] * figures[server][2].get(name, 0.0) for server in ("ours", "nginx")]
            if row[0] < 0.05 and row[1] < 0.05:
                continue
            totals = [totals[0] + row[0], totals[1] + row[1]]
            print(f"{name:58} {row[0]:8.1f} {row[1]:8.1f} {row[0] - row[1]:+11.1f}")
        print(f"{'total':58} {totals[0]:8.1f} {totals[1]:8.1f} {totals[0] - totals[1]:+11.1f}")
        print(f"{'req/s in the profiled run':58} {figures['ours'][1]:8.0f} {figures['nginx'][1]:8.0f}")


if __name__ == "__main__":
    main()
