"""The bridge over many connect and close cycles with real aiortc phones: nothing it holds
may grow with the number of cycles.

A fixed set of phone IDs goes round and round: each cycle every phone offers and
connects, takes frames and echoes, and then leaves in one of the ways phones leave
(closing its connection, closing a channel first, vanishing without a word, or offering
again over a live link). "quit" is written only at the very end. Records are never removed
and the SCTP clock's thread stays once started, so a few warm-up cycles come first; after them
the bridge's threads and open descriptors must be exactly the same from cycle to cycle
(the handler pool apart, which may grow on demand up to its bound), and its resident
memory may move only by a few percent.
"""
import asyncio
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "peers"))
from aiortc_phone import Phone, run_scenario  # noqa: E402
from proc_stats import sample  # noqa: E402

PHONES = ("cycle-phone-a", "cycle-phone-b", "cycle-phone-c")
# Cycles before the first sample. Measured here: threads and descriptors are steady from
# the first cycles on, while resident memory still climbs by about 5% over the first
# eight or nine cycles (the allocator's per-thread arenas filling) and then stays flat
# within 0.7% over twenty more.
WARM_UP = 10
MEASURED = 8       # cycles between the first and the last sample
RSS_SLACK = 0.05   # "a few percent"


# The handler pool starts workers on demand up to this bound, and keeps them: by design,
# not growth with cycles.
POOL_MAX = 8


def count_logs(bridge, text):
    return sum(1 for t in bridge.logs() if t == text)


async def settle(bridge, cycles_done):
    """Waits until the bridge has finished with everything of the cycles so far: every
    offer answered, every connection of a finished cycle reported "closed", and every
    gathering (its sockets and its STUN attempts) over, so that no offer thread, STUN
    socket or closing connection is still in flight when the process is sampled."""
    async def reached(pred):
        while not pred():
            await bridge.wait(lambda e: True, 20, len(bridge.events))

    for pid in PHONES:
        short = pid[:8]
        await reached(lambda: count_logs(
            bridge, f"🕳️ P2P 应答已送出（手机 {short}…），等打洞结果…") >= cycles_done)
        await reached(lambda: count_logs(
            bridge, f"🕳️ ICE 状态（{short}…）：closed") >= cycles_done - 1)
    await reached(lambda: count_logs(bridge, "🕳️ 本端候选收集完毕") >= len(PHONES) * cycles_done)


async def one_cycle(bridge, phones, n):
    """Connects every phone, uses each link, then ends it the way cycle n picks for it.
    Returns the phones, whose aiortc side the next cycle closes once the bridge has
    replaced their connections."""
    current = [Phone(bridge, pid) for pid in PHONES]
    phones.extend(current)
    await asyncio.gather(*(p.connect() for p in current))

    for p in current:
        p.channels["loxen"].send(f"ping {n}")
    bridge.send_line('{"cmd":"frame","frame":{"cycle":%d}}' % n)
    for p in current:
        await p.wait_received("loxen", 1, 15)
        await p.wait_received("frames", 1, 15)

    # How each phone leaves: rotates over the phones and the cycles. Every old connection
    # is closed by the bridge when its phone offers again in the next cycle.
    for i, p in enumerate(current):
        way = (n + i) % 4
        if way == 0:      # closes its connection
            await p.close()
        elif way == 1:    # closes a channel, then its connection
            p.channels["ctl"].close()
            await asyncio.sleep(0.05)
            await p.close()
        elif way == 2:    # vanishes: not another packet, nothing closed on its side
            p.silence()
        # way 3: keeps its live link, which the next offer replaces
    return current


async def stable_sample(pid, want_threads, tries=160):
    """A sample of the process. Threads that end on their own may still be running: an
    offer thread that has written its last line, a closed connection's loop, or the 5 s
    grace wait of a phone that went silent before the next cycle replaced it. So the
    thread count is read again, for at most 8 s, until it matches."""
    s = sample(pid)
    for _ in range(tries):
        if want_threads is None or s["threads"] == want_threads:
            break
        await asyncio.sleep(0.05)
        s = sample(pid)
    return s


def test_nothing_grows_over_connect_and_close_cycles(bridge_cmd):
    samples = []

    async def scenario(bridge, phones):
        pid = bridge.proc.pid
        previous = []
        for n in range(WARM_UP + MEASURED + 1):
            current = await one_cycle(bridge, phones, n)
            for p in previous:
                await p.close()
            previous = current
            await settle(bridge, n + 1)
            if n >= WARM_UP:
                want = samples[0][1]["threads"] if samples else None
                samples.append((n, await stable_sample(pid, want)))

    run_scenario(bridge_cmd, scenario, limit=240)

    first_n, first = samples[0]
    for n, s in samples[1:]:
        assert s["threads"] == first["threads"], (first_n, first, n, s)
        assert s["pool"] <= POOL_MAX, (n, s)
        assert s["fds"] == first["fds"], (first_n, first, n, s)
    last_n, last = samples[-1]
    assert last["rss_kb"] <= first["rss_kb"] * (1 + RSS_SLACK), (first_n, first, last_n, last)
