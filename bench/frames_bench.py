#!/usr/bin/python3
"""Frame fan-out: 200,000-byte frames from the host to pion phones (default) or aiortc
phones (--kind aiortc), each time beside a reference sender.

With pion phones (--kind pion), the reference is bench/pion_sender, a stand-in for the
bridge built on Debian's pion that answers the same host lines. Each scenario of
--scenarios (mode:phones; default a closed loop with 4 frames in flight to one phone, then
30 frames/s to 1, 2, 3 and 4 phones) is run --repeat times for each sender, alternating
bridge and pion so that the machine's noise hits both; every run has a fresh sender and
fresh phones. The phones (tests/peers/pion_phone with -detach -digest -ack
-max-message-size 262144) acknowledge every frame on "ctl" themselves and stamp the time
they take each message off the channel with the wall clock; the frame carries the
time.time() at which the host wrote its line, so latency is measured on one clock
(CLOCK_REALTIME) without the phones' output pipes in the path. Per run: frames/s per
phone, MB/s, the sender's CPU-s per GB, latency p50/p99, the sender's peak RSS (VmHWM),
receive-buffer drops on the sender's sockets and on the phones' (per process, as below),
the phones' own CPU-s, frames lost and reordered; at the end the median of each figure
per scenario and sender, and their ratio.

    bench/frames_bench.py [--bridge build/loxen-rtc-bridge] [--scenarios window:1,paced:2]
                          [--repeat 2] [--paced-frames 150] [--loop-frames 300]
                          [--phone-read-buffer BYTES] [--before OTHER_BRIDGE] [--syscalls]

Mode idle (say --scenarios idle:1,idle:4) sends no frames: with the phones connected it
measures the sender's CPU per second for --idle-seconds (keep-alives, consent, timers) and
its thread count, the whole process's cost of a connected idle phone.

--before runs a second bridge binary (say, one built from main) as a third sender in the
same rounds (before, bridge, pion), so that a change is measured against what it changes
under the same noise. --syscalls attaches `perf stat` (tracepoints raw_syscalls and
syscalls, so root) to each sender for its run and adds its system calls per MB delivered:
all, the send calls (sendmmsg + sendto), the receive calls (recvmmsg + recvfrom) and poll;
counting costs the sender a little CPU, so take CPU figures from runs without it.

The rest of this text describes the aiortc mode (--kind aiortc), which sends to 1, 2
and 4 aiortc phones.

A scripted host writes `{"cmd":"frame","frame":F}` lines, F a 200,000-byte JSON object
that starts with its sequence number and the monotonic time the line was written. The
phones (aiortc, no ICE servers, offers' max-message-size edited to 262144) note when each
frame arrives. Each phone count is run in three modes:

  paced     FPS frames per second for a fixed number of frames: latency from writing the
            frame line to its arrival at the phone (median, 99th percentile);
  closed    the phone acknowledges each frame on "ctl"; the host writes the next frame
            once every phone's acknowledgement has come back as an "input" event;
  window    as closed, with up to WINDOW frames unacknowledged, so the sender is kept
            busy instead of waiting a round trip (the throughput figure).

For every run: frames/s, MB/s delivered (all phones together, 10^6 bytes), the sender's
CPU seconds per GB delivered (utime + stime from /proc/<pid>/stat over the run), the
latency figures and frames lost. The same runs are made with an aiortc sender as the
reference: this file run with --aiortc-sender answers the same host lines with one
RTCPeerConnection per phone in a process of its own, so its CPU is measured alone.

The phones and the host share this one Python process; aiortc's receive path in Python is
usually what limits MB/s, and it adds to the latency of both senders alike.

    bench/frames_bench.py --kind aiortc [--bridge build/loxen-rtc-bridge] [--phones 1,2,4]
                          [--paced-frames 60] [--loop-frames 100] [--fps 30]
                          [--modes paced,closed,window]

Each row also gives the UDP datagrams the kernel dropped for a full receive buffer over
the run, on the sender's own sockets and on the phones' (the `drops` column of
/proc/net/udp and udp6 for the process's socket inodes, so other programs' drops on this
machine do not count).
"""

import argparse
import asyncio
import base64
import json
import os
import pathlib
import re
import signal
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))

from aiortc import (RTCConfiguration, RTCPeerConnection,  # noqa: E402
                    RTCSessionDescription)
from aiortc_phone import Bridge, Phone, set_max_message_size  # noqa: E402
import pion_driver  # noqa: E402
from proc_stats import udp_socket_rows  # noqa: E402
from pion_driver import PionPhone  # noqa: E402

FRAME_BYTES = 200_000
MAX_MESSAGE_SIZE = 262144
WINDOW = 4
RUN_LIMIT = 15.0      # seconds one run may take at most
CONNECT_TIMEOUT = 30.0
HEAD = re.compile(r'\{"seq":(\d+),"t":([0-9.]+),')
FRAME_PREFIX = '{"cmd":"frame","frame":'
CLK_TCK = os.sysconf("SC_CLK_TCK")


def make_frame(seq, t):
    head = '{"seq":%d,"t":%.6f,"pad":"' % (seq, t)
    return head + "x" * (FRAME_BYTES - len(head) - 2) + '"}'


def cpu_seconds(pid):
    """utime + stime of `pid` (every thread, ended ones included)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def context_switches(pid):
    """Context switches (voluntary + involuntary) of each live thread of `pid`, by thread
    id, with the thread's name: mostly wake-ups from a wait. Threads that ended are not
    counted, so a run's figure is the difference over threads present at both ends."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                text = f.read()
        except OSError:
            continue
        n = sum(int(m) for m in re.findall(r"^(?:non)?voluntary_ctxt_switches:\s*(\d+)",
                                           text, re.M))
        name = re.search(r"^Name:\s*(.*)$", text, re.M)
        out[tid] = (name.group(1) if name else "?", n)
    return out


def context_switches_between(a, b):
    """Total, and by thread name (the process's main thread as "main")."""
    total, by_name = 0, {}
    for tid, (name, n) in b.items():
        if tid not in a:
            continue
        d = n - a[tid][1]
        total += d
        key = "main" if tid == min(b, key=int) else name
        by_name[key] = by_name.get(key, 0) + d
    return total, by_name


def udp_drops(pid):
    """Datagrams the kernel dropped on `pid`'s own UDP sockets because their receive
    buffer was full (the `drops` column of the socket table)."""
    return sum(int(cols[12]) for cols in udp_socket_rows(pid))


class Sink:
    """What one phone's "frames" channel received in the current run."""

    def __init__(self, phone, ack):
        self.phone = phone
        self.ack = ack
        self.got = 0
        self.bad = 0
        self.latencies = []
        self.last_arrival = None

    def __call__(self, message):
        now = time.monotonic()
        m = HEAD.match(message) if isinstance(message, str) else None
        if m is None or len(message) != FRAME_BYTES:
            self.bad += 1
            return
        self.got += 1
        self.last_arrival = now
        self.latencies.append(now - float(m.group(2)))
        if self.ack:
            self.phone.channels["ctl"].send('{"ack":%s}' % m.group(1))


def attach(phone, ack):
    ch = phone.channels["frames"]
    ch.remove_all_listeners("message")
    phone.sink = Sink(phone, ack)
    ch.on("message", phone.sink)


class RefPhone(Phone):
    """A phone of the reference run: no trickle (the aiortc sender answers with its
    candidates in the SDP, and this offer carries the phone's)."""

    async def connect(self, timeout=CONNECT_TIMEOUT):
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.pc._sctpLegacySdp = False
        opened = []
        for label in self.labels:
            ch = self.pc.createDataChannel(label)
            self.channels[label] = ch
            self.received[label] = []
            ch.on("open", lambda label=label: opened.append(label))
        await self.pc.setLocalDescription(await self.pc.createOffer())
        sdp = set_max_message_size(self.pc.localDescription.sdp, self.max_message_size)
        start = len(self.bridge.events)
        self.bridge.send({"cmd": "rtc", "kind": "offer", "sdp": sdp, "from": self.id})
        i = await self.bridge.wait(lambda e: e.get("kind") == "answer"
                                   and e.get("peer") == self.id, timeout, start)
        await self.pc.setRemoteDescription(
            RTCSessionDescription(self.bridge.events[i]["sdp"], "answer"))
        await self.bridge.wait(lambda e: e.get("ev") == "p2p_state"
                               and e.get("phone") == self.id, timeout, start)
        await self.wait_channels_open(timeout)


async def connect_all(bridge, phones):
    await asyncio.wait_for(asyncio.gather(*(p.connect(CONNECT_TIMEOUT) for p in phones)),
                           CONNECT_TIMEOUT + 5)


class Acks:
    """Counts the phones' acknowledgements ("input" events) per frame. Phones run at
    their own pace, so one phone's acknowledgement of a later frame may come before
    another's of an earlier one."""

    def __init__(self, bridge):
        self.bridge = bridge
        self.cursor = len(bridge.events)
        self.counts = {}

    async def wait(self, seq, count, timeout):
        deadline = time.monotonic() + timeout
        while True:
            events = self.bridge.events
            while self.cursor < len(events):
                e = events[self.cursor]
                self.cursor += 1
                if e.get("ev") == "input" and isinstance(e.get("data"), dict):
                    ack = e["data"].get("ack")
                    self.counts[ack] = self.counts.get(ack, 0) + 1
            if self.counts.get(seq, 0) >= count:
                return
            # Any new event wakes this up; the next pass counts it.
            await self.bridge.wait(lambda e: True, deadline - time.monotonic(), self.cursor)


async def send_paced(bridge, write, frames, fps, t0, deadline):
    """Writes frames 0.. at `fps` from t0 until `frames` or the deadline; returns how many."""
    written = 0
    for seq in range(frames):
        delay = t0 + seq / fps - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        if time.monotonic() > deadline:
            break
        write(seq)
        written += 1
        await bridge.proc.stdin.drain()
    return written


async def send_acked(bridge, write, frames, window, n, deadline):
    """Writes frames with at most `window` of them not yet acknowledged by all `n` phones,
    until `frames` or the deadline; returns how many were written."""
    acks = Acks(bridge)
    written = acked = 0
    while acked < frames and time.monotonic() < deadline:
        while written < frames and written - acked < window:
            write(written)
            written += 1
        await bridge.proc.stdin.drain()
        try:
            await acks.wait(acked, n, deadline - time.monotonic())
        except TimeoutError:
            break
        acked += 1
    return written


async def idle_cpu_rate(pid, seconds=2.0):
    """CPU seconds per second the sender spends with its phones connected and no frames
    (keep-alives, timers): subtracted to give the net CPU per GB."""
    c0, t0 = cpu_seconds(pid), time.monotonic()
    await asyncio.sleep(seconds)
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


async def run(bridge, phones, mode, frames, fps, idle_rate):
    """One run; returns its figures."""
    for p in phones:
        attach(p, ack=mode != "paced")
    n = len(phones)
    pid = bridge.proc.pid
    cpu0 = cpu_seconds(pid)
    # Counted per socket, so sockets closed during the run would drop out of the sum;
    # the sender's and phones' sockets all live as long as their connections.
    drops0, phone_drops0 = udp_drops(pid), udp_drops(os.getpid())
    t0 = time.monotonic()
    deadline = t0 + RUN_LIMIT
    written = 0

    def write(seq):
        bridge.send_line(FRAME_PREFIX + make_frame(seq, time.monotonic()) + "}")

    if mode == "paced":
        written = await send_paced(bridge, write, frames, fps, t0, deadline)
        while (any(p.sink.got + p.sink.bad < written for p in phones)
               and time.monotonic() < deadline + 5):
            await asyncio.sleep(0.01)
    else:
        window = 1 if mode == "closed" else WINDOW
        written = await send_acked(bridge, write, frames, window, n, deadline)
        # Frames still on their way when the run stopped early count if they arrive soon.
        end = time.monotonic() + 2
        while any(p.sink.got + p.sink.bad < written for p in phones) and time.monotonic() < end:
            await asyncio.sleep(0.01)
    arrivals = [p.sink.last_arrival for p in phones if p.sink.last_arrival]
    t1 = max(arrivals) if arrivals else time.monotonic()
    cpu1 = cpu_seconds(pid)
    drops, phone_drops = udp_drops(pid) - drops0, udp_drops(os.getpid()) - phone_drops0
    got = sum(p.sink.got for p in phones)
    lat = sorted(x for p in phones for x in p.sink.latencies)
    wall = max(t1 - t0, 1e-9)
    gb = got * FRAME_BYTES / 1e9
    return {
        "frames_s": min(p.sink.got for p in phones) / wall,
        "mb_s": got * FRAME_BYTES / 1e6 / wall,
        "cpu_gb": (cpu1 - cpu0) / gb if gb else float("nan"),
        "cpu_gb_net": (cpu1 - cpu0 - idle_rate * wall) / gb if gb else float("nan"),
        "lat_med": statistics.median(lat) if lat else float("nan"),
        "lat_p99": lat[min(len(lat) - 1, int(0.99 * len(lat)))] if lat else float("nan"),
        "lost": written * n - got,
        "bad": sum(p.sink.bad for p in phones),
        "written": written,
        "drops": drops,
        "phone_drops": phone_drops,
    }


async def bench_sender(name, cmd, phone_cls, counts, args):
    rows = []
    for n in counts:
        bridge = await Bridge.start(cmd)
        phones = [phone_cls(bridge, f"bench-{name}-{n}-{i:04d}",
                            max_message_size=MAX_MESSAGE_SIZE) for i in range(n)]
        try:
            await connect_all(bridge, phones)
            idle = await idle_cpu_rate(bridge.proc.pid)
            print(f"{name:<7} {n:>6} idle    | CPU {1000 * idle:.1f} ms/s with the phones"
                  " connected and no frames", flush=True)
            modes = {"paced": args.paced_frames, "closed": args.loop_frames,
                     "window": args.loop_frames}
            for mode in args.modes.split(","):
                frames = modes[mode]
                r = await run(bridge, phones, mode, frames, args.fps, idle)
                rows.append((name, n, mode, r))
                print_row(*rows[-1])
        finally:
            for p in phones:
                await p.close()
            await bridge.quit()
    return rows


def print_header():
    print(f"{'sender':<7} {'phones':>6} {'mode':<7} | {'frames/s':>8} {'MB/s':>7}"
          f" {'CPU s/GB':>9} {'net':>6} | {'lat med ms':>10} {'p99 ms':>8} | {'written':>7}"
          f" {'lost':>5} | {'drops':>6} {'phone':>6}", flush=True)


def print_row(name, n, mode, r):
    print(f"{name:<7} {n:>6} {mode:<7} | {r['frames_s']:8.1f} {r['mb_s']:7.1f}"
          f" {r['cpu_gb']:9.2f} {r['cpu_gb_net']:6.1f} | {1000 * r['lat_med']:10.1f} {1000 * r['lat_p99']:8.1f}"
          f" | {r['written']:>7} {r['lost']:>5} | {r['drops']:>6} {r['phone_drops']:>6}"
          + (f" bad {r['bad']}" if r["bad"] else ""),
          flush=True)


async def main(args):
    counts = [int(x) for x in args.phones.split(",")]
    print(f"{FRAME_BYTES}-byte frames; paced at {args.fps} fps for {args.paced_frames} frames;"
          f" closed/window (window {WINDOW}) for {args.loop_frames} frames;"
          f" each run at most {RUN_LIMIT:.0f} s")
    print("CPU s/GB: the sender process's CPU per 10^9 bytes delivered to all phones;"
          " net: less its idle CPU over the run's time")
    print("drops: datagrams dropped for a full receive buffer on the sender's own UDP"
          " sockets; phone: on the phones' sockets (this process)")
    print(f"load average at start: {' '.join(open('/proc/loadavg').read().split()[:3])}")
    print_header()
    await bench_sender("bridge", [args.bridge], Phone, counts, args)
    await bench_sender("aiortc", [sys.executable, __file__, "--aiortc-sender"], RefPhone,
                       counts, args)


# --- pion phones and the pion reference sender ---------------------------------------

PION_SCENARIOS = "window:1,paced:1,paced:2,paced:3,paced:4"
PION_HEAD = re.compile(rb'\{"seq":(\d+),"t":([0-9.]+),')


def vm_hwm_kb(pid):
    """Peak resident set of `pid` (VmHWM), in kB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Host(Bridge):
    """The host's pipes to a sender. A line that is not JSON is kept in `stray` and
    reported with the row instead of ending the whole benchmark."""

    stray = None

    async def _read(self):
        self.stray = []
        while (line := await self._readline()) is not None:
            text = line.decode("utf-8", "replace")
            try:
                event = json.loads(text)
            except ValueError:
                self.stray.append(text)
                continue
            self._record(text.rstrip("\n"), event)


class BenchPhone(PionPhone):
    """A pion phone for the benchmark. The bridge answers an offer on a thread of its
    own, so the phone's candidates wait for its note that the offer was taken in; the
    pion sender reads its lines in order and writes no such note, so they follow the
    offer at once."""

    taken_note = True

    async def offer(self):
        if self.taken_note:
            return await super().offer()
        if self.io is None:
            await self.start()
        self.offer_index = len(self.bridge.events)
        pion_driver._current.setdefault(self.bridge, {})[self.id] = self
        self.bridge.send({"cmd": "rtc", "kind": "offer", "sdp": self.offer_sdp,
                          "from": self.id})
        loop = asyncio.get_running_loop()
        self._tasks.append(loop.create_task(self._to_phone()))
        self._tasks.append(loop.create_task(self._to_bridge()))

    async def connect(self, timeout=CONNECT_TIMEOUT):
        await self.offer()
        await self.bridge.wait(lambda e: e.get("ev") == "p2p_state"
                               and e.get("phone") == self.id and e.get("active") is True,
                               timeout, self.offer_index)
        for label in self.labels:
            await self.io.wait(lambda e, label=label: e.get("open") == label, timeout)


def frame_digests(phone, start):
    """(seq, t written, arrival, ok) of each message on "frames" from event `start` on."""
    out = []
    for e in phone.io.events[start:]:
        if e.get("message") != "frames":
            continue
        m = PION_HEAD.match(base64.b64decode(e["head"]))
        ok = m is not None and not e["binary"] and e["size"] == FRAME_BYTES
        out.append((int(m.group(1)) if m else -1, float(m.group(2)) if m else 0.0,
                    e["at"], ok))
    return out


async def pion_row(sender, cmd, taken_note, binary, mode, n, args):
    """One sender, `n` fresh pion phones, one run; returns its figures."""
    host = await Host.start(cmd)
    phones = []
    for i in range(n):
        ph = BenchPhone(host, f"bench-{sender}-{n}-{i:04d}", binary, detach=True,
                        max_message_size=MAX_MESSAGE_SIZE, digest=True, ack=True,
                        read_buffer=args.phone_read_buffer)
        ph.taken_note = taken_note
        phones.append(ph)
    try:
        t_connect = time.monotonic()
        await asyncio.wait_for(asyncio.gather(*(p.connect() for p in phones)),
                               CONNECT_TIMEOUT + 5)
        t_connect = time.monotonic() - t_connect
        pid = host.proc.pid
        ppids = [p.io.proc.pid for p in phones]
        if mode == "idle":
            return await idle_row(sender, n, pid, t_connect, args.idle_seconds)
        idle = await idle_cpu_rate(pid, 1.0)
        marks = [len(p.io.events) for p in phones]
        counter = None
        if args.syscalls:
            counter = await start_syscall_count(pid, pathlib.Path(args.tmp) / "syscalls")
        cpu0, pcpu0 = cpu_seconds(pid), sum(cpu_seconds(q) for q in ppids)
        drops0, pdrops0 = udp_drops(pid), sum(udp_drops(q) for q in ppids)
        cs0 = context_switches(pid)
        frames = args.paced_frames if mode == "paced" else args.loop_frames
        t0, t0_wall = time.monotonic(), time.time()
        deadline = t0 + RUN_LIMIT
        written = 0

        def write(seq):
            # The wall clock the phones stamp arrivals with (see frame_digests).
            host.send_line(FRAME_PREFIX + make_frame(seq, time.time()) + "}")

        def arrived():
            return min(sum(1 for e in p.io.events[m:] if e.get("message") == "frames")
                       for p, m in zip(phones, marks))

        if mode == "paced":
            written = await send_paced(host, write, frames, args.fps, t0, deadline)
        else:
            written = await send_acked(host, write, frames, WINDOW, n, deadline)
        end = time.monotonic() + 5
        while arrived() < written and time.monotonic() < end:
            await asyncio.sleep(0.01)
        cpu1, pcpu1 = cpu_seconds(pid), sum(cpu_seconds(q) for q in ppids)
        drops, pdrops = udp_drops(pid) - drops0, sum(udp_drops(q) for q in ppids) - pdrops0
        cs, cs_by_thread = context_switches_between(cs0, context_switches(pid))
        calls = await stop_syscall_count(counter, pathlib.Path(args.tmp) / "syscalls") \
            if counter else None
        hwm = vm_hwm_kb(pid)
        got = lost = reordered = bad = 0
        lat, last = [], []
        for p, m in zip(phones, marks):
            seen = frame_digests(p, m)
            prev = -1
            for seq, t, at, ok in seen:
                if not ok:
                    bad += 1
                    continue
                got += 1
                lat.append(at - t)
                reordered += seq <= prev
                prev = max(prev, seq)
            lost += written - sum(1 for x in seen if x[3])
            if seen:
                last.append(seen[-1][2])
        lat.sort()
        # Seconds from the first write to the last arrival, on the wall clock the phones use.
        wall = max((max(last) if last else time.time()) - t0_wall, 1e-9)
        gb = got * FRAME_BYTES / 1e9
        extra = {}
        if calls is not None and got:
            mb = got * FRAME_BYTES / 1e6
            extra = {
                "sys_mb": calls.get("all", 0) / mb,
                "send_mb": (calls.get("sendmmsg", 0) + calls.get("sendto", 0)) / mb,
                "recv_mb": (calls.get("recvmmsg", 0) + calls.get("recvfrom", 0)) / mb,
                "poll_mb": calls.get("poll", 0) / mb,
            }
        return {
            **extra,
            "sender": sender, "mode": mode, "phones": n, "connect": t_connect,
            "frames_s": got / n / wall, "mb_s": got * FRAME_BYTES / 1e6 / wall,
            "cpu_gb": (cpu1 - cpu0) / gb if gb else float("nan"),
            "cpu_gb_net": (cpu1 - cpu0 - idle * wall) / gb if gb else float("nan"),
            "lat_med": statistics.median(lat) if lat else float("nan"),
            "lat_p99": lat[min(len(lat) - 1, int(0.99 * len(lat)))] if lat else float("nan"),
            "hwm_mb": hwm / 1024, "drops": drops, "phone_drops": pdrops,
            "phone_cpu": pcpu1 - pcpu0, "written": written, "lost": lost,
            "reordered": reordered, "bad": bad,
            "cs_mb": cs / (got * FRAME_BYTES / 1e6) if got else float("nan"),
            "cs_threads": {k: v / (got * FRAME_BYTES / 1e6) for k, v in cs_by_thread.items()}
            if got else {},
        }
    finally:
        for p in phones:
            await p.close()
        await host.quit()
        for text in host.stray or ():
            print(f"{sender}: stray output line {text[:300]!r}", file=sys.stderr, flush=True)


def thread_cpu_ns(pid):
    """CPU time of each live thread of `pid` in nanoseconds (schedstat), by thread id,
    with the thread's name."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                out[tid] = (f.read().strip(), ns)
        except OSError:
            continue
    return out


async def idle_row(sender, n, pid, t_connect, seconds):
    """The connected sender left alone: CPU per second, in all and by thread name (threads
    present at both ends), and its thread count; nothing else."""
    await asyncio.sleep(1.0)  # past the set-up's last flights
    t0, a = time.monotonic(), thread_cpu_ns(pid)
    rate = await idle_cpu_rate(pid, seconds)
    b, wall = thread_cpu_ns(pid), time.monotonic() - t0
    by_name = {}
    for tid, (name, ns) in b.items():
        if tid in a:
            by_name[name] = by_name.get(name, 0) + (ns - a[tid][1]) / 1e6 / wall
    return {"sender": sender, "mode": "idle", "phones": n, "connect": t_connect,
            "idle_ms_s": 1000 * rate, "threads": len(b), "idle_threads": by_name}


SYSCALL_EVENTS = {
    "all": "raw_syscalls:sys_enter",
    "sendmmsg": "syscalls:sys_enter_sendmmsg",
    "sendto": "syscalls:sys_enter_sendto",
    "recvmmsg": "syscalls:sys_enter_recvmmsg",
    "recvfrom": "syscalls:sys_enter_recvfrom",
    "poll": "syscalls:sys_enter_poll",
}


async def start_syscall_count(pid, out):
    """perf stat counting the system calls of `pid` (all its threads) into `out`."""
    events = ",".join(SYSCALL_EVENTS.values())
    proc = await asyncio.create_subprocess_exec(
        "perf", "stat", "-x", ",", "-e", events, "-p", str(pid), "-o", str(out),
        stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.DEVNULL)
    await asyncio.sleep(0.3)  # attached before the run starts
    return proc


async def stop_syscall_count(proc, out):
    proc.send_signal(signal.SIGINT)
    await proc.wait()
    counts = {}
    names = {v: k for k, v in SYSCALL_EVENTS.items()}
    for line in pathlib.Path(out).read_text().splitlines():
        f = line.split(",")
        if len(f) > 2 and f[2] in names and f[0].isdigit():
            counts[names[f[2]]] = int(f[0])
    return counts


def print_pion_header():
    print(f"{'scenario':<11} {'sender':<6} | {'frames/s':>8} {'MB/s':>6} {'CPU s/GB':>8}"
          f" {'net':>5} | {'p50 ms':>7} {'p99 ms':>7} | {'HWM MB':>6} | {'drops':>5}"
          f" {'phone':>5} | {'phone CPU s':>11} | {'written':>7} {'lost':>4} {'reord':>5}",
          flush=True)


def scenario_name(r):
    name = {"window": "closed 4", "paced": "30 fps", "idle": "idle"}[r["mode"]]
    return name + f" ×{r['phones']}"


def print_pion_row(r):
    if r["mode"] == "idle":
        print(f"{scenario_name(r):<11} {r['sender']:<6} | idle CPU {r['idle_ms_s']:.2f} ms/s,"
              f" {r['threads']} threads (ms/s by thread: " + ", ".join(
                  f"{k} {v:.2f}" for k, v in sorted(r["idle_threads"].items(),
                                                    key=lambda kv: -kv[1])) + ")",
              flush=True)
        return
    print(f"{scenario_name(r):<11} {r['sender']:<6} | {r['frames_s']:8.1f} {r['mb_s']:6.1f}"
          f" {r['cpu_gb']:8.1f} {r['cpu_gb_net']:5.1f} | {1000 * r['lat_med']:7.1f}"
          f" {1000 * r['lat_p99']:7.1f} | {r['hwm_mb']:6.1f} | {r['drops']:>5}"
          f" {r['phone_drops']:>5} | {r['phone_cpu']:11.2f} | {r['written']:>7}"
          f" {r['lost']:>4} {r['reordered']:>5} | cs/MB {r['cs_mb']:5.0f}"
          + (" (" + ", ".join(f"{k} {v:.0f}" for k, v in sorted(
              r["cs_threads"].items(), key=lambda kv: -kv[1]) if v >= 1) + ")"
             if r.get("cs_threads") else "")
          + (f" bad {r['bad']}" if r["bad"] else "")
          + (f" | syscalls/MB {r['sys_mb']:.0f} (send {r['send_mb']:.0f}, recv"
             f" {r['recv_mb']:.0f}, poll {r['poll_mb']:.0f})" if "sys_mb" in r else ""),
          flush=True)


def summarize(rows):
    """Per scenario: the median of each sender's runs, and bridge ÷ pion (and, with a
    before binary, before ÷ pion too)."""
    others = ["before"] if any(r["sender"] == "before" for r in rows) else []
    print("\nmedians per scenario (bridge / pion = ratio)"
          + ("; then before / pion = ratio" if others else ""))
    keys = [("cpu_gb", "CPU s/GB", 1), ("lat_med", "p50 ms", 1000), ("lat_p99", "p99 ms", 1000),
            ("hwm_mb", "HWM MB", 1), ("drops", "drops", 1), ("phone_drops", "phone drops", 1),
            ("phone_cpu", "phone CPU s", 1), ("cs_mb", "context switches/MB", 1)]
    if any("sys_mb" in r for r in rows):
        keys.append(("sys_mb", "syscalls/MB", 1))
    for scen in dict.fromkeys(scenario_name(r) for r in rows):
        if scen.startswith("idle"):
            for sender in ["bridge"] + others:
                med = {s: statistics.median([r["idle_ms_s"] for r in rows
                                             if scenario_name(r) == scen and r["sender"] == s])
                       for s in (sender, "pion")}
                name = scen if sender == "bridge" else f"{'':<4}{sender}"
                # Whole-tick figures: a short idle run of the pion sender can read 0.
                ratio = f"{med[sender] / med['pion']:.2f}" if med["pion"] else "n/a"
                print(f"{name:<11} idle CPU ms/s {med[sender]:.2f}/{med['pion']:.2f}"
                      f"={ratio}", flush=True)
            continue
        for sender in ["bridge"] + others:
            parts = []
            for key, label, scale in keys:
                med = {}
                for s in (sender, "pion"):
                    vals = [r[key] for r in rows
                            if scenario_name(r) == scen and r["sender"] == s and key in r]
                    med[s] = statistics.median(vals) * scale if vals else float("nan")
                ratio = med[sender] / med["pion"] if med["pion"] else float("nan")
                parts.append(f"{label} {med[sender]:.1f}/{med['pion']:.1f}={ratio:.2f}")
            name = scen if sender == "bridge" else f"{'':<4}{sender}"
            print(f"{name:<11} " + "; ".join(parts), flush=True)


async def pion_main(args):
    with tempfile.TemporaryDirectory(prefix="frames-bench-") as tmp:
        phone_bin, took = pion_driver.build(pathlib.Path(tmp) / "phone")
        sender_bin, took2 = pion_driver.build(pathlib.Path(tmp) / "sender",
                                              ROOT / "bench" / "pion_sender")
        print(f"pion phone and sender built in {took + took2:.1f} s")
        print(f"{FRAME_BYTES}-byte frames to pion phones (detached channels, max-message-size"
              f" {MAX_MESSAGE_SIZE}, each frame acknowledged on \"ctl\" by the phone);"
              f" paced at {args.fps} fps for {args.paced_frames} frames; closed loop with"
              f" {WINDOW} frames in flight for {args.loop_frames} frames; each run at most"
              f" {RUN_LIMIT:.0f} s; fresh sender and phones per row")
        print("latency: host write (time.time() in the frame) to the phone taking the message"
              " off its channel (pion's time.Now(), same wall clock)")
        if args.phone_read_buffer:
            print(f"phones' sockets ask for SO_RCVBUF {args.phone_read_buffer}")
        print(f"load average at start: {' '.join(open('/proc/loadavg').read().split()[:3])}")
        print_pion_header()
        args.tmp = tmp
        senders = [("bridge", [args.bridge], True), ("pion", [str(sender_bin)], False)]
        if args.before:
            senders.insert(0, ("before", [args.before], True))
        rows = []
        for item in args.scenarios.split(","):
            mode, n = item.split(":")
            for _ in range(args.repeat):
                for name, cmd, taken_note in senders:
                    r = await pion_row(name, cmd, taken_note, phone_bin, mode, int(n), args)
                    rows.append(r)
                    print_pion_row(r)
        print(f"load average at end: {' '.join(open('/proc/loadavg').read().split()[:3])}")
        summarize(rows)


# --- the reference sender: aiortc answering the host's offer and frame lines ---------

async def aiortc_sender():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 22)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    pcs = {}
    frames = []

    def emit(obj):
        sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
        sys.stdout.flush()

    async def answer(phone, sdp):
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        pcs[phone] = pc

        @pc.on("datachannel")
        def on_channel(ch):
            if ch.label == "frames":
                frames.append(ch)
                emit({"active": True, "ev": "p2p_state", "phone": phone})
            elif ch.label == "ctl":
                ch.on("message", lambda m: emit({"data": json.loads(m), "ev": "input"}))

        await pc.setRemoteDescription(RTCSessionDescription(sdp, "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        emit({"ev": "rtc", "kind": "answer", "peer": phone, "sdp": pc.localDescription.sdp})

    tasks = []
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            text = line.decode("utf-8").rstrip("\n")
            if text.startswith(FRAME_PREFIX):
                # The frame's own text, unchanged, as the bridge sends it.
                frame = text[len(FRAME_PREFIX):-1]
                for ch in frames:
                    ch.send(frame)
                continue
            cmd = json.loads(text)
            if cmd.get("cmd") == "quit":
                break
            if cmd.get("kind") == "offer":
                tasks.append(asyncio.ensure_future(answer(cmd["from"], cmd["sdp"])))
    finally:
        for pc in pcs.values():
            await pc.close()


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--bridge", default=str(ROOT / "build" / "loxen-rtc-bridge"))
    ap.add_argument("--kind", choices=("pion", "aiortc"), default="pion",
                    help="phones and reference sender: pion (default) or aiortc")
    ap.add_argument("--scenarios", default=PION_SCENARIOS,
                    help="pion: comma-separated mode:phones, mode paced, window or idle")
    ap.add_argument("--repeat", type=int, default=2,
                    help="pion: runs of each sender per scenario, alternated")
    ap.add_argument("--phone-read-buffer", type=int, default=0,
                    help="pion: SO_RCVBUF the phones ask for (0: the system's default)")
    ap.add_argument("--before", default=None,
                    help="pion: another bridge binary run as a third sender in the same rounds")
    ap.add_argument("--syscalls", action="store_true",
                    help="pion: count each sender's system calls per MB (perf stat, root)")
    ap.add_argument("--phones", default="1,2,4", help="aiortc: phone counts")
    ap.add_argument("--paced-frames", type=int, default=None,
                    help="frames per paced run (pion 150, aiortc 60)")
    ap.add_argument("--loop-frames", type=int, default=None,
                    help="frames per closed-loop run (pion 300, aiortc 100)")
    ap.add_argument("--fps", type=float, default=30)
    ap.add_argument("--idle-seconds", type=float, default=20,
                    help="pion: length of an idle run's measurement")
    ap.add_argument("--modes", default="paced,closed,window",
                    help="aiortc: comma-separated subset of paced,closed,window")
    ap.add_argument("--aiortc-sender", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    pion = args.kind == "pion"
    if args.paced_frames is None:
        args.paced_frames = 150 if pion else 60
    if args.loop_frames is None:
        args.loop_frames = 300 if pion else 100
    if args.aiortc_sender:
        asyncio.run(aiortc_sender())
    elif pion:
        asyncio.run(pion_main(args))
    else:
        asyncio.run(main(args))
