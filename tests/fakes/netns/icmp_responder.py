#!/usr/bin/env python3
"""Raw ICMP responder for the ping tests. Runs as root in h6 of the test LAN,
whose kernel ignores pings, and answers each echo request in one way:

  reply    an echo reply at once (shows the responder path works)
  late     an echo reply after --delay-ms (default 50)
  type3    destination unreachable (type 3, code 1) quoting the request
  short    a 27-byte IPv4 datagram: 20-byte header, 7 bytes of an echo
           reply (built with IP_HDRINCL)
  capture  nothing; prints the ICMP bytes of each request in hex, one line each

Prints "ready" once it listens. Ends on SIGTERM or SIGINT.

  lan.sh exec h6 python3 icmp_responder.py --mode late
"""

import argparse
import signal
import socket
import struct
import sys
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def icmp_message(kind, code, rest):
    """An ICMP message with its checksum; `rest` follows the checksum."""
    body = struct.pack("!BBH", kind, code, 0) + rest
    return body[:2] + struct.pack("!H", checksum(body)) + body[4:]


def short_datagram(source, destination, request):
    """IPv4 header (20 bytes) and the first 7 bytes of an echo reply. The
    kernel fills in the header checksum and the identification."""
    reply = icmp_message(0, 0, request[4:8])[:7]
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(reply), 0, 0, 64,
                         socket.IPPROTO_ICMP, 0, socket.inet_aton(source),
                         socket.inet_aton(destination))
    return header + reply


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mode", required=True,
                        choices=["reply", "late", "type3", "short", "capture"])
    parser.add_argument("--delay-ms", type=int, default=50)
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    raw.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)
    print("ready", flush=True)

    while True:
        datagram, (peer, _) = icmp.recvfrom(65535)
        if len(datagram) < 20 or datagram[0] >> 4 != 4:
            continue
        header = (datagram[0] & 0x0F) * 4
        request = datagram[header:]
        if len(request) < 8 or request[0] != 8:
            continue
        own = socket.inet_ntoa(datagram[16:20])
        if args.mode == "capture":
            print(request.hex(), flush=True)
        elif args.mode in ("reply", "late"):
            if args.mode == "late":
                time.sleep(args.delay_ms / 1000)
            icmp.sendto(icmp_message(0, 0, request[4:]), (peer, 0))
        elif args.mode == "type3":
            icmp.sendto(icmp_message(3, 1, b"\0\0\0\0" + datagram[:header + 8]), (peer, 0))
        elif args.mode == "short":
            raw.sendto(short_datagram(own, peer, request), (peer, 0))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
