#!/usr/bin/python3
"""Frames at full speed with a browser at the far end, and the same frames between two
browser peers as the yardstick.

- `install_frame_sink(phone)`: the page of a ChromiumPhone (chromium_phone.py) stops
  reporting each frame it gets; it checks each one instead (200,000 bytes, sequence
  numbers in order, none missing) and acknowledges it on "ctl", which the bridge hands
  to the host as an "input" event.
- `feed_bridge(bridge, phone, ...)`: the host writes frame lines with up to `window`
  unacknowledged, for a number of frames or seconds, and measures each frame from
  writing its line to reading its acknowledgement.
- `ReferencePair`: two RTCPeerConnections in one page of the same browser, connected to
  each other over the same namespace's address; one sends the same frames to the other
  the same way (window, acknowledgements on a second channel), timed inside the page.

Each run returns a dict: frames acknowledged, MB/s (10^6 bytes), latency median and
95th percentile in seconds, and the frames that arrived out of order, damaged or not at
all (`bad`, counted by the receiving page).
"""
import asyncio
import json
import statistics
import time

FRAME_BYTES = 200_000
WINDOW = 4
FRAME_PREFIX = '{"cmd":"frame","frame":'


def make_frame(seq):
    head = '{"seq":%d,"pad":"' % seq
    return head + "x" * (FRAME_BYTES - len(head) - 2) + '"}'


# Checks every frame in the page: its length, that its number is the next one expected
# (an ordered reliable channel skips none), and acknowledges it on "ctl". While
# `lx.sink.log` is an array, each frame's arrival (wall clock, seconds) goes into it.
SINK_SCRIPT = r"""
(() => {
  const fr = lx.channels.frames, ctl = lx.channels.ctl;
  lx.sink = {next: -1, got: 0, bad: [], last: null};
  fr.onmessage = (e) => {
    const s = lx.sink;
    const m = typeof e.data === "string" ? /^\{"seq":(\d+),/.exec(e.data.slice(0, 32)) : null;
    if (!m || e.data.length !== FRAME_BYTES) { s.bad.push("damaged"); return; }
    const seq = Number(m[1]);
    if (s.next >= 0 && seq !== s.next) s.bad.push(`got ${seq}, expected ${s.next}`);
    s.next = seq + 1;
    s.got++;
    s.last = seq;
    if (s.log) s.log.push(Date.now() / 1000);
    ctl.send(`{"ack":${seq}}`);
  };
  return true;
})()
""".replace("FRAME_BYTES", str(FRAME_BYTES))


async def install_frame_sink(phone):
    await phone.eval(SINK_SCRIPT)


async def sink_state(phone):
    return await phone.eval("({got: lx.sink.got, bad: lx.sink.bad, last: lx.sink.last})")


def _figures(acked, elapsed, latencies, bad, written):
    lat = sorted(latencies)
    return {
        "frames": acked,
        "written": written,
        "mb_s": acked * FRAME_BYTES / 1e6 / max(elapsed, 1e-9),
        "lat_med": statistics.median(lat) if lat else float("nan"),
        "lat_p95": lat[min(len(lat) - 1, int(0.95 * len(lat)))] if lat else float("nan"),
        "bad": list(bad),
        "seconds": elapsed,
    }


async def feed_bridge(bridge, phone, first_seq, frames, seconds, window=WINDOW,
                      drain_timeout=30.0):
    """Writes frames first_seq, first_seq+1, ... to the bridge with at most `window`
    unacknowledged, until `frames` are acknowledged or `seconds` have passed; then waits
    up to `drain_timeout` for the acknowledgements of every frame written, so that a
    frame lost on the way shows as unacknowledged (`missing`)."""
    sent_at = {}
    acked = {}  # seq -> time its acknowledgement was read
    latencies = []
    cursor = len(bridge.events)
    t0 = time.monotonic()
    stop_writing = t0 + seconds
    seq = first_seq
    last_ack_time = t0

    def take_acks():
        nonlocal cursor, last_ack_time
        events = bridge.events
        while cursor < len(events):
            e = events[cursor]
            cursor += 1
            if e.get("ev") == "input" and isinstance(e.get("data"), dict) \
                    and e["data"].get("ack") in sent_at and e["data"]["ack"] not in acked:
                a = e["data"]["ack"]
                acked[a] = bridge.times[cursor - 1]
                latencies.append(bridge.times[cursor - 1] - sent_at[a])
                last_ack_time = bridge.times[cursor - 1]

    while True:
        take_acks()
        now = time.monotonic()
        writing = len(sent_at) < frames and now < stop_writing
        if not writing and len(acked) == len(sent_at):
            break
        if not writing and now > stop_writing + drain_timeout:
            break
        while writing and len(sent_at) - len(acked) < window:
            sent_at[seq] = time.monotonic()
            bridge.send_line(FRAME_PREFIX + make_frame(seq) + "}")
            seq += 1
            writing = len(sent_at) < frames
        await bridge.proc.stdin.drain()
        left = (stop_writing if writing else stop_writing + drain_timeout) - time.monotonic()
        try:
            await bridge.wait(lambda e: True, max(left, 0.01), cursor)
        except TimeoutError:
            pass
    state = await sink_state(phone)
    r = _figures(len(acked), last_ack_time - t0, latencies, state["bad"], len(sent_at))
    r["missing"] = sorted(set(sent_at) - set(acked))
    r["next_seq"] = seq
    r["sent_at"], r["acked_at"] = sent_at, acked
    return r


# Two peers in one page, `a` and `b`, each handing its candidates to the other, and
# `negotiate()`: `a` offers, `b` answers. The start of every pair script.
PEERS_SCRIPT = r"""
  const a = new RTCPeerConnection({iceServers: []});
  const b = new RTCPeerConnection({iceServers: []});
  a.onicecandidate = (e) => { if (e.candidate) b.addIceCandidate(e.candidate); };
  b.onicecandidate = (e) => { if (e.candidate) a.addIceCandidate(e.candidate); };
  const negotiate = async () => {
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
  };
"""

PAIR_SCRIPT = r"""
(() => {""" + PEERS_SCRIPT + r"""
  const fa = a.createDataChannel("frames"), ca = a.createDataChannel("ctl");
  const pair = {a, b, fa, ca, fb: null, cb: null, next: -1, bad: [], onack: null};
  b.ondatachannel = (e) => {
    const ch = e.channel;
    if (ch.label === "frames") {
      pair.fb = ch;
      ch.onmessage = (m) => {
        const r = /^\{"seq":(\d+),/.exec(m.data.slice(0, 32));
        if (!r || m.data.length !== FRAME_BYTES) { pair.bad.push("damaged"); return; }
        const seq = Number(r[1]);
        if (pair.next >= 0 && seq !== pair.next) pair.bad.push(`got ${seq}, expected ${pair.next}`);
        pair.next = seq + 1;
        pair.cb.send(`{"ack":${seq}}`);
      };
    } else pair.cb = ch;
  };
  ca.onmessage = (m) => { if (pair.onack) pair.onack(JSON.parse(m.data).ack); };
  const pad = "x".repeat(FRAME_BYTES);
  const frame = (seq) => { const h = `{"seq":${seq},"pad":"`; return h + pad.slice(0, FRAME_BYTES - h.length - 2) + '"}'; };
  pair.connect = async () => {
    const opened = Promise.all([fa, ca].map((c) => new Promise((res) => {
      if (c.readyState === "open") res(); else c.onopen = res; })));
    await negotiate();
    await opened;
    while (!pair.cb || !pair.fb) await new Promise((r) => setTimeout(r, 10));
    return true;
  };
  // Same loop as the host's: up to `win` unacknowledged, until `frames` are acknowledged
  // or `ms` have passed, then up to `drainMs` for the rest.
  pair.run = (first, frames, ms, win, drainMs) => new Promise((resolve) => {
    const sentAt = new Map(), lat = [];
    let seq = first, acked = 0, lastAck = performance.now();
    const t0 = performance.now(), stopAt = t0 + ms;
    let timer = null;
    const finish = () => {
      pair.onack = null; clearTimeout(timer);
      const missing = [...sentAt.keys()];
      resolve({acked, written: seq - first, elapsed: (lastAck - t0) / 1000, lat,
               missing, bad: pair.bad.slice(), next: seq});
    };
    const pump = () => {
      const now = performance.now();
      while (seq - first < frames && now < stopAt && sentAt.size < win) {
        sentAt.set(seq, performance.now()); fa.send(frame(seq)); seq++;
      }
      const writing = seq - first < frames && performance.now() < stopAt;
      if (!writing && sentAt.size === 0) finish();
    };
    pair.onack = (n) => {
      const t = sentAt.get(n);
      if (t === undefined) return;
      sentAt.delete(n); acked++; lastAck = performance.now(); lat.push((lastAck - t) / 1000);
      pump();
    };
    timer = setTimeout(finish, ms + drainMs);
    pump();
  });
  window.lxPair = pair;
  return true;
})()
""".replace("FRAME_BYTES", str(FRAME_BYTES))


class ReferencePair:
    """Two peers in one page of `browser` (chromium_phone.Browser), sending to each other."""

    def __init__(self, browser):
        self.browser = browser
        self.session = None
        self.next_seq = 0

    async def start(self, timeout=30):
        self.session = await self.browser.new_page()
        await self._eval(PAIR_SCRIPT)
        await self._eval("lxPair.connect()", timeout)
        return self

    async def _eval(self, expr, timeout=30):
        return await self.browser.evaluate(self.session, expr, timeout)

    async def run(self, frames, seconds, window=WINDOW, drain_timeout=30.0):
        out = await self._eval(
            f"lxPair.run({self.next_seq}, {frames}, {seconds * 1000}, {window}, "
            f"{drain_timeout * 1000})", seconds + drain_timeout + 30)
        self.next_seq = out["next"]
        r = _figures(out["acked"], out["elapsed"], out["lat"], out["bad"], out["written"])
        r["missing"] = out["missing"]
        return r

    async def selected_pair(self):
        return await self._eval("""(async () => {
            const st = await lxPair.a.getStats(); let p = null;
            st.forEach((s) => { if (s.type === "transport" && s.selectedCandidatePairId)
                                  p = st.get(s.selectedCandidatePairId); });
            return p ? [st.get(p.localCandidateId).address,
                        st.get(p.remoteCandidateId).address] : null; })()""")


def dumps(r):
    return json.dumps({k: (round(v, 4) if isinstance(v, float) else v) for k, v in r.items()})
