#!/usr/bin/env python3
"""A wire of two TUN devices on which every packet takes a fixed time to
cross, each way: a path with a long round trip (a phone far away), for
scripts/bench-https, on kernels built without netem. Packets keep their
order. Runs until it is killed; its devices go with it.

  slow-wire.py tslow0 tslow1 0.4    # 400 ms each way: an 800 ms round trip
"""
import fcntl
import heapq
import os
import select
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def open_tun(name):
    descriptor = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(descriptor, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return descriptor


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: slow-wire.py DEVICE DEVICE SECONDS_EACH_WAY")
    first, second = open_tun(sys.argv[1]), open_tun(sys.argv[2])
    delay = float(sys.argv[3])
    across = {first: second, second: first}
    waiting = []  # (when it arrives, order, where to, packet)
    order = 0
    while True:
        timeout = max(0.0, waiting[0][0] - time.monotonic()) if waiting else None
        ready, _, _ = select.select([first, second], [], [], timeout)
        now = time.monotonic()
        for descriptor in ready:
            while True:
                try:
                    packet = os.read(descriptor, 65536)
                except BlockingIOError:
                    break
                heapq.heappush(waiting, (now + delay, order, across[descriptor], packet))
                order += 1
        while waiting and waiting[0][0] <= time.monotonic():
            _, _, descriptor, packet = heapq.heappop(waiting)
            try:
                os.write(descriptor, packet)
            except OSError:
                pass  # a device that is down drops it, as a wire would


if __name__ == "__main__":
    main()
