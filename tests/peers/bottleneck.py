#!/usr/bin/python3
"""A slow link between two network namespaces, as a home router's upload makes one: a tap
device in each namespace, and this process between them, moving every Ethernet frame
from one tap to the other through, in each direction,

  1. a tail-drop FIFO that holds at most QUEUE_MS of the rate (a frame that does not fit
     is dropped, as a router's full buffer drops it),
  2. a serialiser at RATE bits per second (a frame leaves the FIFO once the frames ahead
     of it and itself have been clocked out at that rate),
  3. a fixed delay of DELAY_MS (the path beyond the router).

So a ping through an idle link takes twice the delay, and through a link kept full,
twice the delay plus the queue time. Run as root, it opens both taps (making the
devices) from inside their namespaces, prints "ready" on stdout, and forwards until its
standard input closes or it gets SIGTERM; then it prints one JSON line of counters
(frames and bytes passed and dropped per direction) and exits. The taps go with it.

    bottleneck.py NS_A DEV_A NS_B DEV_B --rate-mbit 10 --queue-ms 100 --delay-ms 10

Direction "ab" is from DEV_A's namespace to DEV_B's, "ba" the other way; both get the
same link.
"""
import argparse
import collections
import ctypes
import fcntl
import json
import os
import select
import signal
import struct
import sys
import time

CLONE_NEWNET = 0x40000000
TUNSETIFF = 0x400454CA
IFF_TAP = 0x0002
IFF_NO_PI = 0x1000
MAX_FRAME = 65536

_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))


def open_tap(ns, dev):
    """A tap device named `dev` in namespace `ns`, made by opening it from inside: a tap
    belongs to the namespace its opener was in. The calling thread comes back to its own
    namespace."""
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        _setns(target)
        try:
            fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
            fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", dev.encode(), IFF_TAP | IFF_NO_PI))
        finally:
            _setns(own)
    finally:
        os.close(own)
        os.close(target)
    return fd


class Direction:
    """One direction of the link: what entered and when each frame leaves."""

    def __init__(self, out_fd, rate_bps, queue_ms, delay_ms):
        self.out_fd = out_fd
        self.byte_s = 8.0 / rate_bps           # seconds to clock out one byte
        self.limit = max(int(rate_bps / 8 * queue_ms / 1000), 1514)
        self.delay = delay_ms / 1000.0
        self.link_free = 0.0                   # when the serialiser is done with all it took
        self.waiting = collections.deque()     # (clocked out at, size): still in the FIFO
        self.waiting_bytes = 0
        self.flying = collections.deque()      # (deliver at, frame)
        self.passed = self.dropped = self.passed_bytes = self.dropped_bytes = 0

    def arrive(self, frame, now):
        while self.waiting and self.waiting[0][0] <= now:
            self.waiting_bytes -= self.waiting.popleft()[1]
        if self.waiting_bytes + len(frame) > self.limit:
            self.dropped += 1
            self.dropped_bytes += len(frame)
            return
        out = max(now, self.link_free) + len(frame) * self.byte_s
        self.link_free = out
        self.waiting.append((out, len(frame)))
        self.waiting_bytes += len(frame)
        self.flying.append((out + self.delay, frame))

    def deliver(self, now):
        while self.flying and self.flying[0][0] <= now:
            frame = self.flying.popleft()[1]
            try:
                os.write(self.out_fd, frame)
                self.passed += 1
                self.passed_bytes += len(frame)
            except BlockingIOError:
                self.dropped += 1  # the tap's own queue is full: lost on the far side
                self.dropped_bytes += len(frame)
            except OSError:
                pass  # the far end is going away

    def next_due(self):
        return self.flying[0][0] if self.flying else None

    def counters(self):
        return {"passed": self.passed, "passed_bytes": self.passed_bytes,
                "dropped": self.dropped, "dropped_bytes": self.dropped_bytes}


def run(a_fd, b_fd, rate_bps, queue_ms, delay_ms, control_fd=0):
    ab = Direction(b_fd, rate_bps, queue_ms, delay_ms)
    ba = Direction(a_fd, rate_bps, queue_ms, delay_ms)
    into = {a_fd: ab, b_fd: ba}
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    while not stop:
        now = time.monotonic()
        dues = [d for d in (ab.next_due(), ba.next_due()) if d is not None]
        timeout = max(0.0, min(dues) - now) if dues else 1.0
        try:
            readable, _, _ = select.select([a_fd, b_fd, control_fd], [], [], timeout)
        except InterruptedError:
            continue
        if control_fd in readable and not os.read(control_fd, 4096):
            break
        now = time.monotonic()
        for fd in readable:
            if fd == control_fd:
                continue
            while True:
                try:
                    frame = os.read(fd, MAX_FRAME)
                except BlockingIOError:
                    break
                if not frame:
                    break
                into[fd].arrive(frame, now)
        now = time.monotonic()
        ab.deliver(now)
        ba.deliver(now)
    return {"ab": ab.counters(), "ba": ba.counters()}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("ns_a")
    p.add_argument("dev_a")
    p.add_argument("ns_b")
    p.add_argument("dev_b")
    p.add_argument("--rate-mbit", type=float, required=True)
    p.add_argument("--queue-ms", type=float, required=True)
    p.add_argument("--delay-ms", type=float, default=10)
    args = p.parse_args()
    a_fd = open_tap(args.ns_a, args.dev_a)
    b_fd = open_tap(args.ns_b, args.dev_b)
    print("ready", flush=True)
    counters = run(a_fd, b_fd, args.rate_mbit * 1e6, args.queue_ms, args.delay_ms)
    print(json.dumps(counters), flush=True)


if __name__ == "__main__":
    sys.exit(main())
