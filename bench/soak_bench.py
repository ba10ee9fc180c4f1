#!/usr/bin/python3
"""Soak: the real bridge for half an hour (by default) with 8 pion phones that keep
offering again while frames flow to all of them.

Every phone offers again every 20 s, the phones staggered over those 20 s, so a new
connection replaces one somewhere every 2.5 s. Each offer is a fresh pion process under
the same phone ID; the one it replaces is ended once the new link is up. The host writes
50,000-byte frames at 30 a second, each a JSON string led by its number, and every phone
reports each message by size, head and SHA-256 (pion phone -digest), so every frame can
be checked whole.

What counts: a connection is owed every frame written after the host has read its
"p2p_state" true and before its phone's next offer line (frames written in between are
not sent to a phone whose link is being replaced, by design). Within that span every frame
must arrive once, in order and intact. Reported per run: lost, reordered, duplicated and
corrupt frames, frames that came outside the span (the old link still taking frames
written just after the new offer: harmless, counted for the record), and each
reconnection's offer-to-"p2p_state" time.

Every 10 s the bridge's process is sampled from /proc: VmRSS, threads (the handler pool's
named workers apart), open descriptors, CPU over the interval, and the load average.
Every 5 minutes the frames stop for 5 s and the process is sampled again at the end of
that pause ("quiet" samples): with the phones caught up, nothing is queued for them, so
those samples show what the bridge holds for itself, apart from the backlog that a loaded
machine leaves in the send queues. Each sample also records that backlog (frames written
that the furthest-behind live phone has not reported). Samples go to CSVs; with gnuplot
installed, RSS and threads over time go to a PNG. Drift is measured from the first sample
after the warm-up to the end.

    /usr/bin/python3 bench/soak_bench.py [--bridge build/loxen-rtc-bridge]
        [--duration 1800] [--warm-up 180] [--out bench/soak]

Bounded: the run ends after --duration seconds of frames plus at most 120 s of closing;
every process it started is ended and its temporary directory removed.
"""
import argparse
import base64
import asyncio
import csv
import hashlib
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
import pion_driver  # noqa: E402
import proc_stats  # noqa: E402
from aiortc_phone import Bridge, numbered_string_frame  # noqa: E402

FRAME_BYTES = 50_000
RATE = 30
PHONES = 8
REOFFER_EVERY = 20.0
SAMPLE_EVERY = 10.0
QUIET_PAUSE = 5.0
MAX_MESSAGE = 262144


def frame(n):
    """Frame n's raw JSON text: a string of exactly FRAME_BYTES bytes, numbered."""
    return numbered_string_frame(n, FRAME_BYTES)


def frame_sha(n):
    return hashlib.sha256(frame(n).encode()).hexdigest()


def sample(pid):
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    after = stat[stat.rindex(")") + 2:].split()
    ticks = int(after[11]) + int(after[12])  # utime + stime
    return {
        **proc_stats.sample(pid),
        "cpu_s": ticks / os.sysconf("SC_CLK_TCK"),
        "load1": float(pathlib.Path("/proc/loadavg").read_text().split()[0]),
    }


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


class Host:
    """Writes frames at RATE a second, never faster, until stopped; remembers for each
    frame how many bridge events had been read when it was written."""

    def __init__(self, bridge):
        self.bridge = bridge
        self.sent = 0
        self.read_before = {}   # frame number -> len(bridge.events) at its write
        self.stopped = False

    async def run(self, until, quiet_every=0.0, on_quiet=None):
        """Every `quiet_every` seconds (0: never) the frames stop for QUIET_PAUSE seconds
        and `on_quiet()` samples the process at the end of the pause: the phones have
        caught up by then, so nothing is queued for them and the sample shows what the
        bridge holds for itself."""
        loop = asyncio.get_running_loop()
        nxt = loop.time()
        next_quiet = loop.time() + quiet_every if quiet_every else None
        while not self.stopped and loop.time() < until:
            if next_quiet and loop.time() >= next_quiet and loop.time() + QUIET_PAUSE < until:
                await asyncio.sleep(QUIET_PAUSE)
                on_quiet()
                next_quiet += quiet_every
                nxt = loop.time()
            self.sent += 1
            self.read_before[self.sent] = len(self.bridge.events)
            self.bridge.send_line('{"cmd":"frame","frame":%s}' % frame(self.sent))
            await self.bridge.proc.stdin.drain()
            nxt += 1 / RATE
            await asyncio.sleep(max(0.0, nxt - loop.time()))

    def first_after(self, index):
        """The first frame written after the host had read bridge event `index`."""
        n = self.sent + 1
        while n - 1 in self.read_before and self.read_before[n - 1] > index:
            n -= 1
        return n


class Tally:
    def __init__(self):
        self.connections = 0
        self.owed = 0
        self.received = 0
        self.lost = 0          # gaps: a frame missing with later ones of its span received
        self.tail = 0          # missing only at the end of a replaced link's span
        self.tails = []        # frames lost at each replacement that lost any
        self.reordered = 0
        self.duplicated = 0
        self.corrupt = 0
        self.outside = 0
        self.reconnect_ms = []
        self.failures = []     # connections that never came up
        self.lost_detail = []  # (phone, first owed, last owed, missing numbers)

    def account(self, phone_id, first, last, digests, shas, replaced):
        """Checks what one connection received against the span it was owed. A replaced
        link is closed at once when its phone offers again (not gracefully), so frames
        still on their way then (in the bridge's send queue, unacknowledged, or in the
        phone's receive buffer) go with it: those are the tail of the span, counted
        apart from frames missing before one that arrived."""
        self.connections += 1
        owed = set(range(first, last + 1)) if last >= first else set()
        self.owed += len(owed)
        got = []
        for d in digests:
            n = int(d["head"][1:9])
            if d["size"] != FRAME_BYTES or d["binary"] or d["sha256"] != shas.get(n, d["sha256"]):
                self.corrupt += 1
            got.append(n)
        in_span = [n for n in got if n in owed]
        self.outside += len(got) - len(in_span)
        self.received += len(set(in_span))
        self.duplicated += len(in_span) - len(set(in_span))
        self.reordered += sum(1 for a, b in zip(got, got[1:]) if b <= a)
        missing = sorted(owed - set(in_span))
        tail = 0
        while replaced and missing and missing[-1] == last - tail:
            missing.pop()
            tail += 1
        if tail:
            self.tail += tail
            self.tails.append(tail)
        if missing:
            self.lost += len(missing)
            self.lost_detail.append((phone_id, first, last, missing[:20]))


class Slot:
    """One phone ID and its current pion process."""

    def __init__(self, bridge, binary, index):
        self.bridge = bridge
        self.binary = binary
        self.id = f"soak-phone-{index}"
        self.current = None


async def run(args):
    tmp = tempfile.mkdtemp(prefix="soak-")
    phones = []
    bridge = None
    try:
        binary, took = pion_driver.build(tmp)
        print(f"pion phone built in {took:.1f} s", flush=True)
        err = open(pathlib.Path(tmp) / "bridge.err", "wb")
        bridge = await Bridge.start([args.bridge], stderr=err)
        pid = bridge.proc.pid
        host = Host(bridge)
        tally = Tally()
        shas = {}
        slots = [Slot(bridge, binary, i) for i in range(PHONES)]
        loop = asyncio.get_running_loop()

        def new_phone(slot):
            p = pion_driver.PionPhone(bridge, slot.id, binary, detach=True,
                                      max_message_size=MAX_MESSAGE, digest=True)
            phones.append(p)
            return p

        async def retire(phone, last_owed):
            """Once its replacement is up: checks the old connection's frames and ends
            its process."""
            await asyncio.sleep(1.0)
            if phone.first_owed is not None:
                tally.account(phone.id, phone.first_owed, last_owed,
                              phone.digests("frames"), shas, True)
            await phone.close()
            phones.remove(phone)

        async def connect(slot, phone):
            """Offers; returns the offer-to-"p2p_state" ms, or None (and the connection
            is owed nothing)."""
            t0 = time.monotonic()
            phone.first_owed = None
            try:
                await phone.connect(timeout=30)
            except (TimeoutError, EOFError) as e:
                tally.failures.append((slot.id, round(t0 - started, 1), repr(e)))
                return None
            phone.first_owed = host.first_after(phone.open_index)
            return (bridge.times[phone.open_index] - t0) * 1000

        # Every phone connects before frames start.
        started = time.monotonic()
        for slot in slots:
            p = new_phone(slot)
            await p.start()
            if await connect(slot, p) is None:
                raise RuntimeError(f"{slot.id} did not connect")
            slot.current = p
            p.first_owed = 1
        print(f"{PHONES} phones connected in {time.monotonic() - started:.1f} s", flush=True)

        until = loop.time() + args.duration
        started = time.monotonic()
        prev_shas_n = 0

        async def keep_shas():
            nonlocal prev_shas_n
            while not host.stopped:
                while prev_shas_n < host.sent:
                    prev_shas_n += 1
                    shas[prev_shas_n] = frame_sha(prev_shas_n)
                await asyncio.sleep(0.5)

        async def cycle(slot, i):
            base = loop.time()
            retiring = []
            for k in range(1, int(args.duration // REOFFER_EVERY) + 1):
                when = base + i * REOFFER_EVERY / PHONES + k * REOFFER_EVERY
                if when > until - 5:
                    break
                # The new pion process makes its offer ahead of the moment.
                await asyncio.sleep(max(0.0, when - 3 - loop.time()))
                fresh = new_phone(slot)
                await fresh.start()
                await asyncio.sleep(max(0.0, when - loop.time()))
                old = slot.current
                last_owed = host.sent        # frames up to here are the old link's
                ms = await connect(slot, fresh)
                slot.current = fresh
                if ms is not None:
                    tally.reconnect_ms.append(ms)
                retiring.append(loop.create_task(retire(old, last_owed)))
            await asyncio.gather(*retiring)

        samples = []
        quiet = []
        t_start = time.monotonic()

        def backlog():
            """Frames written that the furthest-behind live phone has not reported yet."""
            worst = 0
            for slot in slots:
                p = slot.current
                if p is None or p.first_owed is None or p.first_owed > host.sent:
                    continue
                last = p.first_owed - 1
                for e in reversed(p.io.events):
                    if e.get("message") == "frames":
                        last = int(base64.b64decode(e["head"])[1:9])
                        break
                worst = max(worst, host.sent - last)
            return worst

        def quiet_sample():
            try:
                s = sample(pid)
            except OSError:
                return
            s["t"] = round(time.monotonic() - t_start, 1)
            s["backlog"] = backlog()
            quiet.append(s)
            print(f"quiet t={s['t']:7.1f}s rss={s['rss_kb']} kB threads={s['threads']}"
                  f"+{s['pool']} fds={s['fds']} backlog={s['backlog']}", flush=True)

        async def sampler():
            while not host.stopped:
                try:
                    s = sample(pid)
                except OSError:  # the bridge has ended
                    break
                s["t"] = round(time.monotonic() - t_start, 1)
                s["frames"] = host.sent
                s["reconnections"] = len(tally.reconnect_ms)
                s["backlog"] = backlog()
                if samples:
                    dt = s["t"] - samples[-1]["t"]
                    s["cpu_pct"] = round(100 * (s["cpu_s"] - samples[-1]["cpu_s"]) / dt, 1) \
                        if dt > 0 else 0.0
                else:
                    s["cpu_pct"] = 0.0
                samples.append(s)
                print(f"t={s['t']:7.1f}s rss={s['rss_kb']} kB threads={s['threads']}"
                      f"+{s['pool']} fds={s['fds']} cpu={s['cpu_pct']}% "
                      f"frames={s['frames']} reconnections={s['reconnections']} "
                      f"backlog={s['backlog']} load={s['load1']}", flush=True)
                await asyncio.sleep(SAMPLE_EVERY)

        writer = loop.create_task(host.run(until, args.quiet_every, quiet_sample))
        helpers = [loop.create_task(keep_shas()), loop.create_task(sampler())]
        await asyncio.gather(writer, *(cycle(s, i) for i, s in enumerate(slots)))
        # The last connections: owed everything to the last frame.
        for slot in slots:
            p = slot.current
            try:
                await p.io.wait(lambda e: e.get("message") == "frames"
                                and int(base64.b64decode(e["head"])[1:9]) >= host.sent, 20)
            except (TimeoutError, EOFError):
                pass
        host.stopped = True
        await asyncio.gather(*helpers)
        while prev_shas_n < host.sent:
            prev_shas_n += 1
            shas[prev_shas_n] = frame_sha(prev_shas_n)
        for slot in slots:
            if slot.current.first_owed is not None:
                tally.account(slot.id, slot.current.first_owed, host.sent,
                              slot.current.digests("frames"), shas, False)
        alive = bridge.proc.returncode is None
        err.flush()
        stderr_lines = (pathlib.Path(tmp) / "bridge.err").read_text(errors="replace").splitlines()
        report(args, samples, quiet, tally, host, alive, stderr_lines)
    finally:
        await pion_driver.close_all(phones, bridge)
        if bridge:
            print(f"bridge exit status {bridge.proc.returncode}", flush=True)
        shutil.rmtree(tmp, ignore_errors=True)


def drift(samples, key, warm_up):
    after = [s for s in samples if s["t"] >= warm_up]
    if len(after) < 2:
        return None
    first = after[0][key]
    return {"first": first, "last": after[-1][key], "max": max(s[key] for s in after),
            "min": min(s[key] for s in after),
            "last_pct": 100 * (after[-1][key] - first) / first if first else 0.0,
            "max_pct": 100 * (max(s[key] for s in after) - first) / first if first else 0.0}


def window_drift(samples, key, warm_up, n=6):
    """Mean of the first n samples after the warm-up against the mean of the last n."""
    after = [s[key] for s in samples if s["t"] >= warm_up]
    if len(after) < 2 * n:
        return None
    a, b = statistics.mean(after[:n]), statistics.mean(after[-n:])
    return a, b, 100 * (b - a) / a if a else 0.0


def report(args, samples, quiet, tally, host, alive, stderr_lines):
    out = pathlib.Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    cols = ["t", "rss_kb", "threads", "pool", "fds", "cpu_pct", "frames", "reconnections",
            "backlog", "load1"]
    with open(out.with_suffix(".csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(cols)
        for s in samples:
            w.writerow([s[c] for c in cols])
    print(f"\nsamples: {out.with_suffix('.csv')}")
    print(f"bridge alive at the end: {alive}; frames written {host.sent}")
    for key in ("rss_kb", "threads", "pool", "fds"):
        d = drift(samples, key, args.warm_up)
        if d:
            print(f"drift after {args.warm_up} s  {key:8s} first {d['first']} last {d['last']} "
                  f"min {d['min']} max {d['max']}: last {d['last_pct']:+.2f}%, "
                  f"max {d['max_pct']:+.2f}%")
        w = window_drift(samples, key, args.warm_up)
        if w:
            print(f"  {key}: mean of the first minute after the warm-up {w[0]:.1f}, of the "
                  f"last minute {w[1]:.1f}: {w[2]:+.2f}%")
    with open(out.parent / (out.name + "_quiet.csv"), "w", newline="") as f:
        w = csv.writer(f)
        qcols = ["t", "rss_kb", "threads", "pool", "fds", "backlog"]
        w.writerow(qcols)
        for s in quiet:
            w.writerow([s[c] for c in qcols])
    q = [s for s in quiet if s["t"] >= args.warm_up]
    if len(q) >= 2:
        a, b = q[0]["rss_kb"], q[-1]["rss_kb"]
        print(f"quiet samples ({QUIET_PAUSE:.0f} s without frames, every {args.quiet_every:.0f} s) "
              f"after the warm-up: RSS {' '.join(str(s['rss_kb']) for s in q)} kB; first to "
              f"last {100 * (b - a) / a:+.2f}%, max {100 * (max(s['rss_kb'] for s in q) - a) / a:+.2f}%;"
              f" threads {' '.join(str(s['threads']) for s in q)}")
    backlogs = [s["backlog"] for s in samples]
    if backlogs:
        print(f"backlog of the furthest-behind phone at the samples (frames): median "
              f"{statistics.median(backlogs)}, max {max(backlogs)}")
    cpu = [s["cpu_pct"] for s in samples[1:]]
    if cpu:
        print(f"CPU % per 10 s: median {statistics.median(cpu):.1f}, max {max(cpu):.1f}")
    loads = [s["load1"] for s in samples]
    if loads:
        print(f"load average (1 min) during the run: {min(loads)} to {max(loads)}, "
              f"median {statistics.median(loads)}")
    r = tally.reconnect_ms
    print(f"reconnections {len(r)}: offer -> p2p_state p50 {percentile(r, 50):.0f} ms, "
          f"p99 {percentile(r, 99):.0f} ms, max {max(r) if r else float('nan'):.0f} ms; "
          f"over 2 s: {sum(1 for x in r if x > 2000)}; never up: {len(tally.failures)}")
    for f in tally.failures:
        print("  never up:", f)
    print(f"connections checked {tally.connections}: frames owed {tally.owed}, received "
          f"{tally.received}, lost in a gap {tally.lost}, reordered {tally.reordered}, "
          f"duplicated {tally.duplicated}, corrupt {tally.corrupt}; outside the span (after "
          f"a re-offer) {tally.outside}")
    t = tally.tails
    print(f"in flight when a link was replaced (immediate close, by design): {tally.tail} "
          f"frames at {len(t)} of {len(r)} replacements"
          + (f", median {statistics.median(t)}, max {max(t)}" if t else ""))
    for d in tally.lost_detail[:20]:
        print("  lost:", d)
    print(f"bridge stderr: {len(stderr_lines)} lines")
    for line in stderr_lines[:10]:
        print("  ", line)
    if shutil.which("gnuplot") and samples:
        plot(out)


def plot(out):
    """RSS and threads over time from the CSVs at `out`, as out.png (gnuplot)."""
    png = out.with_suffix(".png")
    script = f"""
set terminal pngcairo size 960,540 font ",10"
set output "{png}"
set datafile separator ","
set key bottom right opaque box
set xlabel "seconds"
set ylabel "RSS (MiB)"
set y2label "threads"
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:24]
set grid
set title "bridge RSS and threads, 8 phones re-offering every 20 s, 50 kB frames at 30/s"
plot "{out.with_suffix('.csv')}" using 1:($2/1024) with lines lw 2 title "RSS (MiB)", \\
     "" using 1:3 axes x1y2 with steps lw 2 title "threads (handler pool apart)", \\
     "" using 1:($3+$4) axes x1y2 with steps dt 2 lw 2 title "threads (with the pool)", \\
     "{out.parent / (out.name + '_quiet.csv')}" using 1:($2/1024) with points pt 7 ps 1.3 \\
     title "RSS after 5 s without frames"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=False)
    print(f"plot: {png}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bridge", default=str(ROOT / "build" / "loxen-rtc-bridge"))
    ap.add_argument("--duration", type=float, default=1800.0,
                    help="seconds of frames (default 1800)")
    ap.add_argument("--warm-up", type=float, default=180.0,
                    help="seconds before the drift baseline (default 180)")
    ap.add_argument("--quiet-every", type=float, default=300.0,
                    help="seconds between 5 s pauses of the frames, sampled at their end "
                    "(default 300; 0: none)")
    ap.add_argument("--out", default=str(ROOT / "bench" / "soak"),
                    help="path stem of the CSV and PNG")
    args = ap.parse_args()
    why = pion_driver.missing()
    if why:
        sys.exit(why)
    print("load average at start:", pathlib.Path("/proc/loadavg").read_text().strip(),
          flush=True)
    asyncio.run(asyncio.wait_for(run(args), args.duration + 600))


if __name__ == "__main__":
    main()
