#!/usr/bin/python3
"""A tiny STUN Binding server (RFC 5389 / RFC 8489) for tests, the demo and benchmarks.

Answers every Binding request with a success response carrying XOR-MAPPED-ADDRESS (the
request's source) and FINGERPRINT. Standard library only; run it with Debian's
/usr/bin/python3.

    stun_server.py [--port P]... [--host ADDR]... [--ignore-first N]

Defaults: ports 3478 and 5349 on 127.0.0.1 and ::1. Port 0 lets the system choose one
port, then the same port is used for every host, so that "stun:localhost:P" answers over
IPv4 and IPv6 alike. When every socket is bound, one line per socket goes to stdout:

    listening udp4 127.0.0.1 3478

then a line "ready". Each request handled is logged on stdout as

    request udp4 127.0.0.1:50000 tid=<hex> answered|ignored

--ignore-first N leaves the first N requests of every transaction unanswered (to exercise
a client's retransmissions). The server stops at SIGTERM, SIGINT or end of its stdin.
"""

import argparse
import binascii
import os
import selectors
import signal
import socket
import struct
import sys
import zlib

MAGIC = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101
ATTR_XOR_MAPPED_ADDRESS = 0x0020
ATTR_SOFTWARE = 0x8022
ATTR_FINGERPRINT = 0x8028
FINGERPRINT_XOR = 0x5354554E


def attribute(kind, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * pad


def xor_mapped_address(tid, addr):
    host, port = addr[0], addr[1]
    xport = port ^ (MAGIC >> 16)
    if ":" in host:
        raw = socket.inet_pton(socket.AF_INET6, host.split("%")[0])
        key = struct.pack("!I", MAGIC) + tid
        xaddr = bytes(a ^ b for a, b in zip(raw, key))
        return attribute(ATTR_XOR_MAPPED_ADDRESS, struct.pack("!BBH", 0, 2, xport) + xaddr)
    raw = socket.inet_pton(socket.AF_INET, host)
    xaddr = bytes(a ^ b for a, b in zip(raw, struct.pack("!I", MAGIC)))
    return attribute(ATTR_XOR_MAPPED_ADDRESS, struct.pack("!BBH", 0, 1, xport) + xaddr)


def parse_request(data):
    """The transaction ID of a well-formed Binding request, else None."""
    if len(data) < 20 or data[0] & 0xC0:
        return None
    kind, length, cookie = struct.unpack("!HHI", data[:8])
    if kind != BINDING_REQUEST or cookie != MAGIC or length % 4 or 20 + length != len(data):
        return None
    return data[8:20]


def success_response(tid, addr):
    body = xor_mapped_address(tid, addr) + attribute(ATTR_SOFTWARE, b"loxen test stun")
    # FINGERPRINT covers the message with the length already counting itself.
    header = struct.pack("!HHI", BINDING_SUCCESS, len(body) + 8, MAGIC) + tid
    crc = (zlib.crc32(header + body) & 0xFFFFFFFF) ^ FINGERPRINT_XOR
    return header + body + attribute(ATTR_FINGERPRINT, struct.pack("!I", crc))


def bind_all(hosts, ports):
    """Binds every (host, port); a port 0 becomes one system-chosen port for all hosts."""
    socks = []
    for port in ports:
        for attempt in range(50):
            chosen = port
            opened = []
            try:
                for host in hosts:
                    family = socket.AF_INET6 if ":" in host else socket.AF_INET
                    s = socket.socket(family, socket.SOCK_DGRAM)
                    if family == socket.AF_INET6:
                        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                    opened.append(s)
                    s.bind((host, chosen))
                    chosen = s.getsockname()[1]
            except OSError:
                for s in opened:
                    s.close()
                if port != 0 and attempt == 0:
                    raise
                continue
            socks.extend(opened)
            break
        else:
            raise OSError("could not bind one port on every host")
    return socks


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, action="append")
    ap.add_argument("--host", action="append")
    ap.add_argument("--ignore-first", type=int, default=0)
    args = ap.parse_args()
    ports = args.port or [3478, 5349]
    hosts = args.host or ["127.0.0.1", "::1"]

    socks = bind_all(hosts, ports)
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, "udp")
        net = "udp6" if s.family == socket.AF_INET6 else "udp4"
        host, port = s.getsockname()[:2]
        print(f"listening {net} {host} {port}", flush=True)
    print("ready", flush=True)

    stop = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.append(True))
    stdin_open = not os.isatty(0)
    if stdin_open:
        os.set_blocking(0, False)
        sel.register(0, selectors.EVENT_READ, "stdin")

    seen = {}  # transaction -> requests received
    while not stop:
        try:
            events = sel.select(timeout=0.5)
        except InterruptedError:
            continue
        for key, _ in events:
            if key.data == "stdin":
                try:
                    chunk = os.read(0, 4096)
                except BlockingIOError:
                    continue
                if not chunk:
                    stop.append(True)
                continue
            s = key.fileobj
            for _ in range(64):
                try:
                    data, addr = s.recvfrom(2048)
                except (BlockingIOError, InterruptedError):
                    break
                except OSError:
                    break
                tid = parse_request(data)
                if tid is None:
                    continue
                n = seen.get(tid, 0) + 1
                seen[tid] = n
                if len(seen) > 100000:
                    seen.clear()
                net = "udp6" if s.family == socket.AF_INET6 else "udp4"
                answer = n > args.ignore_first
                print(f"request {net} {addr[0]}:{addr[1]} tid={binascii.hexlify(tid).decode()} "
                      f"{'answered' if answer else 'ignored'}", flush=True)
                if answer:
                    try:
                        s.sendto(success_response(tid, addr), addr)
                    except OSError:
                        pass
    for s in socks:
        s.close()


if __name__ == "__main__":
    sys.exit(main())
