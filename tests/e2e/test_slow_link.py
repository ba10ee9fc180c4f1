"""A phone watching through a link slower than the frames the host offers.

The bridge and a headless Chromium phone sit at the two ends of a 10 Mbit/s bottleneck
(tests/peers/bottleneck.py: a tail-drop FIFO of 100 ms of the rate and 10 ms each way,
between two taps in network namespaces of the test's own). The host writes 100,000-byte
frames at 30 a second, 24 Mbit/s, each stamped with its write time; the phone opened
"frames" with maxPacketLifeTime 300, as a phone app that wants a live picture does, so
what arrives must be fresh: with the frames kept in the bridge's queue regardless of their
lifetime, a frame's age grows by about a second every two seconds. The bounds here are
generous, for a loaded machine; bench/bottleneck_bench.py measures the figures. Needs
root and the chromium package.
"""
import asyncio
import json
import os
import pathlib
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "peers"))
from aiortc_phone import Bridge  # noqa: E402
from chromium_phone import (CHROMIUM, Browser, ChromiumPhone, close_session,  # noqa: E402
                            print_bridge_tail)
from live_frames import age_figures, age_sink, install_age_sink, pace_frames  # noqa: E402
from netns import BottleneckNamespaces  # noqa: E402

pytestmark = [
    pytest.mark.skipif(not os.path.exists(CHROMIUM), reason=f"{CHROMIUM} is not installed"),
    pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root"),
]

PHONE = "slow-link-phone-01"
FRAME_BYTES = 100_000
FPS = 30
FRAMES = 180  # 6 s


def test_frames_on_a_lifetime_channel_stay_fresh_through_a_slow_link(bridge_cmd):
    async def main():
        ns = BottleneckNamespaces(rate_mbit=10, queue_ms=100, delay_ms=10).create()
        bridge = browser = phone = None
        try:
            bridge = await Bridge.start(ns.exec_prefix(ns.bridge) + bridge_cmd)
            browser = Browser()
            await browser.start(ns, mdns_names=False)
            phone = ChromiumPhone(bridge, browser, PHONE,
                                  channel_options={"frames": {"maxPacketLifeTime": 300}})
            await phone.start()
            await phone.connect()
            await install_age_sink(phone, FRAME_BYTES)
            written = await pace_frames(bridge, FRAMES, FPS, FRAME_BYTES)
            # Wait for a frame of the last third of a second to arrive: with the lifetime
            # kept it comes within the lifetime, without it after the whole backlog.
            deadline = time.monotonic() + 30
            while True:
                sink = await age_sink(phone)
                if sink["seq"] and sink["seq"][-1] >= FRAMES - FPS // 3:
                    break
                assert time.monotonic() < deadline, f"last frames never arrived: {sink['seq'][-5:]}"
                await asyncio.sleep(0.2)
            fig = age_figures(sink, written)
            print("fresh frames:", json.dumps(fig))
            # Every frame counts as sent, dropped on the way or not: the running total
            # logged with the last frame.
            i = await bridge.wait_log(f"帧入桥 #{FRAMES}（", 10)
            j = await bridge.wait_log("帧发出累计", 10, i)
            assert bridge.events[j]["text"].endswith(f" {FRAMES}"), bridge.events[j]["text"]
            assert fig["broken"] == 0
            # At 10 Mbit/s the link carries about 38% of the frames; the bound leaves room
            # for a loaded machine, and fails a sender that gives up on the path.
            assert fig["whole"] >= 0.15, fig
            # Frames whose lifetime is 0.3 s; without it they reach 3 s and more here.
            assert fig["p99"] <= 1.2, fig
            assert ns.stray_packets() == 0
        except BaseException:
            print_bridge_tail(bridge, 40)
            if browser:
                print("--- browser stderr (tail)\n" + browser.stderr_tail())
            raise
        finally:
            await close_session(phone, browser, bridge, ns)
            print("link counters:", ns.link_counters)

    asyncio.run(asyncio.wait_for(main(), 90))
