#!/usr/bin/python3
"""A minimal mDNS responder (RFC 6762) for tests: answers A queries for one name.

Plays a phone whose host candidates are ".local" names. Standard library only; meant to
run inside a network namespace of the test's own, never on the machine's real network.

    mdns_responder.py --name NAME.local --addr A.B.C.D --iface-addr A.B.C.D [--family 6
                      --iface DEV] [--delay SECONDS] [--hold]
    mdns_responder.py --any --addr A.B.C.D --iface-addr A.B.C.D

--delay holds each answer that long (a real phone answers a moment after the question;
a stranger on the LAN can be quicker). --any answers every name asked, with --addr: a
host on the LAN that claims every ".local" name for itself.

Answers every query (QM or QU) naming NAME with type A or ANY by a multicast response to
224.0.0.251:5353 (with --family 6: to [ff02::fb]:5353 on interface DEV, listening on
IPv6 only) carrying one A record (cache-flush set, TTL 120). Prints "ready" when
listening and "answered <name>" per answer. --hold instead binds port 5353 on IPv4 and
IPv6 without address reuse and answers nothing, so that no one else can share the port.
Stops at SIGTERM or end of stdin.
"""

import argparse
import os
import selectors
import signal
import socket
import struct
import sys
import time

GROUP = "224.0.0.251"
GROUP6 = "ff02::fb"
PORT = 5353


def read_name(data, pos):
    labels = []
    jumps = 0
    end = None
    while True:
        if pos >= len(data):
            raise ValueError("name past end")
        n = data[pos]
        if n & 0xC0 == 0xC0:
            if pos + 1 >= len(data) or jumps > 64:
                raise ValueError("bad pointer")
            if end is None:
                end = pos + 2
            pos = ((n & 0x3F) << 8) | data[pos + 1]
            jumps += 1
            continue
        if n == 0:
            return ".".join(labels), (end if end is not None else pos + 1)
        labels.append(data[pos + 1 : pos + 1 + n].decode("utf-8", "replace"))
        pos += 1 + n


def questions(data):
    if len(data) < 12:
        return []
    _, flags, qd = struct.unpack("!HHH", data[:6])
    if flags & 0x8000:
        return []  # a response, not a query
    out = []
    pos = 12
    for _ in range(qd):
        name, pos = read_name(data, pos)
        qtype, _qclass = struct.unpack("!HH", data[pos : pos + 4])
        pos += 4
        out.append((name, qtype))
    return out


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def response(name, addr):
    header = struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 0)
    rdata = socket.inet_aton(addr)
    return header + encode_name(name) + struct.pack("!HHIH", 1, 0x8001, 120, 4) + rdata


def reuse(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if hasattr(socket, "SO_REUSEPORT"):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)


def hold():
    socks = []
    for family, host in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        s = socket.socket(family, socket.SOCK_DGRAM)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((host, PORT))
        socks.append(s)
    return socks


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--name")
    ap.add_argument("--addr")
    ap.add_argument("--iface-addr")
    ap.add_argument("--family", type=int, choices=(4, 6), default=4)
    ap.add_argument("--iface")
    ap.add_argument("--hold", action="store_true")
    ap.add_argument("--any", action="store_true")
    ap.add_argument("--delay", type=float, default=0.0)
    args = ap.parse_args()
    if not args.hold and not args.any and not args.name:
        ap.error("--name, --any or --hold")

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    sel = selectors.DefaultSelector()
    if args.hold:
        held = hold()
    elif args.family == 4:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        reuse(s)
        s.bind(("0.0.0.0", PORT))
        mreq = socket.inet_aton(GROUP) + socket.inet_aton(args.iface_addr)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.iface_addr))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, (GROUP, PORT))
    else:
        index = socket.if_nametoindex(args.iface)
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        reuse(s)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind(("::", PORT))
        mreq = socket.inet_pton(socket.AF_INET6, GROUP6) + struct.pack("@I", index)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, mreq)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP, 0)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, (GROUP6, PORT, 0, index))
    if not os.isatty(0):
        os.set_blocking(0, False)
        sel.register(0, selectors.EVENT_READ, "stdin")
    print("ready", flush=True)

    pending = []  # (due, socket, datagram, destination, name), held by --delay

    def send_due(now):
        while pending and pending[0][0] <= now:
            _, sock, datagram, dest, name = pending.pop(0)
            try:
                sock.sendto(datagram, dest)
            except OSError:
                continue
            print(f"answered {name}", flush=True)

    while not stop:
        wait = 0.5
        if pending:
            wait = max(0.0, min(wait, pending[0][0] - time.monotonic()))
        ready = sel.select(timeout=wait)
        send_due(time.monotonic())
        for key, _ in ready:
            if key.data == "stdin":
                try:
                    if not os.read(0, 4096):
                        stop.append(True)
                except BlockingIOError:
                    pass
                continue
            try:
                data, _src = key.fileobj.recvfrom(9000)
            except (BlockingIOError, OSError):
                continue
            try:
                asked = questions(data)
            except (ValueError, struct.error):
                continue
            for name, qtype in asked:
                if qtype in (1, 255) and (args.any or name.lower() == args.name.lower()):
                    owned = name if args.any else args.name
                    pending.append((time.monotonic() + args.delay, key.fileobj,
                                    response(owned, args.addr), key.data, name))
                    break
            send_due(time.monotonic())
    if args.hold:
        for h in held:
            h.close()


if __name__ == "__main__":
    sys.exit(main())
