"""Crowds the kernel's neighbour (ARP) table, which is one for the whole
machine: pings addresses on a link where nothing answers address
resolution, so that each address holds an entry that is being resolved
(3 s by default) and then failed, until the next round. Run it through
neighbour_flood.sh, which gives it namespaces of its own:

    neighbour_flood.sh run [--count N] [--period SECONDS] [--sndbuf BYTES]

It gives the link it is given the first address of a network with room for
`count` addresses besides (a /22 for 1,020), pings those addresses every
`period` seconds over one raw ICMP socket, prints "ready" once the first
round went out and runs until SIGTERM or SIGINT.

Each echo request waits in its neighbour's queue until the resolution
fails, and counts against the socket's send buffer meanwhile: a send that
finds the buffer full makes no entry. With the default buffer about 512
requests fit; `--sndbuf` raises it (SO_SNDBUFFORCE) so that every address
gets one; 0 leaves the default.
"""

import argparse
import ctypes
import ipaddress
import os
import signal
import socket
import struct
import subprocess
import sys
import time

from icmp_responder import icmp_message

FIRST = ipaddress.ip_address("10.200.0.0")
PR_SET_PDEATHSIG = 1
SOL_RAW = 255
ICMP_FILTER = 1
SO_SNDBUFFORCE = 32  # not in the socket module


def positive_int(text):
    value = int(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return value


def non_negative_int(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text} is negative")
    return value


def positive_float(text):
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return value


def parse(argv):
    parser = argparse.ArgumentParser(prog="neighbour_flood.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--link", required=True, help="the link to ping over (takes the address)")
    parser.add_argument("--count", type=positive_int, default=1020,
                        help="addresses pinged every round (default 1020, at most 65,533)")
    parser.add_argument("--period", type=positive_float, default=2.0,
                        help="seconds from one round to the next (default 2)")
    parser.add_argument("--sndbuf", type=non_negative_int, default=0,
                        help="the socket's send buffer in bytes, 0 for the default (default 0)")
    args = parser.parse_args(argv)
    if args.count > 65533:
        parser.error(f"--count {args.count} is more than 65,533")
    return args


def network_for(count):
    """The smallest network from 10.200.0.0 with room for `count` hosts
    besides its own first address."""
    prefix = 30
    while (1 << (32 - prefix)) - 2 < count + 1:
        prefix -= 1
    return ipaddress.ip_network(f"{FIRST}/{prefix}")


def ipv4_addresses():
    shown = subprocess.run(["ip", "-4", "-o", "addr", "show"], check=True, capture_output=True,
                           text=True).stdout
    return [line.split()[3] for line in shown.splitlines()]


def wait_up(link, timeout=5.0):
    """Until the link has its carrier: requests sent before would make no
    entry."""
    deadline = time.monotonic() + timeout
    while "LOWER_UP" not in subprocess.run(["ip", "-o", "link", "show", "dev", link], check=True,
                                           capture_output=True, text=True).stdout:
        if time.monotonic() > deadline:
            sys.exit(f"neighbour_flood.py: {link} did not come up")
        time.sleep(0.05)


def end_with_parent():
    """The flood disturbs every program on the machine: it must not outlive
    its runner, even one that was killed outright."""
    parent = int(os.environ.get("OREMIND_FLOOD_PARENT", "0"))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if parent and os.getppid() != parent:
        sys.exit("neighbour_flood.py: its runner has ended")


def echo_request(sequence):
    return icmp_message(8, 0, struct.pack("!HH", os.getpid() & 0xFFFF, sequence & 0xFFFF))


def main(argv):
    args = parse(argv)
    # Only in a namespace of its own: it takes the link an address and
    # crowds the table, and must never do so on the machine's own links.
    found = [a for a in ipv4_addresses() if a != "127.0.0.1/8"]
    if found:
        sys.exit(f"neighbour_flood.py: refusing to run: this namespace holds {' '.join(found)} "
                 "(run it through neighbour_flood.sh)")
    end_with_parent()
    stop = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.append(True))

    network = network_for(args.count)
    hosts = network.hosts()
    own = next(hosts)
    targets = [(str(next(hosts)), 0) for _ in range(args.count)]
    subprocess.run(["ip", "addr", "add", f"{own}/{network.prefixlen}", "dev", args.link], check=True)
    subprocess.run(["ip", "link", "set", args.link, "up"], check=True)
    wait_up(args.link)

    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    if args.sndbuf:
        sock.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, args.sndbuf)
    # The failed resolutions come back as "host unreachable": nothing reads
    # them, so none is queued.
    sock.setsockopt(SOL_RAW, ICMP_FILTER, struct.pack("I", 0xFFFFFFFF))

    ready = False
    sequence = 0
    next_round = time.monotonic()
    while not stop:
        sequence += 1
        packet = echo_request(sequence)
        for target in targets:
            try:
                sock.sendto(packet, socket.MSG_DONTWAIT, target)
            except OSError:
                # A full send buffer or a full table: that address waits for
                # the next round.
                pass
        if not ready:
            print("ready", flush=True)
            ready = True
        next_round += args.period
        while not stop and (left := next_round - time.monotonic()) > 0:
            time.sleep(min(left, 0.1))
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
