"""Frames to headless Chromium over a bad link: random loss with a delay each way, and a
3 s blackout, while 200,000-byte frames flow with four unacknowledged.

The browser and the bridge run in two namespaces joined by a veth pair (netns.Namespaces);
loss, delay and the blackout are set on both namespaces' input hooks (hostile.HostileLink:
nftables, and nfq_delay through NFQUEUE, compiled here on first use). The page checks
every frame (length, order, none skipped) and acknowledges it on "ctl".

These assert only what must hold on any machine: every frame arrives whole and in order,
and the link is never given up. Speed under loss is measured by bench/hostile_bench.py.
Needs root, the chromium package, iptables and libnetfilter-queue-dev.
"""
import asyncio
import ctypes.util
import json
import os
import pathlib
import shutil
import sys

import subprocess
import textwrap

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "peers"))
from aiortc_phone import Bridge  # noqa: E402
from chromium_frames import feed_bridge, install_frame_sink  # noqa: E402
from chromium_phone import (CHROMIUM, Browser, ChromiumPhone, close_session,  # noqa: E402
                            print_bridge_tail)
from hostile import HostileLink, build_delay_tool  # noqa: E402
from netns import Namespaces, nft, nft_counter  # noqa: E402

pytestmark = [
    pytest.mark.skipif(not os.path.exists(CHROMIUM), reason=f"{CHROMIUM} is not installed"),
    pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root"),
    pytest.mark.skipif(not shutil.which("iptables"), reason="iptables is not installed"),
    pytest.mark.skipif(not ctypes.util.find_library("netfilter_queue"),
                       reason="libnetfilter-queue is not installed"),
]

PHONE = "chromium-hostile-01"


@pytest.fixture(scope="module")
def delay_tool(tmp_path_factory):
    return build_delay_tool(tmp_path_factory.mktemp("nfq_delay"))


def run(bridge_cmd, delay_tool, scenario, limit=90):
    """Namespaces, the bridge, one browser phone connected on a clean link with the
    checking frame sink; then `scenario(link, bridge, phone)`. Everything is ended and
    both namespaces deleted whatever happens."""
    async def main():
        ns = Namespaces().create()
        link = HostileLink([ns.bridge, ns.phone], delay_tool)
        bridge = browser = phone = None

        async def body():
            nonlocal bridge, browser, phone
            bridge = await Bridge.start(ns.exec_prefix(ns.bridge) + bridge_cmd)
            browser = Browser()
            await browser.start(ns, mdns_names=False)
            phone = ChromiumPhone(bridge, browser, PHONE)
            await phone.start()
            await phone.connect()
            await install_frame_sink(phone)
            await scenario(link, bridge, phone)

        try:
            await asyncio.wait_for(body(), limit)
        except BaseException:
            print_bridge_tail(bridge, 40)
            if browser:
                print("--- browser stderr (tail)\n" + browser.stderr_tail(2000))
            raise
        finally:
            link.close()
            await close_session(phone, browser, bridge, ns)

    asyncio.run(main())


def test_link_faults_fall_on_datagrams_not_on_segmented_sends():
    """The bridge sends runs of equal-sized datagrams as one segmented message (UDP GSO);
    the link's loss rules must still meet them one by one, as on a real wire, or a lost
    "packet" would be a whole run. 16 datagrams in one send cross the phone's input hook
    as 16 packets."""
    ns = Namespaces().create()
    try:
        nft(ns.phone, "table inet lxgso {\n counter seen {}\n"
                      " chain input { type filter hook input priority -200; policy accept;\n"
                      "  udp dport 9 counter name seen\n }\n}\n")
        send = textwrap.dedent(f"""
            import socket, struct
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.sendmsg([bytes(16 * 1200)],
                      [(socket.SOL_UDP, 103, struct.pack("H", 1200))],  # UDP_SEGMENT
                      0, ("{ns.phone_addr}", 9))
            """)
        subprocess.run(ns.exec_prefix(ns.bridge) + [sys.executable, "-c", send], check=True,
                       timeout=30)
        assert nft_counter(ns.phone, "inet", "lxgso", "seen") == 16
    finally:
        ns.close()


def assert_link_kept(bridge, r, frames):
    """Every frame written was acknowledged, whole and in order, and the phone was never
    given up."""
    print(json.dumps({k: r[k] for k in ("frames", "written", "mb_s", "lat_med", "lat_p95",
                                        "seconds")}))
    assert r["bad"] == []
    assert r["missing"] == []
    assert r["frames"] == r["written"] == frames
    assert bridge.matching(lambda e: e.get("ev") == "p2p_state" and e.get("active") is False) \
        == []
    assert not [t for t in bridge.logs() if "🔌" in t or "判回落" in t]


def test_frames_survive_loss_and_delay(bridge_cmd, delay_tool):
    """5% of UDP lost at each end and 5 ms added each way: frames written for 6 s (as many
    as the link takes, four at a time) all arrive, whole and in order, without a
    fallback."""
    async def scenario(link, bridge, phone):
        link.set(loss=5, delay_ms=5)
        r = await feed_bridge(bridge, phone, 0, frames=10**6, seconds=6, drain_timeout=45)
        assert r["written"] >= 4
        assert_link_kept(bridge, r, r["written"])
        assert r["lat_med"] >= 0.01  # the delay was on the path: 5 ms each way at least

    run(bridge_cmd, delay_tool, scenario)


def test_three_second_blackout_loses_nothing_and_does_not_fall_back(bridge_cmd, delay_tool):
    """The link goes dead for 3 s while frames flow, then comes back: the frames written
    before and during the cut all arrive, frames written afterwards too, and the bridge
    neither falls back nor reports "disconnected"."""
    async def scenario(link, bridge, phone):
        mark = len(bridge.events)
        feed = asyncio.ensure_future(feed_bridge(bridge, phone, 0, frames=10**6, seconds=6,
                                                 drain_timeout=45))
        # Frames are on their way before the cut: one acknowledged, more in flight.
        await bridge.wait(lambda e: e.get("ev") == "input", 20, mark)
        link.blackout()
        await asyncio.sleep(3)
        link.restore()
        r = await feed
        assert r["written"] >= 5
        assert_link_kept(bridge, r, r["written"])
        # The link still carries frames: the sender recovered rather than only delivering
        # what it held during the cut.
        r = await feed_bridge(bridge, phone, r["next_seq"], frames=4, seconds=30,
                              drain_timeout=30)
        assert_link_kept(bridge, r, 4)
        assert not [t for t in bridge.logs(mark) if "disconnected" in t]

    run(bridge_cmd, delay_tool, scenario)
