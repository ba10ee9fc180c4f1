"""A phone's candidates written right behind its offer line, in the same write (as a host
relays a phone that gathered before signalling): every one of them reaches the connection
built for that offer, on a first offer and on a re-offer. On loopback with aiortc phones,
where the bridge's own checks show which addresses it was given; and with the PC behind
a port-restricted NAT (network namespaces of the test's own, a pion phone on the public
side), where the link comes up only through them."""
import asyncio
import os
import pathlib
import re
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "peers"))
import pion_driver  # noqa: E402
from aiortc_phone import Bridge, Phone, print_tail, run_scenario  # noqa: E402
from netns import NatNamespaces  # noqa: E402

# Written ahead of the offer line in the same write: for a first offer the phone has no
# record yet, on a re-offer it goes to the connection being replaced. Never this offer's.
# (The discard port of this machine's own loopback, should it ever be checked.)
BEFORE = "candidate:1 1 udp 2130706431 127.0.0.1 9 typ host"


def ufrag(sdp):
    return re.search(r"a=ice-ufrag:(\S+)\r\n", sdp).group(1)


# A first offer, then the same phone offering again twice: each offer's handling races
# the lines written right behind it, and on a re-offer a lost candidate would go to the
# connection being replaced.
ROUNDS = ("first offer", "re-offer", "second re-offer")


def test_candidates_right_behind_each_offer_line_reach_its_connection(bridge_cmd):
    """The whole stream of each round is one write, so the bridge reads the candidate
    lines the moment it has read the offer line. All of them are counted for this offer,
    and before the phone knows the answer (so before it has sent the bridge anything to
    learn its address from) the bridge checks every one of the phone's sockets with this
    connection's credentials. Then the link comes up and frames reach the newest phone
    only."""
    async def scenario(bridge, phones):
        pid = "tight-phone-01"
        for round_ in ROUNDS:
            phone = Phone(bridge, pid, watch_checks=True)
            phones.append(phone)
            await phone.offer(batch=True, before=[BEFORE])
            start = phone.offer_index
            assert phone.candidates, round_

            try:
                await bridge.wait_log(f"🕳️ 补入拆建期候选 {len(phone.candidates)} 个", 10,
                                      start)
            except TimeoutError:
                raise AssertionError(f"{round_}: {bridge.logs(start)}") from None
            assert len([t for t in bridge.logs(start) if "补入拆建期候选" in t]) == 1, round_
            answer = bridge.events[await bridge.wait(
                lambda e: e.get("kind") == "answer" and e.get("peer") == pid, 10, start)]
            offer_sdp = phone.pc.localDescription.sdp
            # The phone has not set the answer yet, so it has sent the bridge nothing.
            await phone.wait_checked(phone.candidates,
                                     f"{ufrag(offer_sdp)}:{ufrag(answer['sdp'])}", 20)

            await phone.complete()
            frame = f'"{round_}"'
            bridge.send_line('{"cmd":"frame","frame":%s}' % frame)
            assert await phone.wait_received("frames", 1, 10) == [frame], round_
        # Each replaced phone got only the frame sent while it was the newest.
        assert [p.received["frames"] for p in phones] == [[f'"{r}"'] for r in ROUNDS]

    run_scenario(bridge_cmd, scenario)


@pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root")
def test_behind_a_port_restricted_nat_the_link_needs_the_phones_candidates(bridge_cmd,
                                                                          pion_bin):
    """The bridge sits behind the PC's NAT with no STUN server in reach, so it has only
    its private host candidate; the phone's checks towards that address are dropped at the
    NAT. The link can only come up the other way round: the bridge, given the phone's
    candidates, checks towards the phone, which opens a mapping in the NAT that the
    phone's answers and checks then come back through. In every round the phone's
    candidates go out in one write with its offer line; in a last one they are withheld,
    and the link fails."""
    async def main():
        net = NatNamespaces().create()
        bridge = None
        phones = []

        async def body():
            nonlocal bridge
            bridge = await Bridge.start(net.exec_prefix(net.pc) + bridge_cmd)
            pid = "natted-phone-01"
            for round_ in ROUNDS:
                refused = net.refused()
                phone = pion_driver.PionPhone(bridge, pid, pion_bin, batch=True,
                                              exec_prefix=net.exec_prefix(net.phone))
                phones.append(phone)
                try:
                    await phone.connect()
                except TimeoutError:
                    raise AssertionError(f"{round_}: no link") from None
                start = phone.offer_index

                assert phone.candidates, round_
                assert {c.split()[4] for c in phone.candidates} == {net.phone_addr}
                await bridge.wait_log(f"🕳️ 补入拆建期候选 {len(phone.candidates)} 个", 10,
                                      start)
                # The bridge had its private address to offer and nothing else.
                ours = [e["candidate"] for e in bridge.matching(
                    lambda e: e.get("kind") == "candidate" and e.get("peer") == pid, start)]
                assert ours and all(c.split()[4] == net.pc_addr and c.split()[7] == "host"
                                    for c in ours), ours
                # The phone reached the bridge at the NAT's public address, a
                # peer-reflexive candidate learned from the bridge's own check.
                pair = phone.lines("pair")[-1]["pair"]
                kind, addr, _ = pair["remote"].split()
                assert (kind, addr) == ("prflx", net.nat_public), (round_, pair)
                # And the NAT did turn the phone's own attempts away.
                deadline = time.monotonic() + 10
                while net.refused() == refused:
                    assert time.monotonic() < deadline, f"{round_}: the NAT refused nothing"
                    await asyncio.sleep(0.1)

                frame = f'"{round_} through the nat"'
                bridge.send_line('{"cmd":"frame","frame":%s}' % frame)
                assert await phone.wait_received("frames", 1, 10) == [frame]
                await phone.send("loxen", b"\x00nat")
                assert await phone.wait_received("loxen", 1, 10) == [b"\x00nat"]

            # The control: the phone offers once more, its candidates withheld and nothing
            # else changed. The link never comes up; pion gives up checking after 6 s.
            refused = net.refused()
            phone = pion_driver.PionPhone(bridge, pid, pion_bin, batch=True, withhold=True,
                                          give_up=6, exec_prefix=net.exec_prefix(net.phone))
            phones.append(phone)
            await phone.offer()
            await phone.io.wait(lambda e: e.get("ice") == "failed", 40)
            assert phone.lines("answered") and phone.lines("ice")[0] == {"ice": "checking"}
            assert not bridge.matching(lambda e: e.get("ev") == "p2p_state"
                                       and e.get("phone") == pid, phone.offer_index)
            assert f"🕳️ ICE 状态（{pid[:8]}…）：connected" not in bridge.logs(phone.offer_index)
            assert net.refused() > refused

        try:
            await asyncio.wait_for(body(), 150)
        except BaseException:
            print_tail("bridge output (tail)", bridge.raw if bridge else None, 40)
            for p in phones:
                print_tail(f"pion phone {p.id}", p.io.raw if p.io else None, 20)
            raise
        finally:
            for p in phones:
                await p.close()
            if bridge:
                await bridge.quit()
            net.close()

    asyncio.run(main())
