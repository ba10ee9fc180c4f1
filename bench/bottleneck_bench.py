#!/usr/bin/python3
"""Live frames through a link slower than the frames: what a watching phone sees.

A headless Chromium phone and the sender sit at the two ends of a bottleneck
(tests/peers/bottleneck.py between two taps in network namespaces of this run: a rate, a
tail-drop FIFO of a queue time of that rate, 10 ms each way). Frames of 100,000 bytes at
30 a second (24 Mbit/s), each stamped with the wall-clock time it was written; the phone
opens "frames" with the channel type under test and notes each frame's age on arrival
(its clock minus the stamp; one machine, one clock) and whether it is whole. Senders, in
turns within each rate and queue, so that the machine's noise hits all of them:

  bridge     the bridge under test (--bridge), the host writing frame lines at 30/s;
  before     a second bridge binary (--before, say main's build), the same way;
  chromium   a headless Chromium page on the PC's side of the link that answers the
             phone's offer itself and calls send() on "frames" for every frame, stamped
             the same way, on the same schedule; a refused send (its queue is full) is
             counted.

Channel types: reliable (the default), lifetime (maxPacketLifeTime, --lifetime ms) and
rexmit (maxRetransmits, --max-retransmits). Figures per run: frame age p50 / p99 of the
frames that arrived whole (s), the share of written frames that arrived whole, sends
refused (the bridge's warning lines, the page's exceptions) and when the first came, and
the control path: every 250 ms a ping goes to the phone on "ctl" and comes back (from the
host as "peer_error", back as "input"; from the page on its own "ctl"), p50 / p99 (s).
After the last frame each run waits for the last frame written to arrive, at most
--drain seconds; frames still on the way then count as not arrived.

    /usr/bin/python3 bench/bottleneck_bench.py [--bridge build/loxen-rtc-bridge]
        [--before /work/main/build/loxen-rtc-bridge] [--rates 10,25] [--queues 100,1000]
        [--types reliable,lifetime,rexmit] [--senders bridge,before,chromium]
        [--seconds 8] [--drain 20] [--json FILE]

Needs root and the chromium package. Bounded: every run has its own namespaces, browser
and sender, all ended and deleted when it ends.
"""
import argparse
import asyncio
import json
import os
import pathlib
import shutil
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
from aiortc_phone import Bridge  # noqa: E402
from chromium_phone import CHROMIUM, Browser, ChromiumPhone, close_session  # noqa: E402
from live_frames import (age_figures, age_sink, install_age_sink, pace_frames,  # noqa: E402
                         percentile)
from netns import BottleneckNamespaces  # noqa: E402

FRAME_BYTES = 100_000
FPS = 30
PING_EVERY = 0.25
PHONE = "bottleneck-phone-01"

# The phone sends back every message it gets on "ctl", as an app answering a ping.
CTL_ECHO = "(() => { const c = lx.channels.ctl; c.onmessage = (e) => c.send(e.data); " \
           "return true; })()"

# The PC's side when Chromium is the sender: answers the phone's offer, and once "frames"
# and "ctl" are open, sends frames on a fixed schedule and pings on "ctl".
SENDER_SCRIPT = r"""
(() => {
  const push = (o) => window.__lxEvent(JSON.stringify(o));
  const pc = new RTCPeerConnection({iceServers: []});
  const s = {pc, ch: {}, sent: 0, refused: 0, firstRefusal: null, rtt: [], pings: 0};
  window.snd = s;
  pc.ondatachannel = (e) => {
    const c = e.channel;
    s.ch[c.label] = c;
    c.onopen = () => push({t: "open", label: c.label});
    if (c.readyState === "open") push({t: "open", label: c.label});
    if (c.label === "ctl") c.onmessage = (m) => {
      const now = performance.timeOrigin + performance.now();
      const p = JSON.parse(m.data);
      if (p.ping !== undefined) s.rtt.push((now - p.t) / 1000);
    };
  };
  pc.onicecandidate = (e) => push({t: "candidate",
                                   candidate: e.candidate ? e.candidate.candidate : null});
  s.answer = async (sdp) => {
    await pc.setRemoteDescription({type: "offer", sdp});
    await pc.setLocalDescription(await pc.createAnswer());
    return pc.localDescription.sdp;
  };
  s.candidate = (c) => pc.addIceCandidate({candidate: c, sdpMid: "0", sdpMLineIndex: 0});
  const pad = "x".repeat(SIZE);
  s.run = (frames, fps) => new Promise((resolve) => {
    const start = performance.now(), t0 = performance.timeOrigin;
    let i = 0;
    const ping = setInterval(() => {
      try { s.ch.ctl.send(JSON.stringify({ping: s.pings++, t: t0 + performance.now()})); }
      catch (e) {}
    }, PING_MS);
    const tick = () => {
      const now = t0 + performance.now();
      const head = `{"seq":${i},"t":${now.toFixed(3)},"pad":"`;
      const frame = head + pad.slice(0, SIZE - head.length - 2) + '"}';
      try { s.ch.frames.send(frame); s.sent++; }
      catch (e) {
        s.refused++;
        if (s.firstRefusal === null) s.firstRefusal = (performance.now() - start) / 1000;
      }
      i++;
      if (i >= frames) { clearInterval(ping); resolve(true); return; }
      setTimeout(tick, Math.max(0, start + i * 1000 / fps - performance.now()));
    };
    tick();
  });
  return true;
})()
"""


class SenderPage:
    """The Chromium sender's page and the events it pushes."""

    def __init__(self, browser):
        self.browser = browser
        self.session = None
        self.events = []

    async def start(self):
        self.session = await self.browser.open_page(self._on_cdp)
        await self.eval(SENDER_SCRIPT.replace("SIZE", str(FRAME_BYTES))
                        .replace("PING_MS", str(int(PING_EVERY * 1000))))

    def _on_cdp(self, method, params, session):
        if session == self.session and method == "Runtime.bindingCalled":
            self.events.append(json.loads(params["payload"]))

    async def eval(self, expr, timeout=30):
        return await self.browser.evaluate(self.session, expr, timeout)


class PcSide:
    """What Browser.start needs to run a browser in the PC's namespace."""

    def __init__(self, ns):
        self.ns = ns
        self.phone = ns.bridge

    def exec_prefix(self, name):
        return self.ns.exec_prefix(name)


async def connect_pages(phone, sender):
    """Offer from the phone's page, answer from the sender's, candidates both ways."""
    offer = await phone.eval("lx.offer()")
    answer = await sender.eval(f"snd.answer({json.dumps(offer)})")
    await phone.eval(f"lx.answer({json.dumps(answer)})")
    relayed_phone = relayed_sender = 0
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for c in phone.candidates[relayed_phone:]:
            await sender.eval(f"snd.candidate({json.dumps(c)})")
        relayed_phone = len(phone.candidates)
        cands = [e["candidate"] for e in sender.events if e["t"] == "candidate" and e["candidate"]]
        for c in cands[relayed_sender:]:
            await phone.eval(f"lx.candidate({json.dumps(c)})")
        relayed_sender = len(cands)
        opened = {e["label"] for t, e in phone.page_events if e["t"] == "open"}
        if {"frames", "ctl"} <= opened and \
                {"frames", "ctl"} <= {e["label"] for e in sender.events if e["t"] == "open"}:
            return
        await asyncio.sleep(0.05)
    raise TimeoutError("pages did not connect")


async def wait_drained(phone, frames, drain):
    """Until the last frame written has arrived, or nothing came for 2 s after the
    lifetime could have passed, at most `drain` seconds."""
    deadline = time.monotonic() + drain
    last_count, last_change = -1, time.monotonic()
    while time.monotonic() < deadline:
        sink = await age_sink(phone)
        if sink["seq"] and sink["seq"][-1] >= frames - 1:
            return sink
        if len(sink["seq"]) != last_count:
            last_count, last_change = len(sink["seq"]), time.monotonic()
        elif time.monotonic() - last_change > 3.0:
            return sink
        await asyncio.sleep(0.2)
    return await age_sink(phone)


def channel_options(kind, args):
    if kind == "lifetime":
        return {"frames": {"maxPacketLifeTime": args.lifetime}}
    if kind == "rexmit":
        return {"frames": {"maxRetransmits": args.max_retransmits}}
    return {}


async def run_bridge(binary, ns, kind, args):
    bridge = browser = phone = None
    try:
        bridge = await Bridge.start(ns.exec_prefix(ns.bridge) + [binary],
                                    stderr=open(os.devnull, "wb"))
        browser = Browser()
        await browser.start(ns, mdns_names=False)
        phone = ChromiumPhone(bridge, browser, PHONE, channel_options=channel_options(kind, args))
        await phone.start()
        await phone.connect()
        await install_age_sink(phone, FRAME_BYTES)
        await phone.eval(CTL_ECHO)
        frames = int(args.seconds * FPS)
        pings, rtts = {}, []
        started = time.monotonic()

        async def pinger():
            k = 0
            while True:
                pings[k] = time.monotonic()
                bridge.send({"cmd": "peer_error", "data": {"ping": k}})
                k += 1
                await asyncio.sleep(PING_EVERY)

        ping_task = asyncio.get_running_loop().create_task(pinger())
        try:
            written = await pace_frames(bridge, frames, FPS, FRAME_BYTES)
        finally:
            ping_task.cancel()
        sink = await wait_drained(phone, frames, args.drain)
        for e, t in zip(bridge.events, bridge.times):
            if e.get("ev") == "input" and isinstance(e.get("data"), dict) and \
                    e["data"].get("ping") in pings:
                rtts.append(t - pings[e["data"]["ping"]])
        refusals = [t - started for e, t in zip(bridge.events, bridge.times)
                    if e.get("ev") == "log" and "帧发送失败" in e.get("text", "")]
        fig = age_figures(sink, written)
        fig.update(refused=len(refusals), first_refusal=refusals[0] if refusals else None,
                   ctl_p50=percentile(rtts, 0.5), ctl_p99=percentile(rtts, 0.99),
                   pings=len(rtts), sent=frames)
        return fig
    finally:
        await close_session(phone, browser, bridge, ns)


async def run_chromium(ns, kind, args):
    browser = sender_browser = phone = None
    etc = f"/etc/netns/{ns.bridge}"
    try:
        os.makedirs(etc, exist_ok=True)
        with open(os.path.join(etc, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n")
        sender_browser = Browser()
        await sender_browser.start(PcSide(ns), mdns_names=False)
        sender = SenderPage(sender_browser)
        await sender.start()
        browser = Browser()
        await browser.start(ns, mdns_names=False)
        phone = ChromiumPhone(None, browser, PHONE, channel_options=channel_options(kind, args))
        await phone.start()
        await connect_pages(phone, sender)
        await install_age_sink(phone, FRAME_BYTES)
        await phone.eval(CTL_ECHO)
        frames = int(args.seconds * FPS)
        await sender.eval(f"snd.run({frames}, {FPS})", timeout=args.seconds + 60)
        # The page stamped each frame as it sent it; the share is of those it wrote.
        sink = await wait_drained(phone, frames, args.drain)
        st = await sender.eval("({refused: snd.refused, first: snd.firstRefusal, "
                               "rtt: snd.rtt})")
        fig = age_figures(sink, [0] * frames)
        fig.update(refused=st["refused"], first_refusal=st["first"],
                   ctl_p50=percentile(st["rtt"], 0.5), ctl_p99=percentile(st["rtt"], 0.99),
                   pings=len(st["rtt"]), sent=frames)
        return fig
    finally:
        if phone:
            phone.stop()
        for b in (browser, sender_browser):
            if b:
                await b.close()
        shutil.rmtree(etc, ignore_errors=True)


async def one_run(sender, binary, rate, queue, kind, args):
    ns = BottleneckNamespaces(rate_mbit=rate, queue_ms=queue, delay_ms=10).create()
    try:  # the bridge's run closes the namespaces itself, with the bridge and browser
        if sender == "chromium":
            fig = await asyncio.wait_for(run_chromium(ns, kind, args),
                                         args.seconds + args.drain + 90)
        else:
            fig = await asyncio.wait_for(run_bridge(binary, ns, kind, args),
                                         args.seconds + args.drain + 90)
    finally:
        ns.close()
    fig["link_drops"] = ns.link_counters["ab"]["dropped"] if ns.link_counters else None
    return fig


def fmt(v, digits=2):
    return "–" if v is None else f"{v:.{digits}f}"


def row(rate, queue, kind, sender, f):
    refused = f"{f['refused']}" + (f" (from {f['first_refusal']:.1f} s)" if f["first_refusal"]
                                   is not None else "")
    return (f"| {rate} | {queue} | {kind} | {sender} | {fmt(f['p50'])} / {fmt(f['p99'])} | "
            f"{100 * f['whole']:.0f}% | {refused} | {fmt(f['ctl_p50'])} / {fmt(f['ctl_p99'])} |")


def loadavg():
    return " ".join(open("/proc/loadavg").read().split()[:3])


async def main_async(args):
    senders = [s for s in args.senders.split(",") if s != "before" or args.before]
    binaries = {"bridge": args.bridge, "before": args.before, "chromium": None}
    print(f"load average at start: {loadavg()}", flush=True)
    results = []
    for rate in [float(r) for r in args.rates.split(",")]:
        for queue in [int(q) for q in args.queues.split(",")]:
            for kind in args.types.split(","):
                for sender in senders:
                    t = time.monotonic()
                    try:
                        f = await one_run(sender, binaries[sender], rate, queue, kind, args)
                    except Exception as e:  # a failed run is reported, the rest go on
                        print(f"{rate:g} Mbit/s {queue} ms {kind} {sender}: failed: {e!r}",
                              flush=True)
                        continue
                    results.append((rate, queue, kind, sender, f))
                    print(f"{rate:g} Mbit/s {queue} ms {kind:8} {sender:8} "
                          f"age {fmt(f['p50'])}/{fmt(f['p99'])} s, whole "
                          f"{100 * f['whole']:.0f}%, refused {f['refused']}, ctl "
                          f"{fmt(f['ctl_p50'])}/{fmt(f['ctl_p99'])} s, link drops "
                          f"{f['link_drops']} ({time.monotonic() - t:.0f} s; load "
                          f"{loadavg()})", flush=True)
    print(f"load average at end: {loadavg()}", flush=True)
    print("\n| Mbit/s | queue ms | frames channel | sender | age p50 / p99 s | whole | "
          "refused sends | ctl p50 / p99 s |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- |")
    for rate, queue, kind, sender, f in results:
        print(row(f"{rate:g}", queue, kind, sender, f))
    if args.json:
        with open(args.json, "w") as out:
            json.dump([{"rate": r, "queue": q, "type": k, "sender": s, **f}
                       for r, q, k, s, f in results], out, indent=1)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bridge", default=str(ROOT / "build" / "loxen-rtc-bridge"))
    p.add_argument("--before", default=None)
    p.add_argument("--rates", default="10,25")
    p.add_argument("--queues", default="100,1000")
    p.add_argument("--types", default="reliable,lifetime,rexmit")
    p.add_argument("--senders", default="bridge,before,chromium")
    p.add_argument("--lifetime", type=int, default=300)
    p.add_argument("--max-retransmits", type=int, default=2)
    p.add_argument("--seconds", type=float, default=8)
    p.add_argument("--drain", type=float, default=20)
    p.add_argument("--json", default=None, help="also write the figures to this file")
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces)")
    if not os.path.exists(CHROMIUM):
        sys.exit(f"{CHROMIUM} is not installed")
    asyncio.run(main_async(args))


if __name__ == "__main__":
    main()
