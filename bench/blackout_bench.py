#!/usr/bin/python3
"""Frames after a dropout: how soon frames reach a pion phone again once a cut link is
back, for each bridge build given and for bench/pion_sender (the same host lines answered
by Debian's pion), and between two Chromium peers (with --chromium), under the same cut,
as root; not part of scripts/test.

Two namespaces joined by a veth pair (tests/peers/netns.Namespaces): the sender in one, a
pion phone (tests/peers/pion_phone, detached channels, -digest) in the other. Per run, a
fresh sender and phone connect; the host writes frames of --frame-bytes at --fps; after
--lead seconds every packet between the namespaces is dropped (tests/peers/hostile
.HostileLink.blackout, both input hooks) for the cut's length, then let through again,
while frames go on being written for --tail seconds; then every frame is waited for. Per
run: from the link's return to the first frame the phone takes after it ("back → frame"),
the same from the first packet of the phone's that reached the sender's namespace after
the return ("heard → frame", seen by a packet socket on the sender's end of the link,
before the drop rule), frames lost or out of order, and fallbacks ("p2p_state" false).
The Chromium pair (two RTCPeerConnections in one page of a headless Chromium in the
phone's namespace, one sending the same frames at the same rate to the other) talks over
the namespace's loopback, which the cut then drops too (UDP but mDNS); "heard → frame"
has no meaning there. Senders take turns within each repeat, the order rotated per
repeat; at the end, per cut and sender, the median and range of each figure, and each
sender's median over each reference's (the pion sender's, the Chromium pair's).

    bench/blackout_bench.py [--bridge NAME=PATH ...] [--cuts 2,3,4.5,6] [--repeats 3]
                            [--fps 30] [--frame-bytes 20000] [--lead 2] [--tail 4]
                            [--chromium]
"""
import argparse
import asyncio
import base64
import os
import pathlib
import re
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
sys.path.insert(0, str(ROOT / "bench"))

import pion_driver  # noqa: E402
from frames_bench import FRAME_PREFIX, BenchPhone, Host, send_paced  # noqa: E402
from chromium_frames import PEERS_SCRIPT, ReferencePair  # noqa: E402
from chromium_phone import Browser  # noqa: E402
from hostile import HostileLink  # noqa: E402
from netns import Namespaces, kill_pids, nft  # noqa: E402

HEAD = re.compile(rb'\{"seq":(\d+),"t":([0-9.]+),')
DRAIN_LIMIT = 30.0  # seconds the frames queued during a cut may take to arrive

# Runs in the sender's namespace: the arrival time (kernel timestamp, wall clock) of
# every UDP packet from the phone's addresses, one line each, until stdin closes.
SNIFFER = r"""
import select, socket, struct, sys
dev, srcs = sys.argv[1], {socket.inet_pton(socket.AF_INET6 if ":" in a else socket.AF_INET, a)
                          for a in sys.argv[2:]}
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind((dev, 0))
s.setsockopt(socket.SOL_SOCKET, 35, 1)  # SO_TIMESTAMPNS
print("ready", flush=True)
while True:
    r, _, _ = select.select([s, sys.stdin], [], [])
    if sys.stdin in r:
        break
    data, anc, _, _ = s.recvmsg(128, 64)
    kind = data[12:14]
    if kind == b"\x08\x00" and data[23] == 17:
        src = data[26:30]
    elif kind == b"\x86\xdd" and data[20] == 17:
        src = data[22:38]
    else:
        continue
    if src in srcs:
        for level, typ, val in anc:
            if level == socket.SOL_SOCKET and typ == 35:
                sec, nsec = struct.unpack("qq", val[:16])
                print(f"{sec + nsec / 1e9:.6f}", flush=True)
"""


# The Chromium pair: `a` writes frames at a rate, `b` notes each one's sequence number and
# arrival (wall clock, as the pion phone stamps its own).
PAIR_SCRIPT = r"""
(() => {""" + PEERS_SCRIPT + r"""
  const fa = a.createDataChannel("frames");
  const p = {a, b, arrivals: [], bad: 0, seq: 0, timer: null, fb: null};
  b.ondatachannel = (e) => {
    p.fb = e.channel;
    e.channel.onmessage = (m) => {
      const r = /^\{"seq":(\d+),/.exec(m.data.slice(0, 32));
      if (!r || m.data.length !== SIZE) { p.bad++; return; }
      p.arrivals.push([Number(r[1]), Date.now() / 1000]);
    };
  };
  p.connect = async () => {
    const opened = new Promise((res) => { fa.onopen = res; });
    await negotiate();
    await opened;
    while (!p.fb) await new Promise((r) => setTimeout(r, 10));
    return true;
  };
  const pad = "x".repeat(SIZE);
  p.start = (fps) => {
    const t0 = performance.now();
    const tick = () => {
      const due = Math.floor((performance.now() - t0) * fps / 1000) + 1;
      for (; p.seq < due; p.seq++) {
        const h = `{"seq":${p.seq},"t":0,"pad":"`;
        fa.send(h + pad.slice(0, SIZE - h.length - 2) + '"}');
      }
      p.timer = setTimeout(tick, 5);
    };
    tick();
    return true;
  };
  p.stop = () => { clearTimeout(p.timer); return p.seq; };
  window.lxPaced = p;
  return true;
})()
"""


class PacedPair(ReferencePair):
    async def start(self, size, timeout=30):
        self.session = await self.browser.new_page()
        await self._eval(PAIR_SCRIPT.replace("SIZE", str(size)))
        await self._eval("lxPaced.connect()", timeout)
        return self

    async def close(self):
        await self._eval("lxPaced.a.close(), lxPaced.b.close(), true")


def loopback_cut(ns, on):
    """Drops (or lets through again) the UDP that crosses the phone namespace's loopback."""
    if on:
        nft(ns, "table inet lxlocut {\n chain input { type filter hook input priority -300;"
                " policy accept;\n  iifname \"lo\" meta l4proto udp udp dport != 5353 drop\n"
                " }\n}\n")
    else:
        nft(ns, "table inet lxlocut\ndelete table inet lxlocut\n")


async def run_pair(browser, ns, link, cut, args):
    pair = await PacedPair(browser).start(args.frame_bytes)
    try:
        await pair._eval(f"lxPaced.start({args.fps})")
        await asyncio.sleep(args.lead)
        link.blackout()
        loopback_cut(ns.phone, True)
        await asyncio.sleep(cut)
        loopback_cut(ns.phone, False)
        link.restore()
        back = time.time()
        await asyncio.sleep(args.tail)
        written = await pair._eval("lxPaced.stop()")
        end = time.monotonic() + DRAIN_LIMIT
        while time.monotonic() < end:
            got = await pair._eval("lxPaced.arrivals")
            if len(got) >= written:
                break
            await asyncio.sleep(0.2)
        bad = await pair._eval("lxPaced.bad")
        return figures("Chromium pair", cut, written, [(s, at, True) for s, at in got], bad,
                       back, None, 0)
    finally:
        await pair.close()


def figures(name, cut, written, got, bad, back, heard, fallbacks):
    """A run's row from the frames that arrived, as (seq, arrival, whole)."""
    seqs = [s for s, _, ok in got if ok]
    after = [at for _, at, _ in got if at > back]
    first = min(after) if after else None
    return {
        "sender": name, "cut": cut, "written": written,
        "lost": written - len(set(seqs)),
        "disorder": sum(1 for a, b in zip(seqs, seqs[1:]) if b <= a)
        + sum(1 for _, _, ok in got if not ok) + bad,
        "fallbacks": fallbacks,
        "back_frame": first - back if first else None,
        "heard_frame": first - heard if first and heard else None,
        "back_heard": heard - back if heard else None,
    }


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def make_frame(seq, size):
    head = '{"seq":%d,"t":%.6f,"pad":"' % (seq, time.time())
    return head + "x" * (size - len(head) - 2) + '"}'


class Sniffer:
    """The phone's packets as they reach the sender's end of the link (sniffer above)."""

    def __init__(self, ns):
        self.ns = ns
        self.times = []

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(
            *self.ns.exec_prefix(self.ns.bridge), "/usr/bin/python3", "-u", "-c", SNIFFER,
            self.ns.bridge_dev, self.ns.phone_addr, self.ns.phone_addr6,
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        if (await self.proc.stdout.readline()).strip() != b"ready":
            raise RuntimeError("sniffer did not start")
        self.task = asyncio.ensure_future(self._read())
        return self

    async def _read(self):
        while line := await self.proc.stdout.readline():
            self.times.append(float(line))

    def first_after(self, t):
        return next((x for x in self.times if x > t), None)

    async def stop(self):
        self.proc.stdin.close()
        try:
            await asyncio.wait_for(self.proc.wait(), 5)
        except asyncio.TimeoutError:
            kill_pids([self.proc.pid])
        await self.task


async def run_one(name, cmd, taken_note, phone_bin, ns, link, cut, n, args):
    host = await Host.start(ns.exec_prefix(ns.bridge) + cmd)
    phone = BenchPhone(host, f"blackout-{name}-{n:03d}", phone_bin, detach=True,
                       max_message_size=262144, digest=True,
                       exec_prefix=ns.exec_prefix(ns.phone))
    phone.taken_note = taken_note
    sniffer = None
    try:
        await phone.connect()
        sniffer = await Sniffer(ns).start()
        mark, hmark = len(phone.io.events), len(host.events)
        total = int((args.lead + cut + args.tail) * args.fps)
        t0 = time.monotonic()

        def write(seq):
            host.send_line(FRAME_PREFIX + make_frame(seq, args.frame_bytes) + "}")

        feed = asyncio.ensure_future(send_paced(host, write, total, args.fps, t0, t0 + 120))
        await asyncio.sleep(args.lead)
        link.blackout()
        await asyncio.sleep(cut)
        link.restore()
        back = time.time()
        written = await feed

        def frames():
            out = []
            for e in phone.io.events[mark:]:
                if e.get("message") == "frames":
                    m = HEAD.match(base64.b64decode(e["head"]))
                    out.append((int(m.group(1)) if m else -1, e["at"],
                                m is not None and e["size"] == args.frame_bytes))
            return out
        end = time.monotonic() + DRAIN_LIMIT
        while len(frames()) < written and time.monotonic() < end:
            await asyncio.sleep(0.05)
        falls = sum(1 for e in host.events[hmark:] if e.get("ev") == "p2p_state"
                    and e.get("active") is False)
        return figures(name, cut, written, frames(), 0, back, sniffer.first_after(back), falls)
    finally:
        if sniffer:
            await sniffer.stop()
        await phone.close()
        await host.quit()


def fmt(x, scale=1000):
    return "-" if x is None else f"{x * scale:.0f}"


def span(vals, scale=1000):
    vals = [v for v in vals if v is not None]
    if not vals:
        return "-", None
    med = statistics.median(vals)
    lo, hi = min(vals), max(vals)
    return f"{med * scale:.0f} ({lo * scale:.0f}-{hi * scale:.0f})", med


async def main(args):
    senders = []
    for b in args.bridge or [f"bridge={ROOT / 'build' / 'loxen-rtc-bridge'}"]:
        name, path = b.split("=", 1) if "=" in b else (pathlib.Path(b).name, b)
        senders.append((name, [path], True))
    with tempfile.TemporaryDirectory(prefix="blackout-bench-") as tmp:
        phone_bin, _ = pion_driver.build(pathlib.Path(tmp) / "phone")
        sender_bin, _ = pion_driver.build(pathlib.Path(tmp) / "sender",
                                          ROOT / "bench" / "pion_sender")
        senders.append(("pion", [str(sender_bin)], False))
        if args.chromium:
            senders.append(("Chromium pair", None, None))
        ns = Namespaces().create()
        link = HostileLink([ns.bridge, ns.phone])
        browser = None
        rows = []
        try:
            if args.chromium:
                browser = Browser()
                await browser.start(ns, mdns_names=False)
            print(f"load average at start: {loadavg()}", flush=True)
            print(f"{args.frame_bytes}-byte frames at {args.fps}/s to a pion phone; cut after"
                  f" {args.lead} s, frames for {args.tail} s after the return; ms", flush=True)
            print("| cut s | sender | back → frame | heard → frame | back → heard | lost |"
                  " out of order | fallbacks |\n| --- | --- | --- | --- | --- | --- | --- |"
                  " --- |", flush=True)
            n = 0
            for cut in (float(x) for x in args.cuts.split(",")):
                for rep in range(args.repeats):
                    k = rep % len(senders)
                    for name, cmd, note in senders[k:] + senders[:k]:
                        n += 1
                        if cmd is None:
                            r = await run_pair(browser, ns, link, cut, args)
                        else:
                            r = await run_one(name, cmd, note, phone_bin, ns, link, cut, n,
                                              args)
                        rows.append(r)
                        print(f"| {cut:g} | {name} | {fmt(r['back_frame'])} |"
                              f" {fmt(r['heard_frame'])} | {fmt(r['back_heard'])} |"
                              f" {r['lost']} | {r['disorder']} | {r['fallbacks']} |",
                              flush=True)
            print(f"load average at end: {loadavg()}", flush=True)
        finally:
            if browser:
                await browser.close()
            link.close()
            ns.close()
    names = [s[0] for s in senders]
    refs = [r for r in ("pion", "Chromium pair") if r in names]
    print("\nmedian (range) per cut, ms; then the sender's median back → frame over each"
          " reference's")
    print("| cut s | sender | runs | back → frame | heard → frame | lost or out of order |"
          " fallbacks | " + " | ".join(f"÷ {r}" for r in refs) + " |\n"
          "| --- | --- | --- | --- | --- | --- | --- | " + " | ".join("---" for _ in refs) + " |")
    for cut in dict.fromkeys(r["cut"] for r in rows):
        cells, meds = {}, {}
        for name in names:
            rs = [r for r in rows if r["cut"] == cut and r["sender"] == name]
            bf, meds[name] = span([r["back_frame"] for r in rs])
            hf, _ = span([r["heard_frame"] for r in rs])
            cells[name] = (rs, bf, hf)
        for name in names:
            rs, bf, hf = cells[name]
            ratios = [f"{meds[name] / meds[r]:.2f}" if meds[name] is not None and meds.get(r)
                      else "-" for r in refs]
            print(f"| {cut:g} | {name} | {len(rs)} | {bf} | {hf} |"
                  f" {sum(r['lost'] + r['disorder'] for r in rs)} |"
                  f" {sum(r['fallbacks'] for r in rs)} | " + " | ".join(ratios) + " |")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--bridge", action="append", help="NAME=PATH of a bridge build (repeatable)")
    ap.add_argument("--cuts", default="2,3,4.5,6")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--fps", type=float, default=30)
    ap.add_argument("--frame-bytes", type=int, default=20000)
    ap.add_argument("--lead", type=float, default=2)
    ap.add_argument("--tail", type=float, default=4)
    ap.add_argument("--chromium", action="store_true",
                    help="also two Chromium peers in one page under the same cut")
    if os.geteuid() != 0:
        sys.exit("needs root (ip netns)")
    asyncio.run(asyncio.wait_for(main(ap.parse_args()), 3600))
