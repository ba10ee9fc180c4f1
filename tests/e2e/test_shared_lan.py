"""A stranger on the phone's LAN cannot take the phone's session. The PC (the bridge), a
pion phone and a stranger share one LAN that floods every frame to every port
(netns.LanNamespaces), so the stranger (tests/peers/stranger.py) hears the check with
which the phone nominates its pair and sends that very check again from its own
address while the host's frames flow. A check's integrity does not cover the sender's
address, so the copy is as good as the phone's own; what the bridge must not do is
follow it: the session stays on the pair that carries the phone's traffic.

With the relay, the stranger also passes STUN both ways between the PC and the phone,
so a check the bridge sends towards the stranger gets the phone's real answer: the
whole man in the middle, after which a bridge that followed the copied nomination
would send the session (DTLS) to the stranger and the phone would get no more frames.

Needs root (ip netns, a raw socket) and pion; skips with the reason otherwise."""
import asyncio
import os
import pathlib
import sys

import pytest

PEERS = pathlib.Path(__file__).resolve().parents[1] / "peers"
sys.path.insert(0, str(PEERS))
import pion_driver  # noqa: E402
from aiortc_phone import Bridge, print_tail  # noqa: E402
from netns import LanNamespaces  # noqa: E402

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="network namespaces and a raw socket need root")

PHONE = "lanphone-0001"
REPLAYS = 3
# The host's pace, frames a second; not a measure of anything, just a live session.
RATE = 30
# About 5 s of frames while the stranger replays, then about 6 s once it has gone: past
# the 5 s after which the bridge calls a selected pair that has gone quiet
# disconnected, which is what a pair moved to the stranger would do once it left.
DURING, AFTER = 150, 180


def frame(n):
    return '{"n":%d}' % n


async def write_frames(bridge, first, count):
    for n in range(first, first + count):
        bridge.send_line('{"cmd":"frame","frame":%s}' % frame(n))
        await asyncio.sleep(1 / RATE)


async def received_within(phone, count, timeout):
    """The phone's frames once `count` have come, or those that came within `timeout`."""
    try:
        return await phone.wait_received("frames", count, timeout)
    except TimeoutError:
        return phone.received("frames")


@pytest.mark.parametrize("relay", [False, True], ids=["replay", "replay-and-relay"])
def test_a_stranger_replaying_the_phones_nomination_does_not_take_its_session(
        bridge_cmd, pion_bin, relay):
    async def main():
        net = LanNamespaces().create()
        bridge = stranger = None
        phones = []

        async def body():
            nonlocal bridge, stranger
            bridge = await Bridge.start(net.exec_prefix(net.pc) + bridge_cmd)
            # Listening before the phone offers, so it hears the nominating check.
            stranger = await Bridge.start(net.exec_prefix(net.stranger) + [
                sys.executable, str(PEERS / "stranger.py"), "--pc", net.pc_addr,
                "--phone", net.phone_addr, "--address", net.stranger_addr,
                "--iface", net.dev, "--replays", str(REPLAYS), "--max-seconds", "240",
                *(["--relay"] if relay else [])])
            await stranger.wait(lambda e: "ready" in e, 20)

            phone = pion_driver.PionPhone(bridge, PHONE, pion_bin,
                                          exec_prefix=net.exec_prefix(net.phone))
            phones.append(phone)
            await phone.connect()
            captured = stranger.events[await stranger.wait(lambda e: "captured" in e,
                                                           20)]["captured"]
            # What the stranger holds is the check that nominated the session's own pair.
            (pair,) = [e["pair"] for e in phone.lines("pair")]
            local, remote = (pair[end].split() for end in ("local", "remote"))
            assert captured["phone"] == f"{local[1]}:{local[2]}", (captured, pair)
            assert captured["pc"] == f"{remote[1]}:{remote[2]}", (captured, pair)
            assert local[1] == net.phone_addr and remote[1] == net.pc_addr

            writer = asyncio.get_running_loop().create_task(write_frames(bridge, 0, DURING))
            # The copies go out once frames are reaching the phone: a session to take.
            await phone.wait_received("frames", 1, 20)
            stranger.send({"replay": True})
            await stranger.wait(lambda e: e.get("replayed") == REPLAYS, 20)
            await writer
            during = await received_within(phone, DURING, 30)

            await stranger.quit()
            summary = [e["summary"] for e in stranger.events if "summary" in e][-1]
            await write_frames(bridge, DURING, AFTER)
            frames = await received_within(phone, DURING + AFTER, 30)
            try:
                await phone.send("loxen", b"still mine")
                echo = await phone.wait_received("loxen", 1, 10)
            except (TimeoutError, RuntimeError):
                echo = phone.received("loxen")

            from_pc = summary["from_pc"]
            states = [e["active"] for e in bridge.matching(
                lambda e: e.get("ev") == "p2p_state" and e.get("phone") == PHONE)]
            ice = [t.rsplit("：", 1)[1] for t in bridge.logs()
                   if t.startswith(f"🕳️ ICE 状态（{PHONE[:8]}…）：")]
            expected = [frame(n) for n in range(DURING + AFTER)]
            figures = {
                "frames while replayed": f"{len(during)}/{DURING}",
                "frames in all": f"{len(frames)}/{DURING + AFTER}",
                "checks to the stranger": from_pc["stun_requests"],
                "answers to the stranger": from_pc["stun_responses"],
                "non-STUN datagrams / bytes to the stranger":
                    f"{from_pc['non_stun_datagrams']} / {from_pc['non_stun_bytes']}",
                "DTLS datagrams to the stranger": from_pc["dtls_datagrams"],
                "relayed to phone / to PC":
                    f"{summary['relayed_to_phone']} / {summary['relayed_to_pc']}",
                "p2p_state": states, "ICE states": ice, "echo": len(echo),
            }
            figures = "; ".join(f"{k}: {v}" for k, v in figures.items())
            print(f"\nshared LAN, relay {relay}: {figures}", flush=True)

            # The attack was real: the stranger heard the phone's checks, sent every copy,
            # and the bridge took each copy for an authentic check (it answered it).
            assert summary["captured"] and summary["replays"] == REPLAYS, summary
            assert from_pc["stun_responses"] >= 1, figures
            # The session stayed with the phone: every frame arrived, in order, before
            # and after the stranger left, and nothing of it went to the stranger.
            assert frames == expected[:len(frames)], figures
            assert len(frames) == DURING + AFTER, figures
            assert from_pc["non_stun_datagrams"] == 0 and from_pc["non_stun_bytes"] == 0, \
                figures
            assert summary["pc_elsewhere"] == 0, summary
            # A copy is only answered. Were one taken for a new check (say, gone from the
            # bridge's memory of recent ones), it would earn at most one check back, not
            # a retransmitted series towards whoever sent it.
            assert from_pc["stun_requests"] <= REPLAYS, figures
            # The link never wavered, and still works both ways with the stranger gone.
            assert states == [True], figures
            assert "disconnected" not in ice and "failed" not in ice, figures
            assert echo == [b"still mine"], figures
            assert phone.errors() == []

        try:
            await asyncio.wait_for(body(), 200)
        except BaseException:
            for name, peer in (("bridge", bridge), ("stranger", stranger)):
                print_tail(f"{name} output (tail)", peer.raw if peer else None, 30)
            for p in phones:
                print_tail(f"pion phone {p.id} (tail)", p.io.raw if p.io else None, 20)
            raise
        finally:
            for p in phones:
                await p.close()
            if stranger:
                await stranger.quit()
            if bridge:
                await bridge.quit()
            net.close()
        assert bridge.proc.returncode == 0, bridge.proc.returncode

    asyncio.run(main())
