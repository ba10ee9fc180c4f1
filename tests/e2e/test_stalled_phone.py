"""A phone that stops reading while frames go out at 30 a second.

Two pion phones with detached channels take 100,000-byte frames (their offers declare
a=max-message-size:262144). One stops reading: pion's SCTP receive buffer fills, its
window closes, the bridge's SCTP send buffer fills behind it and then that channel's
send queue up to its 16 MiB bound. From then on every frame costs exactly one warning
line for that phone and no memory; the other phone keeps getting every frame in order;
and once the stalled phone reads again it catches up on what was queued and gets new
frames like the other.

The bound on the bridge's memory checked here (VmHWM while the queue is full, against
VmRSS after the warm-up):
    16 MiB   the frames channel's send queue (kMaxQueuedSendBytes)
  +  1 MiB   usrsctp's send buffer of that association (SO_SNDBUF: the larger of 1 MiB
             and the phone's max-message-size plus 64 KiB)
  +  6 MiB   everything else: the allocator's slack over 100,000-byte blocks, usrsctp's
             mbuf overhead on the buffered chunks, the lines in flight
Measured here: 16.8 MiB over the warm-up's 12.8 MiB, against a bound of 23 MiB; with the
send queue unbounded the same run grows by 56 MiB in its 20 s and writes no warning.
"""
import asyncio
import base64
import hashlib
import pathlib
import re
import sys


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "peers"))
import pion_driver  # noqa: E402
from aiortc_phone import run_scenario  # noqa: E402

MiB = 1024 * 1024
FRAME_BYTES = 100_000
RATE = 30                  # frames a second, as the host sends them
MAX_MESSAGE = 262144       # what the phones' offers declare
QUEUE_BOUND = 16 * MiB     # per channel, in the bridge's data channel
SCTP_SNDBUF = 1 * MiB      # usrsctp's send buffer for a phone declaring MAX_MESSAGE
SLACK = 6 * MiB
WARM_UP = 60               # frames both phones take before one stops reading
FULL_FOR = 40              # warnings to see (frames refused) before reading again
# Frames the stall may take before that many warnings are seen: filling 16 MiB + 1 MiB +
# pion's 1 MiB window takes about 190 frames; the rest is room.
STALL_LIMIT = 600
AFTER = 40                 # frames at the end, which both phones must get (20 | AFTER)

FULL_WARNING = re.compile(
    r'⚠️ 帧发送失败：send queue of data channel "frames" is full \((\d+) bytes waiting\)')


def frame(n):
    """Frame n's raw JSON text: a string of exactly FRAME_BYTES bytes, numbered."""
    return '"%06d%s"' % (n, chr(0x61 + n % 26) * (FRAME_BYTES - 8))


def memory_kb(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    return {k: int(fields[k].split()[0]) for k in ("VmRSS", "VmHWM")}


class Host:
    """Writes frames at RATE a second, numbered from 1, never faster (a late tick is
    caught up at once, never skipped)."""

    def __init__(self, bridge):
        self.bridge = bridge
        self.sent = 0
        self._next = None

    async def frames(self, count, stop=None):
        """Writes up to `count` frames; with `stop`, ends early after a frame number
        that is a multiple of 20 (one the bridge logs) once `stop()` holds."""
        loop = asyncio.get_running_loop()
        if self._next is None:
            self._next = loop.time()
        for _ in range(count):
            self.sent += 1
            self.bridge.send_line('{"cmd":"frame","frame":%s}' % frame(self.sent))
            await self.bridge.proc.stdin.drain()
            self._next += 1 / RATE
            await asyncio.sleep(max(0.0, self._next - loop.time()))
            if stop and self.sent % 20 == 0 and stop():
                break
        self._next = None

    async def handled(self, n):
        """Waits until the bridge has sent frame n (a logged number) to every target."""
        taken = await self.bridge.wait_log(f"🕳️ 帧入桥 #{n}（", 30)
        return await self.bridge.wait_log("🕳️ 帧发出累计", 30, taken)


def numbers(phone):
    """The frame numbers a phone received, in order, each checked whole."""
    out = []
    for d in phone.digests("frames"):
        n = int(d["head"][1:7])
        assert not d["binary"] and d["size"] == FRAME_BYTES, (n, d["size"])
        assert d["sha256"] == hashlib.sha256(frame(n).encode()).hexdigest(), n
        out.append(n)
    return out


def test_a_phone_that_stops_reading_costs_warnings_not_memory(bridge_cmd, pion_bin):
    figures = {}

    async def scenario(bridge, phones):
        def pion(phone_id):
            p = pion_driver.PionPhone(bridge, phone_id, pion_bin, detach=True,
                                      max_message_size=MAX_MESSAGE, digest=True)
            phones.append(p)
            return p

        steady, stalled = pion("steady-phone"), pion("stalled-phone")
        await steady.connect()
        await stalled.connect()
        pid = bridge.proc.pid
        host = Host(bridge)

        # Warm-up: both take every frame, and nothing is refused.
        await host.frames(WARM_UP)
        await steady.wait_received("frames", WARM_UP, 30)
        await stalled.wait_received("frames", WARM_UP, 30)
        await host.handled(WARM_UP)
        base = memory_kb(pid)

        def warnings(start=0):
            return [t for t in bridge.logs(start) if t.startswith("⚠️")]

        # Stalled: frames go on until the queue has refused FULL_FOR of them.
        mark = len(bridge.events)
        await stalled.reading(False)
        await host.frames(STALL_LIMIT, stop=lambda: len(warnings(mark)) >= FULL_FOR)
        stopped_at = host.sent
        await host.handled(stopped_at)
        refused = warnings(mark)
        during = memory_kb(pid)
        figures.update(base=base, during=during, frames=stopped_at, refused=len(refused))
        # Memory: the queue, usrsctp's send buffer and a small constant, whatever the
        # number of frames refused.
        grown = (during["VmHWM"] - base["VmRSS"]) * 1024
        assert grown <= QUEUE_BOUND + SCTP_SNDBUF + SLACK, figures
        assert len(refused) >= FULL_FOR, f"{len(refused)} warnings after {stopped_at} frames"

        # Every warning is the full queue's, and the queue holds all it may: the next
        # frame did not fit.
        for text in refused:
            m = FULL_WARNING.fullmatch(text)
            assert m, text
            waiting = int(m.group(1))
            assert QUEUE_BOUND - FRAME_BYTES < waiting <= QUEUE_BOUND, text

        # Reading again: the stalled phone catches up on what was queued.
        resumed = len(bridge.events)
        await stalled.reading(True)
        await host.frames(AFTER * 2)
        await host.handled(host.sent)
        total = host.sent

        def settled():
            return len(stalled.digests("frames")) + len(warnings()) == total
        await stalled.io.wait(lambda e: settled(), 60, 0)
        # Then both phones take every frame of a last stretch.
        before = len(warnings())
        await host.frames(AFTER)
        total = host.sent
        await host.handled(total)
        await steady.wait_received("frames", total, 30)
        await stalled.io.wait(lambda e: e.get("message") == "frames"
                              and base64.b64decode(e["head"])[1:7] == b"%06d" % total, 30)
        assert len(warnings()) == before, warnings(resumed)

        # The other phone: every frame, in order.
        assert numbers(steady) == list(range(1, total + 1))
        # The stalled one: in order, everything but the refused frames, one warning for
        # each; among them every frame from the first refused to the last one written
        # before it read again (nothing drains a closed window), and none of the last
        # stretch.
        got = numbers(stalled)
        assert got == sorted(set(got))
        missing = sorted(set(range(1, total + 1)) - set(got))
        assert len(missing) == len(warnings())
        first = missing[0]
        assert WARM_UP < first and missing[:stopped_at - first + 1] == list(
            range(first, stopped_at + 1))
        assert missing[-1] <= total - AFTER
        # Each logged total of sends counts two per frame less one per warning so far:
        # no frame was refused twice, or refused without a word.
        warned = 0
        logged_in = None
        for e in bridge.events:
            text = e.get("text", "") if e.get("ev") == "log" else ""
            if text.startswith("⚠️"):
                warned += 1
            elif m := re.fullmatch(r"🕳️ 帧入桥 #(\d+)（\d+KB）", text):
                logged_in = int(m.group(1))
            elif text.startswith("🕳️ 帧发出累计 "):
                assert int(text.rsplit(" ", 1)[1]) == 2 * logged_in - warned, (text, warned)
        assert steady.errors() == [] and stalled.errors() == []

    run_scenario(bridge_cmd, scenario, 180)
    base, during = figures["base"], figures["during"]
    print(f"\nstalled phone: {figures['refused']} of {figures['frames']} frames refused; "
          f"VmRSS {base['VmRSS'] / 1024:.1f} MiB after the warm-up, VmHWM "
          f"{during['VmHWM'] / 1024:.1f} MiB and VmRSS {during['VmRSS'] / 1024:.1f} MiB "
          f"with the queue full: {(during['VmHWM'] - base['VmRSS']) / 1024:.1f} MiB grown")
