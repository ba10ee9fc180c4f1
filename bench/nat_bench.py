#!/usr/bin/python3
"""Set-up time behind home NATs: the bridge with a headless Chromium phone, beside a pair
of Chromium peers across the same topology, in the same run (root).

Each cell is a NAT lab (tests/peers/nat_lab.py): the PC's LAN and the phone's LAN behind
routers of the cell's two behaviours, a STUN server in the lab's "internet" (the bridge's
"localhost" is redirected to it inside the PC's namespace; the browsers are given it).
Both routers are proved by the lab's probe before the cell is timed. One browser runs on
the PC's LAN (the pair's PC side) and one on the phone's LAN (the bridge's phone and the
pair's phone, one page each); host candidates carry plain addresses. In every run the
bridge's phone and the pair connect at the same moment:

  - bridge: from writing the phone's offer line to all three channels open on the phone,
    minus the bridge's 300 ms settle;
  - pair: from handing the phone page's offer to the PC page to all three channels open
    on the phone page.

With --reference (main's binary), every run times both binaries in turns beside a fresh
pair each, so all meet the same load. With --pion, each run also connects a pion phone
(tests/peers/pion_phone, the lab's STUN server) to each binary and to a Chromium PC page,
and counts the runs whose three channels open within --pion-timeout seconds. Load average at the start
and the end. Every loop is bounded and every process and namespace is ended.

A cell is "PC's behaviour:phone's behaviour" (with --dual-stack, the phone's IPv6 leading
nowhere), or one of SPECIAL's names: "one-lan" (both on one LAN behind a port-restricted
router), "hairpin" and "no-hairpin" (both LANs behind one port-restricted router, joined
only through its public address, or not at all), "ipv6-only" (IPv6 alone, a stateful
firewall per side, the browsers given the STUN server's IPv6 address) and "dual-stack"
(port-restricted IPv4 and firewalled IPv6 on both sides, both working).

    bench/nat_bench.py [--bridge build/loxen-rtc-bridge] [--reference OTHER] [--runs 3]
                       [--cells port-restricted:port-restricted,hairpin,...] [--dual-stack]
                       [--pion] [--pion-timeout 10]
"""
import argparse
import asyncio
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))

import pion_driver  # noqa: E402
from aiortc_phone import Bridge  # noqa: E402
from chromium_phone import LABELS, Browser, ChromiumPhone  # noqa: E402
from nat_lab import BEHAVIOURS, NatLab  # noqa: E402

# The special cells, by name in --cells: (PC's router, phone's router, NatLab keywords).
SPECIAL = {
    "one-lan": ("port-restricted", "port-restricted", {"topology": "one-lan"}),
    "hairpin": ("port-restricted", "port-restricted", {"topology": "hairpin"}),
    "no-hairpin": ("port-restricted", "port-restricted", {"topology": "no-hairpin"}),
    "ipv6-only": ("none", "none", {"ipv6": "only"}),
    "dual-stack": ("port-restricted", "port-restricted", {"ipv6": "firewall"}),
}
SETTLE = 0.3
RUN_TIMEOUT = 15  # seconds for one connection, at most

# The PC page of a pair: it answers the offer it is handed and reports its candidates.
ANSWERER = r"""
(() => {
  const push = (o) => window.__lxEvent(JSON.stringify(o));
  const pc = new RTCPeerConnection({iceServers: ICE_SERVERS});
  pc.onicecandidate = (e) => push({t: "candidate",
                                   candidate: e.candidate ? e.candidate.candidate : null});
  pc.ondatachannel = (e) => push({t: "channel", label: e.channel.label});
  window.lx = {
    pc,
    accept: async (sdp) => {
      await pc.setRemoteDescription({type: "offer", sdp});
      await pc.setLocalDescription(await pc.createAnswer());
      return pc.localDescription.sdp;
    },
    candidate: (c) => pc.addIceCandidate({candidate: c, sdpMid: "0", sdpMLineIndex: 0}),
  };
  return true;
})()
"""


class Signal:
    """Stands in for the host between two pages: what ChromiumPhone writes as host
    commands goes to the PC page, and the PC page's answer and candidates come back as
    the events ChromiumPhone waits for."""

    def __init__(self):
        self.events = []
        self.page = None       # the PC page
        self.offered_at = None
        self.ended = False
        self._changed = asyncio.Event()

    def push(self, ev):
        self.events.append(ev)
        self._changed.set()

    def send(self, cmd):
        asyncio.get_running_loop().create_task(self._handle(cmd))

    async def _handle(self, cmd):
        if cmd["kind"] == "offer":
            self.offered_at = time.monotonic()
            sdp = await self.page.eval(f"lx.accept({json.dumps(cmd['sdp'])})")
            # ChromiumPhone trickles once it sees this line: the PC page now takes them.
            self.push({"ev": "log", "text": f"收到 P2P 打洞请求（手机 {cmd['from'][:8]}…"})
            self.push({"ev": "rtc", "kind": "answer", "sdp": sdp, "peer": cmd["from"]})
        elif cmd["kind"] == "candidate":
            await self.page.eval(f"lx.candidate({json.dumps(cmd['candidate'])})")

    # The host's own waits, over this one's events.
    wait = Bridge.wait
    wait_log = Bridge.wait_log


class PcPage(ChromiumPhone):
    """The pair's PC side: a page that answers; its candidates go to `signal`."""

    def __init__(self, browser, signal, stun, peer="pair-phone"):
        super().__init__(None, browser, "pc-page", stun=stun)
        self.signal = signal
        self.peer = peer

    async def start(self):
        servers = [{"urls": [self.stun]}] if self.stun else []
        await super().start(ANSWERER.replace("ICE_SERVERS", json.dumps(servers)))
        self._router = asyncio.get_running_loop().create_task(self._forward())

    async def _forward(self):
        sent = 0
        while True:
            i = await self.wait_page(lambda e: e["t"] == "candidate", 3600, sent)
            sent = i + 1
            c = self.page_events[i][1]["candidate"]
            if c:
                self.signal.push({"ev": "rtc", "kind": "candidate", "candidate": c,
                                  "peer": self.peer})


def opened_at(phone):
    """When the last of the three channels opened on the phone page."""
    times = []
    for label in LABELS:
        times.append(next(t for t, e in phone.page_events
                          if e["t"] == "open" and e["label"] == label))
    return max(times)


async def time_bridge(bridge, browser, phone_id, stun):
    phone = ChromiumPhone(bridge, browser, phone_id, stun=stun)
    await phone.start()
    sent = {}
    real_send = bridge.send

    def send(obj):
        if obj.get("kind") == "offer" and "at" not in sent:
            sent["at"] = time.monotonic()
        real_send(obj)

    bridge.send = send
    try:
        await phone.offer()
        await phone.wait_open(RUN_TIMEOUT)
        return (opened_at(phone) - sent["at"] - SETTLE) * 1000
    except TimeoutError:
        return None
    finally:
        bridge.send = real_send
        phone.stop()


async def time_pair(pc_browser, phone_browser, stun):
    signal = Signal()
    pc = PcPage(pc_browser, signal, stun)
    await pc.start()
    signal.page = pc
    phone = ChromiumPhone(signal, phone_browser, "pair-phone", stun=stun)
    await phone.start()
    try:
        await phone.offer()
        await phone.wait_open(RUN_TIMEOUT)
        return (opened_at(phone) - signal.offered_at) * 1000
    except TimeoutError:
        return None
    finally:
        phone.stop()
        pc.stop()


async def pion_connects(host, lab, pion_bin, phone_id, timeout):
    """Whether a pion phone on the phone's LAN, offering through `host` (the bridge, or
    a Signal to the Chromium PC page), gets all three channels open within `timeout`."""
    phone = pion_driver.PionPhone(host, phone_id, pion_bin, stun=lab.stun_url,
                                  exec_prefix=lab.exec_prefix(lab.phone), give_up=timeout)
    try:
        await phone.offer()
        for label in LABELS:
            await phone.io.wait(lambda e, label=label: e.get("open") == label, timeout)
        return True
    except TimeoutError:
        return False
    finally:
        await phone.close()


async def pion_to_chromium(pc_browser, lab, pion_bin, phone_id, timeout):
    signal = Signal()
    pc = PcPage(pc_browser, signal, lab.stun_url, peer=phone_id)
    await pc.start()
    signal.page = pc
    try:
        return await pion_connects(signal, lab, pion_bin, phone_id, timeout)
    finally:
        pc.stop()


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


async def run_cell(pc_nat, phone_nat, kw, binaries, runs, pion_bin, pion_timeout):
    lab = NatLab(pc_nat, phone_nat, **kw).create()
    browsers = []
    rows = {name: [] for name in binaries}
    rows["pair"] = []
    pion = {name: 0 for name in binaries}
    pion["Chromium PC"] = 0
    try:
        lab.prove()
        stun = lab.start_stun()
        pc_browser = await Browser.launch(lab.host_view("pc"), mdns_names=False)
        browsers.append(pc_browser)
        phone_browser = await Browser.launch(lab.host_view("phone"), mdns_names=False)
        browsers.append(phone_browser)
        for run in range(runs):
            for name, binary in binaries.items():
                bridge = await Bridge.start(lab.exec_prefix(lab.pc) + [str(binary)])
                try:
                    b, p = await asyncio.gather(
                        time_bridge(bridge, phone_browser, f"nat-{name[:3]}-{run:02d}", stun),
                        time_pair(pc_browser, phone_browser, stun))
                    rows[name].append(b)
                    rows["pair"].append(p)
                    if pion_bin:
                        ok = await pion_connects(bridge, lab, pion_bin,
                                                 f"pion-{name[:3]}-{run:02d}", pion_timeout)
                        pion[name] += ok
                finally:
                    await bridge.quit()
            if pion_bin:
                pion["Chromium PC"] += await pion_to_chromium(
                    pc_browser, lab, pion_bin, f"pion-pc-{run:02d}", pion_timeout)
    finally:
        for b in browsers:
            await b.close()
        lab.close()
    return rows, pion


def fmt(xs):
    ok = [x for x in xs if x is not None]
    s = ", ".join("-" if x is None else f"{x:.0f}" for x in xs)
    return f"{statistics.median(ok):.0f} ({s})" if ok else f"- ({s})"


async def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bridge", default=str(ROOT / "build" / "loxen-rtc-bridge"))
    ap.add_argument("--reference")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cells", default="port-restricted:port-restricted")
    ap.add_argument("--dual-stack", action="store_true")
    ap.add_argument("--pion", action="store_true")
    ap.add_argument("--pion-timeout", type=float, default=10)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("needs root (network namespaces)", file=sys.stderr)
        return 2
    binaries = {"after": pathlib.Path(args.bridge)}
    if args.reference:
        binaries = {"before": pathlib.Path(args.reference), **binaries}
    pion_bin = None
    if args.pion:
        out = tempfile.mkdtemp(prefix="lx-nat-bench-")
        pion_bin, _ = pion_driver.build(out)
    cells = []
    for c in args.cells.split(","):
        if c in SPECIAL:
            cells.append((c, *SPECIAL[c]))
        else:
            pc_nat, phone_nat = c.split(":")
            assert pc_nat in BEHAVIOURS and phone_nat in BEHAVIOURS, c
            name = f"{pc_nat} \\ {phone_nat}{' (dual stack)' if args.dual_stack else ''}"
            cells.append((name, pc_nat, phone_nat, {"dual_stack": args.dual_stack}))
    print(f"load average at start: {load()}", flush=True)
    header = "| PC \\ phone | " + " | ".join(
        [f"bridge {n} ms" for n in binaries] + ["Chromium pair ms"] +
        [f"{n} − pair" for n in binaries]) + " |"
    if args.pion:
        header += " pion phone connected |"
    lines = [header, "|" + " --- |" * (header.count("|") - 1)]
    for name, pc_nat, phone_nat, kw in cells:
        rows, pion = await run_cell(pc_nat, phone_nat, kw, binaries, args.runs,
                                    pion_bin, args.pion_timeout)
        pair_med = statistics.median([x for x in rows["pair"] if x is not None] or [0])
        cols = [fmt(rows[n]) for n in binaries] + [fmt(rows["pair"])]
        for n in binaries:
            ok = [x for x in rows[n] if x is not None]
            cols.append(f"{statistics.median(ok) - pair_med:+.0f}" if ok else "-")
        line = f"| {name} | " + " | ".join(cols) + " |"
        if args.pion:
            line += " " + ", ".join(f"{n} {k}/{args.runs}" for n, k in pion.items()) + " |"
        print(line, flush=True)
        lines.append(line)
    print(f"load average at end: {load()}")
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
