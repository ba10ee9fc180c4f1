#!/usr/bin/python3
"""How long a phone waits for the bridge, and what each connected phone costs it.

Drives the built bridge through its stdin and stdout with scripted aiortc phones on this
machine (no ICE servers) and prints, for 1 phone and for 8 phones offering at once:

  - offer → answer: from writing the offer line to reading its "rtc" answer event (the
    bridge's 300 ms settle plus its own work);
  - offer → p2p: from writing the offer line to reading its "p2p_state" true (answer,
    candidate trickle both ways, ICE, DTLS, SCTP and the "frames" channel);
  - the bridge's RSS (VmRSS) and thread count (/proc/<pid>/status) before the offers and
    once every phone is connected, as a delta per connected phone.

Every offer is built before the first is written, so the 8 offer lines go out together.
With --kind aiortc (the default) the phones run in this one Python process, so their own
work (aiortc's DTLS and SCTP in Python) is part of the offer → p2p figure and dominates it
with 8 phones. With --kind pion each phone is a pion phone process of its own
(tests/peers/pion_phone, built once per run), started and gathered before the offers, so
eight phones do their DTLS and SCTP side by side and what remains is closer to the
bridge's own figure. With --kind chromium (root) each phone is a page of one headless
Chromium in a network namespace of its own, the bridge in a second one joined by a veth
pair (tests/peers/netns.py); every page has made its offer and started gathering before
the first offer line is written. Host candidates carry plain addresses, not ".local"
names, so the figure has no name resolution in it.

    bench/bridge_connect_bench.py [--bridge build/loxen-rtc-bridge] [--reference OTHER]
                                  [--rounds 3] [--kind aiortc|pion|chromium]

With --reference, every round runs both binaries in turns (a change beside main's build,
or bench/pion_sender built by frames_bench.py's pion_driver: a sender on a general-purpose
stack, with no settle), so both meet the same load; the load average is printed at the
start and the end.
"""

import argparse
import asyncio
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))

from aiortc_phone import Bridge, Phone  # noqa: E402

PHASE_TIMEOUT = 60  # seconds for one round's phones to connect, at most


def proc_status(pid):
    """(VmRSS in KiB, Threads) of `pid`."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


class TimedPhone(Phone):
    """A phone whose offer is prepared first and written later, with the time of the
    write noted."""

    async def prepare(self):
        self._sdp, self._cands = await self.make_offer()

    def write_offer(self):
        self.offer_index = len(self.bridge.events)
        self._router = asyncio.get_running_loop().create_task(self._route())
        self.offer_time = time.monotonic()
        self.bridge.send({"cmd": "rtc", "kind": "offer", "sdp": self._sdp, "from": self.id})

    async def offer(self, batch=False, before=()):
        # The offer line is already written (write_offer); what remains of the phone's
        # part is its candidates, once the bridge has taken the offer in.
        await self.bridge.wait_log(f"收到 P2P 打洞请求（手机 {self.id[:8]}…", 30,
                                   self.offer_index)
        for c in self._cands:
            self.bridge.send({"cmd": "rtc", "kind": "candidate", "candidate": c,
                              "from": self.id})


def pion_phone_class():
    """The frames benchmark's pion phone, with the time of its offer line noted and the
    index of its "p2p_state" true kept (imported here, so that the aiortc kind needs no
    Go toolchain)."""
    sys.path.insert(0, str(ROOT / "bench"))
    from frames_bench import BenchPhone

    class TimedPionPhone(BenchPhone):
        async def prepare(self):
            # The phone process starts and gathers its offer before any offer is written.
            await self.start()

        def write_offer(self):
            pass  # written by connect(), all in the same turn of the loop

        async def connect(self, timeout):
            # Until offer() first waits, it runs without yielding: every phone's offer
            # line is written in the same turn of the loop, as with the aiortc kind.
            self.offer_time = time.monotonic()
            await self.offer()
            self.open_index = await self.bridge.wait(
                lambda e: e.get("ev") == "p2p_state" and e.get("phone") == self.id
                and e.get("active") is True, timeout, self.offer_index)
            for label in self.labels:
                await self.io.wait(lambda e, label=label: e.get("open") == label, timeout)

    return TimedPionPhone


def chromium_phone_class():
    """A page of the shared headless Chromium as a phone, its offer made (and its
    gathering started) before any offer line is written."""
    from chromium_phone import ChromiumPhone

    class TimedChromiumPhone(ChromiumPhone):
        async def prepare(self):
            await self.start()
            self.offer_sdp = await self.eval("lx.offer()")

        def write_offer(self):
            loop = asyncio.get_running_loop()
            self.offer_index = len(self.bridge.events)
            self._router = loop.create_task(self._route())
            self._trickler = loop.create_task(self._trickle())
            self.offer_time = time.monotonic()
            self.bridge.send({"cmd": "rtc", "kind": "offer", "sdp": self.offer_sdp,
                              "from": self.id})

        async def connect(self, timeout):
            # The page's candidates go out once the bridge has taken the offer in (its
            # log line says so; a reference sender that writes no log lines shows it by
            # its answer); ICE, DTLS and SCTP then run between the namespaces.
            taken = f"收到 P2P 打洞请求（手机 {self.id[:8]}…"
            await self.bridge.wait(
                lambda e: (e.get("ev") == "log" and taken in e.get("text", ""))
                or (e.get("ev") == "rtc" and e.get("peer") == self.id), timeout,
                self.offer_index)
            self._offer_taken.set()
            self.open_index = await self.bridge.wait(
                lambda e: e.get("ev") == "p2p_state" and e.get("phone") == self.id
                and e.get("active") is True, timeout, self.offer_index)
            await self.wait_open(timeout)

        async def close(self):
            self.stop()
            try:
                await self.eval("lx.pc.close(), true", timeout=5)
                await self.browser.call("Target.closeTarget",
                                        {"targetId": self.target}, timeout=5)
            except Exception:  # a page that is already gone needs no closing
                pass

        async def start(self):
            await super().start()
            info = await self.browser.call("Target.getTargetInfo", session=self.session)
            self.target = info["targetInfo"]["targetId"]

    return TimedChromiumPhone


async def run_round(bridge_path, count, tag, make_phone, prefix=()):
    """One fresh bridge, `count` phones offering at once. Returns per-phone
    (answer seconds, p2p seconds) and the per-phone RSS (KiB) and thread deltas."""
    bridge = await Bridge.start([*prefix, str(bridge_path)])
    phones = [make_phone(bridge, f"bench{tag}-phone-{i:04d}") for i in range(count)]
    if pathlib.Path(bridge_path).name == "pion_sender":
        # bench/pion_sender reads its lines in order and writes no note that it took an
        # offer in: a pion phone's candidates follow its offer at once.
        for p in phones:
            p.taken_note = False
    try:
        for p in phones:
            await p.prepare()
        # Let the bridge finish starting before the baseline is read.
        await asyncio.sleep(0.2)
        rss0, thr0 = proc_status(bridge.proc.pid)
        for p in phones:
            p.write_offer()
        await bridge.proc.stdin.drain()
        await asyncio.wait_for(asyncio.gather(*(p.connect(PHASE_TIMEOUT) for p in phones)),
                               PHASE_TIMEOUT)
        rss1, thr1 = proc_status(bridge.proc.pid)
        timings = []
        for p in phones:
            answer_i = next(i for i in range(p.offer_index, len(bridge.events))
                            if bridge.events[i].get("ev") == "rtc"
                            and bridge.events[i].get("kind") == "answer"
                            and bridge.events[i].get("peer") == p.id)
            timings.append((bridge.times[answer_i] - p.offer_time,
                            bridge.times[p.open_index] - p.offer_time))
        return timings, (rss1 - rss0) / count, (thr1 - thr0) / count, rss0, thr0
    finally:
        for p in phones:
            await p.close()
        await bridge.quit()


def ms(values):
    return f"{1000 * statistics.median(values):7.1f} {1000 * max(values):7.1f}"


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


async def main(bridges, rounds, kind):
    """`bridges`: (name, path) pairs; each round runs every one of them, in turns, so a
    change and its reference meet the same load."""
    if kind == "pion":
        import pion_driver
        tmp = tempfile.TemporaryDirectory(prefix="connect-bench-")
        binary, took = pion_driver.build(pathlib.Path(tmp.name) / "phone")
        phone_class = pion_phone_class()

        def make_phone(bridge, phone_id):
            return phone_class(bridge, phone_id, binary)
        print(f"pion phone built in {took:.1f} s; one pion process per phone, each"
              " gathered before the offers")
    elif kind == "chromium":
        return await main_chromium(bridges, rounds)
    else:
        tmp = None
        make_phone = TimedPhone
    try:
        await measure(bridges, rounds, kind, make_phone)
    finally:
        if tmp:
            tmp.cleanup()


async def main_chromium(bridges, rounds):
    from chromium_phone import Browser
    from netns import Namespaces
    ns = Namespaces().create()
    browser = None
    try:
        browser = await Browser.launch(ns, mdns_names=False)
        phone_class = chromium_phone_class()
        print(f"one headless Chromium in its own namespace (up in {browser.started_in:.1f} s),"
              " one page per phone; the bridge in a second namespace")
        await measure(bridges, rounds, "chromium",
                      lambda bridge, phone_id: phone_class(bridge, browser, phone_id),
                      prefix=ns.exec_prefix(ns.bridge))
    finally:
        if browser:
            await browser.close()
        ns.close()


async def measure(bridges, rounds, kind, make_phone, prefix=()):
    print(f"{kind} phones on this machine, no ICE servers; load average {load()}")
    for name, path in bridges:
        print(f"{name}: {path}")
    print(f"{'bridge':>9} {'phones':>6} {'rounds':>6} | offer→answer ms | offer→p2p ms    | p2p"
          f" | RSS KiB/phone | threads/phone")
    print(f"{'':>9} {'':>6} {'':>6} | {'median':>7} {'max':>7} | {'median':>7} {'max':>7} | >2s"
          f" | {'median':>13} | {'median':>13}")
    per_phone = {}
    base = {}
    for count in (1, 8):
        got = {name: ([], [], [], []) for name, _ in bridges}
        for r in range(rounds):
            # Alternate who goes first, so neither always meets the other's leftovers.
            order = bridges if r % 2 == 0 else list(reversed(bridges))
            for name, path in order:
                timings, drss, dthr, rss0, thr0 = await run_round(path, count, f"{count}{r}",
                                                                    make_phone, prefix)
                answer, p2p, rss, thr = got[name]
                answer += [a for a, _ in timings]
                p2p += [b for _, b in timings]
                rss.append(drss)
                thr.append(dthr)
                base.setdefault(name, (rss0, thr0))
        for name, _ in bridges:
            answer, p2p, rss, thr = got[name]
            slow = sum(1 for v in p2p if v > 2)
            print(f"{name:>9} {count:>6} {rounds:>6} | {ms(answer)} | {ms(p2p)} | {slow:3}"
                  f" | {statistics.median(rss):13.0f} | {statistics.median(thr):13.2f}",
                  flush=True)
            per_phone[name, count] = (statistics.median(rss), statistics.median(thr))
    for name, _ in bridges:
        # The first phone also pays for what the bridge sets up once (the SCTP stack's
        # threads, the watch ticker, the first TLS context): the phones after it cost this.
        rss1, thr1 = per_phone[name, 1]
        rss8, thr8 = per_phone[name, 8]
        print(f"{name}: each phone after the first: RSS {(8 * rss8 - rss1) / 7:.0f} KiB,"
              f" threads {(8 * thr8 - thr1) / 7:.2f}; idle bridge before the offers:"
              f" RSS {base[name][0]} KiB, {base[name][1]} threads")
    print("p2p >2s: phones whose offer→p2p took over 2 s (seen: ICE connected within"
          " 0.6 s, DTLS done 7 s later after a 1+2+4 s retransmission backoff; see"
          " bench/README.md)")
    print(f"load average at the end {load()}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--bridge", default=str(ROOT / "build" / "loxen-rtc-bridge"))
    ap.add_argument("--reference", help="a second bridge binary (say, main's build), "
                    "measured in the same rounds, in turns with --bridge")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--kind", choices=("aiortc", "pion", "chromium"), default="aiortc",
                    help="aiortc: every phone in this Python process; pion: one pion phone"
                    " process per phone; chromium: one page per phone in one headless"
                    " Chromium, in network namespaces (root)")
    args = ap.parse_args()
    bridges = [("bridge", pathlib.Path(args.bridge))]
    if args.reference:
        bridges.append(("reference", pathlib.Path(args.reference)))
    asyncio.run(main(bridges, args.rounds, args.kind))
