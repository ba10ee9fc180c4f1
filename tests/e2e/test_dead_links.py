"""Phones that leave for good leave nothing behind in the bridge: once a connection's ICE
has failed, its sockets, its thread and its buffers go, while its record stays.

Three ways of leaving, as an all-day PC sees them: phones that connect, take frames and
then vanish without a word (their ICE fails 30 to 32 s after their last packet), phones
that offer once and are never heard from again (their ICE fails after 30 s of checking),
and phones whose offer is refused (their connection never starts).
The process is read from /proc: its UDP sockets (its descriptors found in the socket
table), threads, descriptors and resident memory. The figures to come back to are those
of the bridge with no phone left, taken after a first phone has come and gone the same way,
so that what is started once and kept (the handler pool, SCTP's own threads) is counted
in both.
"""
import asyncio
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "peers"))
from aiortc_phone import Phone, run_scenario  # noqa: E402
from conftest import memory_is_the_programs  # noqa: E402
from proc_stats import sample, udp_socket_rows  # noqa: E402

VANISHED_OFFERS = 200
LEAVING_PHONES = 10
# Phones whose offer is refused (it has no ICE credentials): their connections never start.
REFUSED_OFFERS = 20
# How far above the no-phone figure resident memory may stay once everything has gone:
# the phones' records and their connections' handles (under 1 KB each, in pages of their
# own) and what the allocator keeps cached. Measured here: +0.5 MB; before ended
# connections kept only their handle, +8 MB (18.5 against 10.7 MB), and before they let go
# of their sockets, 25 MB.
RETAINED_KB = 1024
# Idle handler workers end after 5 s, and only then are the heap pages their allocator
# caches held given back: the figure is read again until it settles, for this long.
SETTLE_S = 20


def udp_sockets(pid):
    """The process's descriptors that are UDP sockets, IPv4 and IPv6."""
    return len(udp_socket_rows(pid))


def failed_lines(bridge, short):
    return sum(1 for t in bridge.logs() if t == f"🕳️ ICE 状态（{short}…）：failed")


async def until(bridge, pred, limit):
    """Waits for the bridge's lines until `pred()` holds (bounded by `limit` seconds)."""
    deadline = time.monotonic() + limit
    while not pred():
        left = deadline - time.monotonic()
        assert left > 0, "the bridge never got there"
        try:
            await bridge.wait(lambda e: True, left, len(bridge.events))
        except (asyncio.TimeoutError, TimeoutError):
            pass


async def sample_until(pid, done, limit, every):
    """Samples the process (with its UDP sockets) every `every` s until `done(sample)`
    holds, for at most `limit` s; returns the last sample."""
    deadline = time.monotonic() + limit
    while True:
        s = dict(sample(pid), udp=udp_sockets(pid))
        if done(s) or time.monotonic() > deadline:
            return s
        await asyncio.sleep(every)


async def released(pid, want, limit=5.0):
    """Samples until the process is back to `want` (threads, descriptors and sockets), for
    at most `limit` seconds: a connection lets go on its own thread just after its report."""
    return await sample_until(
        pid, lambda s: all(s[k] == want[k] for k in ("threads", "fds", "udp")), limit, 0.05)


def closed_lines(bridge, short):
    return sum(1 for t in bridge.logs() if t == f"🕳️ ICE 状态（{short}…）：closed")


async def connect_and_vanish(bridge, phone_id):
    phone = Phone(bridge, phone_id)
    await phone.connect()
    bridge.send_line('{"cmd":"frame","frame":{"hello":1}}')
    await phone.wait_received("frames", 1, 15)
    phone.silence()
    return phone


def test_phones_that_leave_leave_no_socket_thread_or_memory(bridge_cmd):
    figures = {}

    async def scenario(bridge, phones):
        pid = bridge.proc.pid
        # The first phone comes and goes: what the bridge then holds is its no-phone state.
        phones.append(await connect_and_vanish(bridge, "dead-warmup"))
        await until(bridge, lambda: failed_lines(bridge, "dead-war") == 1, 45)
        base = await released(pid, {"threads": -1, "fds": -1, "udp": 0}, limit=2.0)
        # Read once the handler workers it started have ended too, as the bridge idles.
        await sample_until(pid, lambda s: s["pool"] == 0, SETTLE_S, 0.25)
        await asyncio.sleep(0.5)  # the heap's trim just after the last worker
        base = dict(base, rss_kb=sample(pid)["rss_kb"])
        figures["no phone"] = base
        assert base["udp"] == 0, base

        # Phones that connect and vanish, and offers that nobody follows up, all at once.
        leaving = await asyncio.gather(*(connect_and_vanish(bridge, f"dead-leave-{i}")
                                         for i in range(LEAVING_PHONES)))
        phones.extend(leaving)
        offer_phone = Phone(bridge, "dead-offer-src")
        sdp, _ = await offer_phone.make_offer()
        phones.append(offer_phone)
        for i in range(VANISHED_OFFERS):
            bridge.send({"cmd": "rtc", "kind": "offer", "sdp": sdp, "from": f"gone{i:04d}"})
        for i in range(REFUSED_OFFERS):
            bridge.send({"cmd": "rtc", "kind": "offer", "sdp": "v=0\r\n", "from": f"bad{i:04d}"})
        await until(bridge, lambda: sum(1 for t in bridge.logs() if "P2P 应答已送出" in t)
                    >= 1 + LEAVING_PHONES + VANISHED_OFFERS
                    and sum(1 for t in bridge.logs() if "录入对端描述失败" in t)
                    >= REFUSED_OFFERS, 60)
        figures["busy"] = dict(sample(pid), udp=udp_sockets(pid))

        shorts = [f"gone{i:04d}"[:8] for i in range(VANISHED_OFFERS)]
        await until(bridge, lambda: failed_lines(bridge, "dead-lea") == LEAVING_PHONES
                    and all(failed_lines(bridge, s) == 1 for s in shorts), 60)
        after = await released(pid, base)
        bound_kb = base["rss_kb"] + RETAINED_KB
        settled = await sample_until(pid, lambda s: s["rss_kb"] <= bound_kb, SETTLE_S, 0.25)
        after["settled_rss_kb"] = settled["rss_kb"]
        figures["all gone"] = after
        # The records stay, and so does what a later offer relies on: one of the vanished
        # phones and one of the refused ones offer again, and both connect. The failed
        # connection the new one replaces still reports "closed", once; the refused one,
        # which never started, reports nothing.
        assert closed_lines(bridge, "gone0007") == 0
        for phone_id in ("gone0007", "bad0003"):
            again = Phone(bridge, phone_id)
            phones.append(again)
            await again.connect()
        await until(bridge, lambda: closed_lines(bridge, "gone0007") == 1, 10)
        assert closed_lines(bridge, "bad0003") == 0

    run_scenario(bridge_cmd, scenario, limit=200)

    for name, f in figures.items():
        print(name, f)
    base, busy, after = figures["no phone"], figures["busy"], figures["all gone"]
    assert busy["udp"] > VANISHED_OFFERS, busy  # the load was real
    assert after["udp"] == 0, after
    assert after["threads"] == base["threads"], (base, after)
    assert after["fds"] == base["fds"], (base, after)
    if memory_is_the_programs():
        assert after["settled_rss_kb"] <= base["rss_kb"] + RETAINED_KB, (base, after)
        assert after["rss_kb"] < busy["rss_kb"], (busy, after)
