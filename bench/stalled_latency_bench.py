#!/usr/bin/python3
"""The other phones' frame latency while one phone stops reading.

Three pion phones with detached channels (their offers declare max-message-size
262144) take 100,000-byte frames at 30 a second. Two keep reading throughout; the third
stops reading for the middle phase, so its window closes, the bridge's send buffer and
then that channel's 16 MiB send queue fill, and every further frame to it costs a
warning line; then it reads again and catches up. Latency is the time from the host
writing a frame's line to the reading phone reporting it whole (pion -digest: size,
head, SHA-256; the same path in every phase), per phase:

    before   both readers and the stalled phone all reading
    during   the stalled phone not reading (its queue fills, then frames to it are refused)
    after    the stalled phone reading again (catching up on its queue first)

The "before" phase is the reference: the same bridge, phones and machine, in the same run.

    /usr/bin/python3 bench/stalled_latency_bench.py [--bridge build/loxen-rtc-bridge]
        [--seconds 15] [--rounds 2]

Bounded: each phase lasts --seconds of frames; every process is ended and the temporary
directory removed.
"""
import argparse
import asyncio
import base64
import pathlib
import shutil
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
import pion_driver  # noqa: E402
from aiortc_phone import Bridge, numbered_string_frame  # noqa: E402

FRAME_BYTES = 100_000
RATE = 30
MAX_MESSAGE = 262144


def frame(n):
    return numbered_string_frame(n, FRAME_BYTES, "y")


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))] if s else float("nan")


def rss_kb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


async def run(args):
    tmp = tempfile.mkdtemp(prefix="stalled-")
    phones = []
    bridge = None
    try:
        binary, _ = pion_driver.build(tmp)
        err = open(pathlib.Path(tmp) / "bridge.err", "wb")
        bridge = await Bridge.start([args.bridge], stderr=err)
        for name in ("reader-a", "reader-b", "stalled-phone"):
            p = pion_driver.PionPhone(bridge, f"{name}-x", binary, detach=True,
                                      max_message_size=MAX_MESSAGE, digest=True)
            phones.append(p)
            await p.connect()
        readers, stalled = phones[:2], phones[2]
        written = {}  # frame number -> monotonic time its line was written
        loop = asyncio.get_running_loop()
        sent = 0

        async def frames(seconds):
            nonlocal sent
            nxt = loop.time()
            first = sent + 1
            for _ in range(int(seconds * RATE)):
                sent += 1
                bridge.send_line('{"cmd":"frame","frame":%s}' % frame(sent))
                written[sent] = loop.time()
                await bridge.proc.stdin.drain()
                nxt += 1 / RATE
                await asyncio.sleep(max(0.0, nxt - loop.time()))
            return first, sent

        def latencies(phone, first, last):
            out = {}
            for e, t in zip(phone.io.events, phone.io.times):
                if e.get("message") == "frames":
                    n = int(base64.b64decode(e["head"])[1:9])
                    if first <= n <= last and n not in out:
                        out[n] = (t - written[n]) * 1000
            return out

        print("load average at start:", pathlib.Path("/proc/loadavg").read_text().strip())
        print(f"{'round':>5} {'phase':7} {'phone':9} {'frames':>6} {'got':>5} "
              f"{'p50 ms':>7} {'p99 ms':>7} {'max ms':>7}  bridge RSS / warnings")
        for rnd in range(1, args.rounds + 1):
            for phase in ("before", "during", "after"):
                if phase == "during":
                    await stalled.reading(False)
                elif phase == "after":
                    await stalled.reading(True)
                mark = len(bridge.events)
                first, last = await frames(args.seconds)
                # The last frames' arrivals, for at most 10 s.
                for p in readers:
                    try:
                        await p.io.wait(lambda e: e.get("message") == "frames" and int(
                            base64.b64decode(e["head"])[1:9]) >= last, 10)
                    except TimeoutError:
                        pass
                warnings = sum(1 for t in bridge.logs(mark) if t.startswith("⚠️"))
                for p in readers:
                    lat = latencies(p, first, last)
                    v = list(lat.values())
                    print(f"{rnd:>5} {phase:7} {p.id[:8]:9} {last - first + 1:>6} {len(v):>5} "
                          f"{pct(v, 50):7.1f} {pct(v, 99):7.1f} {max(v) if v else 0:7.1f}  "
                          f"{rss_kb(bridge.proc.pid) / 1024:.1f} MiB / {warnings}", flush=True)
            # Let the stalled phone drain before the next round.
            await asyncio.sleep(3)
        print("load average at end:", pathlib.Path("/proc/loadavg").read_text().strip())
    finally:
        await pion_driver.close_all(phones, bridge)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bridge", default=str(ROOT / "build" / "loxen-rtc-bridge"))
    ap.add_argument("--seconds", type=float, default=15.0, help="frames per phase, in seconds")
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    why = pion_driver.missing()
    if why:
        sys.exit(why)
    asyncio.run(asyncio.wait_for(run(args), args.rounds * (3 * args.seconds + 60) + 120))


if __name__ == "__main__":
    main()
