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
from aiortc_phone import Bridge, Phone, run_scenario  # noqa: E402
from netns import NatNamespaces  # noqa: E402

# Written ahead of the offer line in the same write: for a first offer the phone has no
# record yet, on a re-offer it goes to the connection being replaced. Never this offer's.
# (The discard port of this machine's own loopback, should it ever be checked.)
BEFORE = "candidate:1 1 udp 2130706431 127.0.0.1 9 typ host"


def ufrag(sdp):
    return re.search(r"a=ice-ufrag:(\S+)\r\n", sdp).group(1)


@pytest.mark.parametrize("reoffer", [False, True], ids=["first-offer", "re-offer"])
def test_candidates_right_behind_the_offer_line_reach_its_connection(bridge_cmd, reoffer):
    """The whole stream is one write, so the bridge reads the candidate lines the moment
    it has read the offer line. All of them are counted for this offer, and before the
    phone knows the answer (so before it has sent the bridge anything to learn its address
    from) the bridge checks every one of the phone's sockets with this connection's
    credentials."""
    async def scenario(bridge, phones):
        pid = "tight-phone-01"
        if reoffer:
            old = Phone(bridge, pid)
            phones.append(old)
            await old.connect()
        phone = Phone(bridge, pid, watch_checks=True)
        phones.append(phone)
        await phone.offer(batch=True, before=[BEFORE])
        start = phone.offer_index
        assert phone.candidates

        await bridge.wait_log(f"🕳️ 补入拆建期候选 {len(phone.candidates)} 个", 10, start)
        assert len([t for t in bridge.logs(start) if "补入拆建期候选" in t]) == 1
        answer = bridge.events[await bridge.wait(
            lambda e: e.get("kind") == "answer" and e.get("peer") == pid, 10, start)]
        offer_sdp = phone.pc.localDescription.sdp
        await phone.wait_checked(phone.candidates,
                                 f"{ufrag(offer_sdp)}:{ufrag(answer['sdp'])}", 20)
        assert not phone._remote_set

        await phone.complete()
        bridge.send_line('{"cmd":"frame","frame":"after"}')
        assert await phone.wait_received("frames", 1, 10) == ['"after"']
        if reoffer:
            assert old.received["frames"] == []

    run_scenario(bridge_cmd, scenario)


@pytest.fixture(scope="module")
def pion_bin(tmp_path_factory):
    why = pion_driver.missing()
    if why:
        pytest.skip(why)
    binary, took = pion_driver.build(tmp_path_factory.mktemp("pion_phone"))
    print(f"\npion phone built in {took:.1f} s")
    return binary


@pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root")
@pytest.mark.parametrize("reoffer", [False, True], ids=["first-offer", "re-offer"])
def test_behind_a_port_restricted_nat_the_link_needs_the_phones_candidates(bridge_cmd,
                                                                          pion_bin, reoffer):
    """The bridge sits behind the PC's NAT with no STUN server in reach, so it has only
    its private host candidate; the phone's checks towards that address are dropped at the
    NAT. The link can only come up the other way round: the bridge, given the phone's
    candidates, checks towards the phone, which opens a mapping in the NAT that the
    phone's answers and checks then come back through. The phone's candidates go out in
    one write with its offer line."""
    async def main():
        net = NatNamespaces().create()
        bridge = None
        phones = []

        async def body():
            nonlocal bridge
            bridge = await Bridge.start(net.exec_prefix(net.pc) + bridge_cmd)
            pid = "natted-phone-01"

            def pion(batch):
                p = pion_driver.PionPhone(bridge, pid, pion_bin, batch=batch,
                                          exec_prefix=net.exec_prefix(net.phone))
                phones.append(p)
                return p
            if reoffer:
                # A first link, its candidates written once the bridge has the offer.
                await pion(batch=False).connect()
            phone = pion(batch=True)
            await phone.connect()
            start = phone.offer_index

            assert phone.candidates
            assert {c.split()[4] for c in phone.candidates} == {net.phone_addr}
            await bridge.wait_log(f"🕳️ 补入拆建期候选 {len(phone.candidates)} 个", 10, start)
            # The bridge had its private address to offer and nothing else.
            ours = [e["candidate"] for e in bridge.matching(
                lambda e: e.get("kind") == "candidate" and e.get("peer") == pid, start)]
            assert ours and all(c.split()[4] == net.pc_addr and c.split()[7] == "host"
                                for c in ours), ours
            # The phone reached the bridge at the NAT's public address, a peer-reflexive
            # candidate learned from the bridge's own check.
            pair = phone.lines("pair")[-1]["pair"]
            kind, addr, _ = pair["remote"].split()
            assert (kind, addr) == ("prflx", net.nat_public), pair
            # And the NAT did turn the phone's own attempts away.
            deadline = time.monotonic() + 10
            while net.refused() == 0:
                assert time.monotonic() < deadline, "the NAT refused nothing"
                await asyncio.sleep(0.1)

            bridge.send_line('{"cmd":"frame","frame":"through the nat"}')
            assert await phone.wait_received("frames", 1, 10) == ['"through the nat"']
            await phone.send("loxen", b"\x00nat")
            assert await phone.wait_received("loxen", 1, 10) == [b"\x00nat"]

        try:
            await asyncio.wait_for(body(), 60)
        except BaseException:
            print("--- bridge output (tail)")
            for r in (bridge.raw[-40:] if bridge else []):
                print("  ", r if r is None or len(r) < 300 else r[:297] + "...")
            for p in phones:
                print(f"--- pion phone {p.id}")
                for r in (p.io.raw[-20:] if p.io else []):
                    print("  ", r if r is None or len(r) < 300 else r[:297] + "...")
            raise
        finally:
            for p in phones:
                await p.close()
            if bridge:
                await bridge.quit()
            net.close()

    asyncio.run(main())
