"""Another program's everyday use of the kernel's neighbour (ARP) table,
which is one for the whole machine: a few entries pinned for good, and a new
entry now and then, as a farm host's own traffic makes them. Run it through
neighbour_flood.sh, which gives it namespaces of its own:

    neighbour_flood.sh trickle [--pinned N] [--period SECONDS] [--addresses N]

It gives the link it is given the first address of a network with room for
`pinned` + `addresses` more, pins the first `pinned` of them as permanent
entries (the kernel does not bound those, but they are in the table's
count), and every `period` seconds pings the next of the other `addresses`,
round-robin, over one raw ICMP socket: nobody answers on the link, so each
ping makes a new entry. It prints "ready" once the first ping went out and
runs until SIGTERM or SIGINT; then it prints one line of JSON:

    sent          pings the kernel took
    refused       pings it refused for want of a neighbour entry (ENOBUFS;
                  EINVAL on older kernels), with their CLOCK_MONOTONIC
                  times in refused_at
    would_block   pings a full send buffer turned away (EAGAIN)
    held_at_most  the most entries the kernel bounds (not the pinned ones)
                  it saw itself hold, read after each ping

A raw socket hears of a refused ping only with IP_RECVERR set, which this one
has; the kernel hides the refusal otherwise.

What it holds: each address is being resolved for 3 s (three probes a second
apart), 15 entries at the default period, and then holds a failed entry
until the kernel collects it. Beside a scan that keeps the table above
gc_thresh2 the forced collections take those every 5 s or so: some 30 in
all, about what a scan keeps free for others (32). Alone, in a table below
gc_thresh1, the kernel collects nothing and the failed ones stay until the
addresses come round again. The default 600 addresses come round after two
minutes, so that no ping finds an entry left by an earlier one.
"""

import errno
import json
import socket
import struct
import sys
import time

from neighbour_flood import (ICMP_FILTER, SOL_RAW, echo_request, link_parser, non_negative_int, pin,
                             positive_int, take_link)

# /proc/net/arp's flag of an entry that never expires.
ATF_PERM = 0x04
IP_RECVERR = getattr(socket, "IP_RECVERR", 11)
REFUSED = (errno.ENOBUFS, errno.EINVAL)


def parse(argv):
    parser = link_parser(__doc__, 0.2, "new entry")
    parser.add_argument("--pinned", type=non_negative_int, default=24,
                        help="permanent entries made first (default 24)")
    parser.add_argument("--addresses", type=positive_int, default=600,
                        help="addresses pinged round-robin (default 600)")
    args = parser.parse_args(argv)
    if args.pinned + args.addresses > 65533:
        parser.error("--pinned and --addresses make more than 65,533 addresses")
    return args


def counted_entries():
    """This namespace's entries that the kernel bounds: all but the permanent
    ones."""
    with open("/proc/net/arp", encoding="ascii") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return sum(1 for row in rows if not int(row[2], 16) & ATF_PERM)


def clear_errors(sock):
    """Each failed resolution comes back as "host unreachable": on the error
    queue, and as the socket's pending error, which the next send would
    return instead of sending. Both go before each send."""
    while True:
        try:
            sock.recvmsg(512, 512, socket.MSG_ERRQUEUE | socket.MSG_DONTWAIT)
        except (BlockingIOError, InterruptedError):
            break
    sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)


def main(argv):
    args = parse(argv)
    addresses, stop = take_link(args.link, args.pinned + args.addresses)
    pin(args.link, addresses[:args.pinned])
    targets = addresses[args.pinned:]

    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    sock.setsockopt(socket.IPPROTO_IP, IP_RECVERR, 1)
    sock.setsockopt(SOL_RAW, ICMP_FILTER, struct.pack("I", 0xFFFFFFFF))

    counts = {"sent": 0, "refused": 0, "refused_at": [], "would_block": 0, "held_at_most": 0}
    sequence = 0
    next_send = time.monotonic()
    while not stop:
        target = (targets[sequence % len(targets)], 0)
        sequence += 1
        packet = echo_request(sequence)
        # A resolution that fails between clearing and sending leaves its
        # error for the send: once more then.
        for attempt in range(3):
            clear_errors(sock)
            try:
                sock.sendto(packet, socket.MSG_DONTWAIT, target)
                counts["sent"] += 1
            except OSError as e:
                if e.errno == errno.EHOSTUNREACH and attempt < 2:
                    continue
                if e.errno in REFUSED:
                    counts["refused"] += 1
                    counts["refused_at"].append(round(time.monotonic(), 3))
                elif e.errno == errno.EAGAIN:
                    counts["would_block"] += 1
                else:
                    raise
            break
        counts["held_at_most"] = max(counts["held_at_most"], counted_entries())
        if sequence == 1:
            print("ready", flush=True)
        next_send += args.period
        while not stop and (left := next_send - time.monotonic()) > 0:
            time.sleep(min(left, 0.1))
    sock.close()
    print(json.dumps(counts), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
