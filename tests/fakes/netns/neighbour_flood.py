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
# The program these helpers run in, for its messages.
PROGRAM = os.path.basename(sys.argv[0])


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


def link_parser(doc, period, each):
    """The options of the programs neighbour_flood.sh runs: the link they
    take, and the seconds from one `each` to the next."""
    parser = argparse.ArgumentParser(prog=PROGRAM, description=doc.split("\n\n")[0])
    parser.add_argument("--link", required=True, help="the link to ping over (takes the address)")
    parser.add_argument("--period", type=positive_float, default=period,
                        help=f"seconds from one {each} to the next (default {period:g})")
    return parser


def parse(argv):
    parser = link_parser(__doc__, 2.0, "round")
    parser.add_argument("--count", type=positive_int, default=1020,
                        help="addresses pinged every round (default 1020, at most 65,533)")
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
            sys.exit(f"{PROGRAM}: {link} did not come up")
        time.sleep(0.05)


def end_with_parent():
    """The flood disturbs every program on the machine: it must not outlive
    its runner, even one that was killed outright."""
    parent = int(os.environ.get("OREMIND_FLOOD_PARENT", "0"))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if parent and os.getppid() != parent:
        sys.exit(f"{PROGRAM}: its runner has ended")


def pin(link, addresses):
    """Permanent entries for `addresses` on `link`, with made-up link
    addresses: the kernel does not bound them, but they are in the table's
    count."""
    lines = [f"neigh replace {address} lladdr 02:c0:00:00:{i >> 8:02x}:{i & 255:02x} dev {link}"
             " nud permanent" for i, address in enumerate(addresses, 1)]
    if lines:
        subprocess.run(["ip", "-batch", "-"], input="\n".join(lines) + "\n", text=True, check=True)


def echo_request(sequence):
    return icmp_message(8, 0, struct.pack("!HH", os.getpid() & 0xFFFF, sequence & 0xFFFF))


def take_link(link, count):
    """What the programs neighbour_flood.sh runs do first: refuse to run
    outside a namespace of their own, tie their life to the runner's, give
    `link` the first address of a network with room for `count` more and
    bring it up. Returns those `count` addresses, and a list that is not
    empty once SIGTERM or SIGINT came."""
    # Only in a namespace of its own: it takes the link an address and
    # crowds the table, and must never do so on the machine's own links.
    found = [a for a in ipv4_addresses() if a != "127.0.0.1/8"]
    if found:
        sys.exit(f"{PROGRAM}: refusing to run: this namespace holds {' '.join(found)} "
                 "(run it through neighbour_flood.sh)")
    end_with_parent()
    stop = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.append(True))

    network = network_for(count)
    hosts = network.hosts()
    own = next(hosts)
    addresses = [str(next(hosts)) for _ in range(count)]
    subprocess.run(["ip", "addr", "add", f"{own}/{network.prefixlen}", "dev", link], check=True)
    subprocess.run(["ip", "link", "set", link, "up"], check=True)
    wait_up(link)
    return addresses, stop


def main(argv):
    args = parse(argv)
    addresses, stop = take_link(args.link, args.count)
    targets = [(address, 0) for address in addresses]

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
