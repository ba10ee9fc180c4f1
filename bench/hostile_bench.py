#!/usr/bin/python3
"""Frames to a headless Chromium phone over a bad link, beside two Chromium peers under
the same conditions (as root; not part of scripts/test).

Two namespaces joined by a veth pair (tests/peers/netns.Namespaces): the bridge (one
process per --bridge given) in one, the browser in the other. Every bridge gets a page of
its own in the browser as its phone; a further page holds the reference pair, two
RTCPeerConnections sending the same frames to each other (tests/peers/chromium_frames).
All connect on a clean link; then, for each condition, random UDP loss and a fixed delay
each way are set on both namespaces' input hooks (tests/peers/hostile.HostileLink:
nftables numgen, NFQUEUE), and the pair and each bridge in turn send 200,000-byte frames
with up to 4 unacknowledged, for --frames frames or --seconds seconds. Under a delay
every sender starts on a new association made under that condition (a new pair, and each
phone offers again): the round trip jumping from about a millisecond to 2 x delay fires
the retransmission timers of associations made on the clean link, and on a 100 ms round
trip the congestion window that leaves (or an earlier condition's loss leaves) takes
minutes, not the run's seconds, to grow back, so the rows measured that instead. Rows give MB/s
(10^6 bytes over the time from the first write to the last acknowledgement), frame
latency (write to acknowledgement, median and 95th percentile), frames acknowledged,
frames lost or out of order, fallbacks ("p2p_state" false) of each bridge, and from
usrsctp's counters in the bridge (bench/sctp_tune.c, preloaded into every bridge) its
T3 expiries, DATA chunks sent again and in all, and SACKs received during the run.

    bench/hostile_bench.py [--bridge NAME=PATH ...] [--tune NAME=SETTINGS ...]
                           [--loss 0,2,5,10] [--delay 0,50] [--frames 150] [--seconds 10]
                           [--repeats 1] [--blackouts 3,15]

--tune adds a bridge that runs the first --bridge (build/loxen-rtc-bridge by default)
with bench/sctp_tune.c preloaded, SETTINGS being its LX_SCTP_TUNE (usrsctp settings
such as "sctp_rto_min_default=100,sctp_default_cc_module=2"): each setting's effect
is measured beside the others in one run.

--blackouts: after the table, each blackout cuts the link of each bridge's phone in turn
for that many seconds while frames flow, then restores it, and reports fallbacks, when
the fallback came after the cut, how long after the link's return the first frame reached
the phone and the first was acknowledged, frames lost, and, after a fallback, whether the phone's next offer brings
the link back.
"""
import argparse
import asyncio
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))

from aiortc_phone import Bridge  # noqa: E402
from chromium_frames import (ReferencePair, feed_bridge, install_frame_sink,  # noqa: E402
                             sink_state)
from chromium_phone import Browser, ChromiumPhone  # noqa: E402
from hostile import HostileLink, build_delay_tool  # noqa: E402
from netns import Namespaces  # noqa: E402


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def fallbacks(bridge, phone_id, start=0):
    return [i for i, e in enumerate(bridge.events) if i >= start and e.get("ev") == "p2p_state"
            and e.get("phone") == phone_id and e.get("active") is False]


def row(cond, name, r, falls, counts=None):
    lost = len(r["missing"]) + len(r["bad"])
    c = counts or {}
    print(f"| {cond} | {name} | {r['mb_s']:.2f} | {r['lat_med'] * 1000:.0f} | "
          f"{r['lat_p95'] * 1000:.0f} | {r['frames']} | {lost} | {falls} | "
          f"{c.get('t3', '-')} | {c.get('rtx', '-')} | {c.get('data', '-')} | "
          f"{c.get('sacks', '-')} |", flush=True)


def read_counters(path):
    """usrsctp's counters as the preloaded bench/sctp_tune.c last wrote them."""
    try:
        with open(path) as f:
            return {k: int(v) for k, v in (x.split("=") for x in f.read().split())}
    except (OSError, ValueError):
        return {}


def counters_between(before, after):
    return {k: after[k] - before.get(k, 0) for k in after}


async def blackout(link, bridge, phone, seconds, seq):
    """Frames flow (window 4) while the link is cut for `seconds`, then restored."""
    start = len(bridge.events)
    # After a fallback the bridge sends that phone nothing more: no long wait then.
    feed = asyncio.ensure_future(feed_bridge(bridge, phone, seq, 10**6, seconds + 6,
                                             drain_timeout=40 if seconds < 10 else 5))
    await asyncio.sleep(2)
    await phone.eval("lx.sink.log = [], true")
    cut = link.blackout()
    await asyncio.sleep(seconds)
    back = link.restore()
    back_wall = time.time()
    r = await feed
    arrivals = [t for t in await phone.eval("lx.sink.log") if t > back_wall]
    await phone.eval("lx.sink.log = null, true")
    falls = fallbacks(bridge, phone.id, start)
    after = [t for t in r["acked_at"].values() if t > back]
    out = {"seconds": seconds, "fallbacks": len(falls), "frames": r["frames"],
           "missing": len(r["missing"]), "bad": len(r["bad"]), "next_seq": r["next_seq"],
           # From the link's return to the first frame the phone took after it, and to the
           # first acknowledgement after it: the phone's acknowledgements travel on its own
           # SCTP association, whose retransmission timer the cut backed off too.
           "reached_after_s": round(min(arrivals) - back_wall, 2) if arrivals else None,
           "resumed_after_s": round(min(after) - back, 2) if after else None}
    if falls:
        out["fallback_after_cut_s"] = round(bridge.times[falls[0]] - cut, 2)
        # The phone's next offer (a new connection, in a new page as a browser would make
        # it) brings the link back.
        t = time.monotonic()
        phone.stop()
        phone = ChromiumPhone(bridge, phone.browser, phone.id)
        await phone.start()
        await phone.connect(timeout=30)
        out["reconnect_s"] = round(time.monotonic() - t, 2)
        await install_frame_sink(phone)
        r2 = await feed_bridge(bridge, phone, r["next_seq"], 20, 10)
        out["after_reoffer_frames"] = r2["frames"]
        out["after_reoffer_lost"] = len(r2["missing"]) + len(r2["bad"])
        out["next_seq"] = r2["next_seq"]
    return out, phone


async def fresh_pair(pair, browser):
    """A new reference pair in a page of its own; the old one's peers are closed."""
    try:
        await pair._eval("lxPair.a.close(), lxPair.b.close(), true")
    except Exception:  # noqa: BLE001 - a page already gone has nothing left to close
        pass
    new = await ReferencePair(browser).start(timeout=60)
    new.next_seq = pair.next_seq
    return new


async def offer_again(bridge, phone, browser):
    """The phone offers again from a new page: a new association on the current link."""
    phone.stop()  # its page stays, idle: the bridge replaces the link on the new offer
    phone = ChromiumPhone(bridge, browser, phone.id)
    await phone.start()
    await phone.connect(timeout=60)
    await install_frame_sink(phone)
    return phone


def build_tune_shim(out_dir):
    out = os.path.join(out_dir, "sctp_tune.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", out,
                    str(ROOT / "bench" / "sctp_tune.c"), "-ldl"], check=True, timeout=120)
    return out


async def main(args):
    print(f"load average at start: {loadavg()}", flush=True)
    variants = [b.split("=", 1) if "=" in b else (pathlib.Path(b).name, b) for b in args.bridge]
    # Every bridge runs with bench/sctp_tune.c preloaded, which writes usrsctp's counters
    # (T3 expiries, retransmissions, SACKs) for the rows; without LX_SCTP_TUNE it changes
    # nothing else.
    shim = build_tune_shim(tempfile.mkdtemp(prefix="lx-tune-"))
    variants = [(name, [path]) for name, path in variants]
    if args.tune:
        for t in args.tune:
            name, spec = t.split("=", 1)
            variants.append((name, [f"LX_SCTP_TUNE={spec}", variants[0][1][-1]]))
    losses = [int(x) for x in args.loss.split(",")] if args.loss else []
    delays = [int(x) for x in args.delay.split(",")] if args.loss else []
    ns = Namespaces().create()
    link = HostileLink([ns.bridge, ns.phone], build_delay_tool())
    browser = None
    bridges = []
    logs = tempfile.mkdtemp(prefix="lx-hostile-")
    try:
        browser = Browser()
        await browser.start(ns, mdns_names=False)
        pair = await ReferencePair(browser).start()
        print("reference pair:", await pair.selected_pair(), flush=True)
        for i, (name, cmd) in enumerate(variants):
            err = open(os.path.join(logs, f"{name}.stderr"), "wb")
            stats = os.path.join(logs, f"{name}.counters")
            cmd = ["env", f"LD_PRELOAD={shim}", f"LX_SCTP_STATS={stats}"] + cmd
            bridge = await Bridge.start(ns.exec_prefix(ns.bridge) + cmd, stderr=err)
            phone = ChromiumPhone(bridge, browser, f"hostile-phone-{i:02d}")
            await phone.start()
            await phone.connect()
            await install_frame_sink(phone)
            bridges.append({"name": name, "bridge": bridge, "phone": phone, "seq": 0,
                            "stats": stats})
        print("\n| loss, delay each way | sender | MB/s | latency median ms | p95 ms | frames |"
              " lost | fallbacks | T3 expiries | chunks sent again | DATA chunks | SACKs |\n"
              "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |",
              flush=True)
        for delay in delays:
            for loss in losses:
                link.set(loss, delay)
                cond = f"{loss}%, {delay} ms"
                if delay:
                    pair = await fresh_pair(pair, browser)
                    for b in bridges:
                        b["phone"] = await offer_again(b["bridge"], b["phone"], browser)
                for rep in range(args.repeats):
                    r = await pair.run(args.frames, args.seconds, drain_timeout=60)
                    row(cond, "Chromium pair", r, "-")
                    order = bridges[rep % len(bridges):] + bridges[:rep % len(bridges)]
                    for b in order:
                        start = len(b["bridge"].events)
                        before = read_counters(b["stats"])
                        r = await feed_bridge(b["bridge"], b["phone"], b["seq"], args.frames,
                                              args.seconds, drain_timeout=60)
                        # The file is rewritten every 100 ms: let the run's end reach it.
                        await asyncio.sleep(0.3)
                        counts = counters_between(before, read_counters(b["stats"]))
                        b["seq"] = r["next_seq"]
                        row(cond, b["name"], r, len(fallbacks(b["bridge"], b["phone"].id,
                                                              start)), counts)
                link.set(0, 0)
        for b in bridges:
            print(f"{b['name']}: fallbacks over the whole run: "
                  f"{len(fallbacks(b['bridge'], b['phone'].id))}; page: "
                  f"{await sink_state(b['phone'])}", flush=True)
        if args.blackouts:
            only = HostileLink([ns.bridge, ns.phone])
            for s in (float(x) for x in args.blackouts.split(",")):
                for b in bridges:
                    # A cut reaches every bridge's phone: one that fell back during another
                    # bridge's turn offers again first.
                    states = [e for e in b["bridge"].events if e.get("ev") == "p2p_state"
                              and e.get("phone") == b["phone"].id]
                    if states and states[-1]["active"] is False:
                        b["phone"].stop()
                        b["phone"] = ChromiumPhone(b["bridge"], browser, b["phone"].id)
                        await b["phone"].start()
                        await b["phone"].connect(timeout=30)
                        await install_frame_sink(b["phone"])
                    out, b["phone"] = await blackout(only, b["bridge"], b["phone"], s, b["seq"])
                    b["seq"] = out.pop("next_seq")
                    print(f"blackout {b['name']}: {out}", flush=True)
        print(f"load average at end: {loadavg()}", flush=True)
    finally:
        link.close()
        for b in bridges:
            b["phone"].stop()
        if browser:
            await browser.close()
        for b in bridges:
            await b["bridge"].quit()
        ns.close()
        print(f"bridges' stderr: {logs}", flush=True)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--bridge", action="append",
                    help="NAME=PATH of a bridge build (repeatable)")
    ap.add_argument("--tune", action="append",
                    help="NAME=SETTINGS: the first bridge with these usrsctp settings")
    ap.add_argument("--loss", default="0,2,5,10")
    ap.add_argument("--delay", default="0,50")
    ap.add_argument("--frames", type=int, default=150)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--blackouts", default="")
    a = ap.parse_args()
    if not a.bridge:
        a.bridge = [f"bridge={ROOT / 'build' / 'loxen-rtc-bridge'}"]
    if os.geteuid() != 0:
        sys.exit("needs root (ip netns)")
    asyncio.run(asyncio.wait_for(main(a), 3600))
