"""The NAT lab (tests/peers/nat_lab.py): each router behaviour proved from outside, and the
bridge behind the PC's router reaching a phone behind another: the link comes up through
both NATs and carries frames and the echo. Timings are the benchmark's (bench/nat_bench.py).
Needs root (ip netns); the Chromium cells need the chromium package, the pion one Go and
Debian's pion."""
import asyncio
import json
import os
import pathlib
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "peers"))
import pion_driver  # noqa: E402
from aiortc_phone import Bridge, print_tail  # noqa: E402
from chromium_phone import CHROMIUM, Browser, ChromiumPhone, close_session  # noqa: E402
from nat_lab import (BEHAVIOURS, EXPECTED_BETWEEN, FIREWALL6, STUN_URL,  # noqa: E402
                     NatLab, expected_probe)

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root")


@pytest.mark.parametrize("behaviour", BEHAVIOURS)
def test_each_router_behaves_as_its_type(behaviour):
    """One LAN socket to two servers shows the mapping; packets from the same endpoint,
    the same address on another port and another address show the filtering. Both sides'
    routers of one behaviour, so the PC's and the phone's rulesets are both proved."""
    lab = NatLab(behaviour, behaviour).create()
    try:
        for side in ("pc", "phone"):
            assert lab.probe(side) == expected_probe(behaviour), side
    finally:
        lab.close()


@pytest.mark.parametrize("topology", ["hairpin", "no-hairpin", "one-lan"])
def test_one_router_joins_its_lans_as_its_type(topology):
    """Behind one port-restricted router: with hairpin the phone's datagram to the PC's
    mapping on the public address reaches the PC from that address, and nothing goes
    straight between the two LANs; without hairpin nothing gets across; on one LAN it
    goes straight. Each side still proves port-restricted to the outside."""
    lab = NatLab("port-restricted", "port-restricted", topology=topology).create()
    try:
        assert lab.probe_between() == EXPECTED_BETWEEN[topology]
        for side in ("pc", "phone"):
            assert lab.probe(side) == expected_probe("port-restricted"), side
    finally:
        lab.close()


@pytest.mark.parametrize("ipv6", ["only", "firewall"])
def test_ipv6_firewall_admits_replies_only(ipv6):
    """Each side's IPv6 is routed without NAT (the server sees the LAN's own address) and
    its router admits only replies from the endpoint the LAN sent to; IPv4 behind it is
    still its type where there is any."""
    nat = "none" if ipv6 == "only" else "port-restricted"
    lab = NatLab(nat, nat, ipv6=ipv6).create()
    try:
        for side in ("pc", "phone"):
            assert lab.probe6(side) == FIREWALL6, side
            if ipv6 == "firewall":
                assert lab.probe(side) == expected_probe(nat), side
    finally:
        lab.close()


# (PC's router, phone's router, phone, NatLab keywords): the link must come up through
# both.
CELLS = [
    ("port-restricted", "port-restricted", "chromium", {}),
    ("address-restricted", "symmetric", "chromium", {}),
    # The phone's IPv6 candidates lead nowhere, and rank with its IPv4 ones.
    ("port-restricted", "port-restricted", "pion", {"dual_stack": True}),
    # Both LANs behind one router, reaching each other only through its public address.
    ("port-restricted", "port-restricted", "chromium", {"topology": "hairpin"}),
]


@pytest.mark.parametrize("pc_nat,phone_nat,kind,kw", CELLS,
                         ids=[w.get("topology", f"{a}-{b}") + f"-{k}"
                              + ("-dual" if w.get("dual_stack") else "")
                              for a, b, k, w in CELLS])
def test_link_through_both_nats_carries_frames(bridge_cmd, pc_nat, phone_nat, kind, kw,
                                               request):
    if kind == "chromium" and not os.path.exists(CHROMIUM):
        pytest.skip(f"{CHROMIUM} is not installed")
    pion_bin = request.getfixturevalue("pion_bin") if kind == "pion" else None

    async def main():
        lab = NatLab(pc_nat, phone_nat, **kw).create()
        bridge = browser = phone = None

        async def body():
            nonlocal bridge, browser, phone
            lab.start_stun()
            bridge = await Bridge.start(lab.exec_prefix(lab.pc) + bridge_cmd)
            pid = f"nat-{kind}-01"
            if kind == "chromium":
                browser = Browser()  # known before it starts, so a time-out still closes it
                await browser.start(lab.host_view("phone"), mdns_names=False)
                phone = ChromiumPhone(bridge, browser, pid, stun=STUN_URL)
                await phone.start()
            else:
                phone = pion_driver.PionPhone(bridge, pid, pion_bin, stun=STUN_URL,
                                              exec_prefix=lab.exec_prefix(lab.phone))
            await phone.connect()
            # The bridge learnt its public address from the lab's STUN server, through
            # the redirect of its "localhost".
            ours = [e["candidate"] for e in bridge.matching(
                lambda e: e.get("kind") == "candidate" and e.get("peer") == pid)]
            assert any(c.split()[4] == lab.pc_public and c.split()[7] == "srflx"
                       for c in ours), ours
            # The phone reaches the bridge at its router's public address (behind one
            # router, the phone's own router's, looped back by hairpin).
            if kind == "chromium":
                remote = (await phone.eval("lx.selectedPair()"))["remote"].split()[0]
            else:
                remote = phone.lines("pair")[-1]["pair"]["remote"].split()[1]
            assert remote == lab.pc_public
            frames = [f'{{"seq":{i}}}' for i in range(3)]
            for f in frames:
                bridge.send_line('{"cmd":"frame","frame":%s}' % f)
            assert await phone.wait_received("frames", 3, 10) == frames
            echo = b"\x00through two nats\xff"
            await (phone.send_binary if kind == "chromium" else phone.send)("loxen", echo)
            assert await phone.wait_received("loxen", 1, 10) == [echo]

        try:
            await asyncio.wait_for(body(), 60)
        except BaseException:
            print_tail("bridge output (tail)", bridge.raw if bridge else None, 60)
            if kind == "chromium" and phone:
                for t, e in phone.page_events:
                    s = json.dumps(e)
                    print(f"  {t:.3f}", s if len(s) < 300 else s[:297] + "...")
            raise
        finally:
            if kind == "pion" and phone:
                await phone.close()
                phone = None
            await close_session(phone, browser, bridge, lab)

    t0 = time.monotonic()
    asyncio.run(main())
    print(f"cell took {time.monotonic() - t0:.1f} s")
