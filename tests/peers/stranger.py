#!/usr/bin/python3
"""A stranger on the phone's LAN (netns.LanNamespaces), run inside its own namespace:

    ip netns exec NS stranger.py --pc 10.214.7.1 --phone 10.214.7.2 [--relay]

It sniffs its interface (an AF_PACKET socket; the LAN floods every frame to every port,
as a shared Wi-Fi does) for the phone's first STUN Binding request to the PC that
carries USE-CANDIDATE, the check that nominates the phone's pair. Once told to (the
line {"replay": true} on standard input) it sends that exact payload again to the same
address and port of the PC, --replays times, --interval seconds apart, from a UDP socket
of its own: the message's integrity still holds, since only the sender's address
changed. With --relay it is also the man in the middle such an attack needs: a STUN
datagram from the PC to its socket goes on to the phone's address and port, and one from
the phone goes back to the PC address and port it answered, so that checks the PC sends
towards the stranger succeed. Anything else is kept: whatever the PC sends it that is
not STUN (DTLS, the session itself) is counted and goes no further.

Lines it writes, JSON, one per line:

    {"ready": {"address": a, "port": p}}     sniffing, and the socket is bound
    {"captured": {...}}                      the nominating check, its ends and attributes
    {"replayed": n}                          the n-th copy went out
    {"summary": {...}}                       at the end of input, {"cmd": "quit"}, SIGTERM
                                             or --max-seconds: what the PC sent it

Standard library only; needs CAP_NET_RAW (root in the test's namespace).
"""
import argparse
import errno
import json
import os
import select
import signal
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
ETH_P_IP = 0x0800
ETH_P_8021Q = 0x8100
PACKET_OUTGOING = 4
STUN_COOKIE = 0x2112A442
BINDING_REQUEST = 0x0001
ATTR_USE_CANDIDATE = 0x0025
# How many packets are taken from a socket per wake-up, so that neither socket starves
# the other (or standard input) while the phone's session floods the LAN.
BATCH = 256


def emit(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def stun_class(payload):
    """The STUN class (0 request, 1 indication, 2 success, 3 error) of `payload`, or None
    when it is not STUN: the two top bits zero (RFC 7983 puts STUN at first bytes 0 to 3),
    the magic cookie, and a length that matches the datagram."""
    if len(payload) < 20 or payload[0] > 3:
        return None
    mtype, length, cookie = struct.unpack_from("!HHI", payload)
    if cookie != STUN_COOKIE or length + 20 != len(payload) or length % 4:
        return None
    return ((mtype >> 7) & 2) | ((mtype >> 4) & 1)


def attributes(payload):
    """The attribute types of a STUN message, in order."""
    out = []
    off = 20
    # Each attribute takes at least 4 bytes, so the walk ends within len/4 steps.
    while off + 4 <= len(payload):
        atype, alen = struct.unpack_from("!HH", payload, off)
        out.append(atype)
        off += 4 + ((alen + 3) & ~3)
    return out


def udp_of_frame(frame):
    """(src ip, src port, dst ip, dst port, payload) of an Ethernet frame carrying one
    whole IPv4 UDP datagram, else None."""
    if len(frame) < 14:
        return None
    off = 12
    etype = struct.unpack_from("!H", frame, off)[0]
    if etype == ETH_P_8021Q and len(frame) >= 18:
        off += 4
        etype = struct.unpack_from("!H", frame, off)[0]
    off += 2
    if etype != ETH_P_IP or len(frame) < off + 20:
        return None
    ihl = (frame[off] & 0x0F) * 4
    total = struct.unpack_from("!H", frame, off + 2)[0]
    frag = struct.unpack_from("!H", frame, off + 6)[0]
    # A fragment is not a whole datagram (the phone's checks are far below the MTU).
    if frame[off + 9] != socket.IPPROTO_UDP or frag & 0x3FFF or ihl < 20:
        return None
    src = socket.inet_ntoa(frame[off + 12:off + 16])
    dst = socket.inet_ntoa(frame[off + 16:off + 20])
    udp = off + ihl
    end = min(len(frame), off + total)
    if end < udp + 8:
        return None
    sport, dport, ulen = struct.unpack_from("!HHH", frame, udp)
    return src, sport, dst, dport, bytes(frame[udp + 8:min(end, udp + ulen)])


class Stranger:
    def __init__(self, args):
        self.args = args
        self.raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.raw.bind((args.iface, 0))
        self.raw.setblocking(False)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((args.address or "0.0.0.0", args.port))
        self.udp.setblocking(False)
        self.port = self.udp.getsockname()[1]
        self.check = None        # the captured payload
        self.phone_end = None    # (ip, port) the phone sent it from
        self.pc_end = None       # (ip, port) it went to; replays go there too
        self.last_pc = None      # the PC end that last sent us STUN (relay answers go there)
        self.armed = False
        self.replays = 0
        self.next_replay = None
        self.stop = False
        self.counts = {
            "sniffed_frames": 0,
            # UDP from the phone to the PC that the sniffer saw: the LAN floods them here.
            "phone_to_pc_seen": 0,
            # What reached our socket from the PC, by kind.
            "from_pc": {"stun_requests": 0, "stun_indications": 0, "stun_responses": 0,
                        "stun_errors": 0, "non_stun_datagrams": 0, "non_stun_bytes": 0,
                        "dtls_datagrams": 0},
            # UDP from the PC to this address but another port than our socket's.
            "pc_elsewhere": 0,
            "from_phone": 0,
            "relayed_to_phone": 0,
            "relayed_to_pc": 0,
            "send_errors": 0,
        }
        self._stdin = b""

    def run(self):
        emit({"ready": {"address": self.args.address, "port": self.port}})
        deadline = time.monotonic() + self.args.max_seconds
        stdin_open = True
        while not self.stop and time.monotonic() < deadline:
            timeout = 0.2
            if self.next_replay is not None:
                timeout = max(0.0, min(timeout, self.next_replay - time.monotonic()))
            watched = [self.raw, self.udp] + ([sys.stdin.fileno()] if stdin_open else [])
            try:
                ready, _, _ = select.select(watched, [], [], timeout)
            except InterruptedError:
                continue
            if self.raw in ready:
                self._sniff()
            if self.udp in ready:
                self._receive()
            if stdin_open and sys.stdin.fileno() in ready:
                stdin_open = self._commands()
                if not stdin_open:
                    break
            self._replay_due()
        emit({"summary": dict(self.counts, replays=self.replays, port=self.port,
                              captured=self.check is not None)})

    def _sniff(self):
        for _ in range(BATCH):
            try:
                frame, meta = self.raw.recvfrom(65535)
            except BlockingIOError:
                return
            if meta[2] == PACKET_OUTGOING:
                continue
            self.counts["sniffed_frames"] += 1
            udp = udp_of_frame(frame)
            if udp is None:
                continue
            src, sport, dst, dport, payload = udp
            if src == self.args.pc and dst == self.args.address and dport != self.port:
                self.counts["pc_elsewhere"] += 1
            if src != self.args.phone or dst != self.args.pc:
                continue
            self.counts["phone_to_pc_seen"] += 1
            if self.check is not None or stun_class(payload) != 0:
                continue
            if struct.unpack_from("!H", payload)[0] != BINDING_REQUEST:
                continue
            attrs = attributes(payload)
            if ATTR_USE_CANDIDATE not in attrs:
                continue
            self.check = payload
            self.phone_end = (src, sport)
            self.pc_end = self.last_pc = (dst, dport)
            emit({"captured": {"phone": f"{src}:{sport}", "pc": f"{dst}:{dport}",
                               "transaction": payload[8:20].hex(), "size": len(payload),
                               "attributes": [f"0x{a:04x}" for a in attrs]}})
            self._arm_if_ready()

    def _receive(self):
        for _ in range(BATCH):
            try:
                data, src = self.udp.recvfrom(65535)
            except BlockingIOError:
                return
            except OSError as e:
                # An ICMP error for an earlier send surfaces here; it is no datagram.
                if e.errno in (errno.ECONNREFUSED, errno.EHOSTUNREACH, errno.ENETUNREACH):
                    continue
                raise
            kind = stun_class(data)
            if src[0] == self.args.pc:
                c = self.counts["from_pc"]
                if kind is None:
                    c["non_stun_datagrams"] += 1
                    c["non_stun_bytes"] += len(data)
                    # DTLS records start 20 to 63 (RFC 7983): the session itself.
                    if data and 20 <= data[0] <= 63:
                        c["dtls_datagrams"] += 1
                    continue
                c[("stun_requests", "stun_indications", "stun_responses",
                   "stun_errors")[kind]] += 1
                self.last_pc = src
                if self.args.relay and self.phone_end:
                    self._send(data, self.phone_end, "relayed_to_phone")
            elif src[0] == self.args.phone:
                self.counts["from_phone"] += 1
                if self.args.relay and kind is not None and self.last_pc:
                    self._send(data, self.last_pc, "relayed_to_pc")

    def _send(self, data, to, counter):
        try:
            self.udp.sendto(data, to)
            self.counts[counter] += 1
        except OSError:
            self.counts["send_errors"] += 1

    def _commands(self):
        """Reads standard input; False once it has ended or asked to quit."""
        try:
            chunk = os.read(sys.stdin.fileno(), 65536)
        except InterruptedError:
            return True
        if not chunk:
            return False
        self._stdin += chunk
        *lines, self._stdin = self._stdin.split(b"\n")
        for line in lines:
            try:
                cmd = json.loads(line)
            except ValueError:
                continue
            if not isinstance(cmd, dict):
                continue
            if cmd.get("cmd") == "quit":
                return False
            if cmd.get("replay"):
                self.armed = True
                self._arm_if_ready()
        return True

    def _arm_if_ready(self):
        if self.armed and self.check is not None and self.next_replay is None \
                and self.replays < self.args.replays:
            self.next_replay = time.monotonic()

    def _replay_due(self):
        if self.next_replay is None or time.monotonic() < self.next_replay:
            return
        try:
            self.udp.sendto(self.check, self.pc_end)
        except OSError:
            self.counts["send_errors"] += 1
        self.replays += 1
        emit({"replayed": self.replays})
        self.next_replay = (time.monotonic() + self.args.interval
                            if self.replays < self.args.replays else None)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--pc", required=True, help="the PC's address on the LAN")
    ap.add_argument("--phone", required=True, help="the phone's address on the LAN")
    ap.add_argument("--address", required=True, help="the stranger's own address")
    ap.add_argument("--port", type=int, default=0, help="its UDP socket's port (any)")
    ap.add_argument("--iface", default="lan0")
    ap.add_argument("--replays", type=int, default=3)
    ap.add_argument("--interval", type=float, default=0.3)
    ap.add_argument("--relay", action="store_true")
    ap.add_argument("--max-seconds", type=float, default=300.0,
                    help="ends by itself after this long, whatever happens")
    args = ap.parse_args()
    stranger = Stranger(args)

    def stop(*_):
        stranger.stop = True
    signal.signal(signal.SIGTERM, stop)
    stranger.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
