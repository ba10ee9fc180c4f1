"""Headless Chromium as a real phone against the bridge, end to end.

Each scenario makes two network namespaces joined by a veth pair (tests/peers/
chromium_phone.Namespaces): the browser runs in one, the bridge in the other, so the
browser's traffic, its multicast DNS and the bridge's own queries stay on that link and
nothing reaches the machine's network. Needs root (ip netns) and the chromium package.
"""
import asyncio
import json
import os
import pathlib
import random
import re
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "peers"))
from chromium_phone import (CHROMIUM, LABELS, Browser, ChromiumPhone,  # noqa: E402
                            close_session, print_bridge_tail)
from netns import Namespaces  # noqa: E402
from aiortc_phone import Bridge, frame_lines, string_frame  # noqa: E402

pytestmark = [
    pytest.mark.skipif(not os.path.exists(CHROMIUM), reason=f"{CHROMIUM} is not installed"),
    pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root"),
]

PHONE = "chromium-phone-01"
SHORT = PHONE[:8]


def run(bridge_cmd, scenario, mdns_names, limit=60, **phone_args):
    """Makes the namespaces, starts the bridge in one and the browser in the other, runs
    `scenario(ns, bridge, phone)`; the whole is bounded by `limit` seconds. Whatever
    happens, the browser, the bridge and any process left in either namespace are ended
    and both namespaces deleted."""
    timing = {}

    async def main():
        ns = Namespaces().create()
        bridge = browser = phone = None
        t0 = time.monotonic()

        async def body():
            nonlocal bridge, browser, phone
            bridge = await Bridge.start(ns.exec_prefix(ns.bridge) + bridge_cmd)
            browser = Browser()  # known before it starts, so a time-out still closes it
            await browser.start(ns, mdns_names=mdns_names)
            timing["browser start"] = browser.started_in
            phone = ChromiumPhone(bridge, browser, PHONE, **phone_args)
            await phone.start()
            t = time.monotonic()
            await phone.connect()
            timing["connect"] = time.monotonic() - t
            await scenario(ns, bridge, phone)
            # Neither the browser's background traffic nor its name lookups tried to leave.
            assert ns.stray_packets() == 0

        try:
            await asyncio.wait_for(body(), limit)
        except BaseException:
            print_bridge_tail(bridge, 60)
            print("--- page events")
            for t, e in (phone.page_events if phone else []):
                s = json.dumps(e)
                print(f"  {t - t0:7.3f}", s if len(s) < 300 else s[:297] + "...")
            if browser:
                print("--- browser stderr (tail)\n" + browser.stderr_tail())
            raise
        finally:
            await close_session(phone, browser, bridge, ns)
        timing["total"] = time.monotonic() - t0

    asyncio.run(main())
    print("timing:", ", ".join(f"{k} {v:.2f} s" for k, v in timing.items()))
    return timing


def candidate_address(text):
    return text.split()[4]


def test_real_addresses_offer_channels_echo_frames_and_input(bridge_cmd):
    """With its real addresses: the offer and candidates through the host, every channel
    open at both ends, the echo byte for byte, frames in order, input back."""
    async def scenario(ns, bridge, phone):
        start = phone.offer_index
        # Candidates both ways, real addresses on both sides.
        assert phone.candidates
        assert {candidate_address(c) for c in phone.candidates} <= \
            {ns.phone_addr, ns.phone_addr6}, phone.candidates
        assert ns.phone_addr in {candidate_address(c) for c in phone.candidates}
        assert all(" generation 0 ufrag " in c for c in phone.candidates)
        assert phone.bridge_candidates
        assert {candidate_address(c) for c in phone.bridge_candidates} <= \
            {ns.bridge_addr, ns.bridge_addr6}, phone.bridge_candidates
        assert "a=max-message-size:262144" in phone.offer_sdp
        # The browser's send limit is the smaller of its own and the answer's: the
        # bridge's answer does not lower it.
        assert await phone.eval("lx.maxMessageSize()") == 262144

        await bridge.wait_telemetry("p2p_agent_open", 10, start)
        raw = [r for r in bridge.raw[start:] if r is not None]
        assert raw.count(f'{{"active":true,"ev":"p2p_state","phone":"{PHONE}"}}') == 1
        assert f'{{"data":{{"phone":"{SHORT}"}},"ev":"telemetry","kind":"p2p_agent_open"}}' \
            in raw
        logs = bridge.logs(start)
        for t in [f"🕳️ 控制通道已开（手机 {SHORT}…）：操作指令走直连",
                  f"🕳️ 回声通道已开（手机 {SHORT}…，rtctest 验收中）",
                  f"🕳️ ICE 状态（{SHORT}…）：checking", f"🕳️ ICE 状态（{SHORT}…）：connected"]:
            assert logs.count(t) == 1, t
        assert phone.states == {l: ["open"] for l in LABELS}
        pair = await phone.eval("lx.selectedPair()")
        assert pair["remote"].split()[0] in (ns.bridge_addr, ns.bridge_addr6), pair

        # The echo: every message comes back as binary with the same bytes, whether it
        # went out as text or binary, empty or larger than one SCTP chunk.
        big = random.Random(7).randbytes(200_000)
        sent = [("text", "hello"), ("text", ""), ("binary", b"\x00\x01\xff"),
                ("binary", b""), ("text", "héllo ✓ \u2028"), ("binary", big)]
        for kind, m in sent:
            if kind == "text":
                await phone.send_text("loxen", m)
            else:
                await phone.send_binary("loxen", m)
        echoes = await phone.wait_received("loxen", len(sent), 20)
        assert all(isinstance(e, bytes) for e in echoes)
        assert echoes == [m.encode() if kind == "text" else m for kind, m in sent]

        # Frames: each the exact JSON text the host wrote, in the order of the lines,
        # among them one of 200,000 bytes (Chromium takes up to 262,144) and an empty one.
        raws = [r'"a \"quoted\" \u00e9 \n string"', '{"k": [1, 2],  "s" : "x"}', "null",
                "12.5e3", string_frame(200_000), "[ ]"]
        lines, expected = frame_lines(raws, 100)
        for line in lines:
            bridge.send_line(line)
        got = await phone.wait_received("frames", len(expected), 30)
        assert all(isinstance(m, str) for m in got)
        assert [len(m) for m in got] == [len(m) for m in expected]
        assert got == expected

        # Input: a "ctl" message, text or binary, comes back as one compacted event.
        mark = len(bridge.events)
        await phone.send_text("ctl", '{"op": "tap", "x": 10, "y": 20}')
        await phone.send_binary("ctl", b'{ "op" : "key", "code": "<A>&" }')
        await phone.send_text("ctl", "not json")
        await phone.send_text("ctl", '{"op": "last"}')
        last = await bridge.wait(lambda e: e.get("ev") == "input"
                                 and e["data"] == {"op": "last"}, 20, mark)
        inputs = [r for r in bridge.raw[mark:last + 1] if r and '"ev":"input"' in r]
        assert inputs == [
            '{"data":{"op":"tap","x":10,"y":20},"ev":"input"}',
            r'{"data":{"op":"key","code":"\u003cA\u003e\u0026"},"ev":"input"}',
            '{"data":{"op":"last"},"ev":"input"}',
        ]

        # A peer error reaches the phone's "ctl" as the exact text the host wrote.
        bridge.send_line('{"cmd":"peer_error","data":{"why": "x", "n": [1]}}')
        assert await phone.wait_received("ctl", 1, 10) == ['{"why": "x", "n": [1]}']

    run(bridge_cmd, scenario, mdns_names=False)


@pytest.mark.parametrize("relay_bridge_candidates", [True, False],
                         ids=["bridge-candidates-relayed", "bridge-candidates-withheld"])
def test_mdns_host_candidates(bridge_cmd, relay_bridge_candidates):
    """Chromium's default: its host candidates are ".local" names. With the bridge's
    candidates relayed the browser can reach the bridge and be learned as peer-reflexive;
    with them withheld the browser knows no address of the bridge at all, so the link
    comes up only if the bridge resolves the names by multicast DNS and checks towards
    the browser first."""
    async def scenario(ns, bridge, phone):
        assert phone.candidates
        for c in phone.candidates:
            assert re.fullmatch(r"[0-9a-f-]{36}\.local", candidate_address(c)), c
        assert not any(a in c for c in phone.candidates
                       for a in (ns.phone_addr, ns.phone_addr6))
        assert phone.states == {l: ["open"] for l in LABELS}

        pair = await phone.eval("lx.selectedPair()")
        host_ports = {e["candidate"].split()[5] for e in bridge.matching(
            lambda e: e.get("kind") == "candidate" and e.get("peer") == PHONE)}
        if not relay_bridge_candidates:
            assert phone.bridge_candidates == []
            # The browser learned the bridge from the bridge's own check: the remote end
            # of its pair is peer-reflexive, on one of the bridge's host sockets.
            _, port, kind = pair["remote"].rsplit(" ", 2)
            assert kind == "prflx", pair
            assert port in host_ports, (pair, host_ports)

        await phone.send_binary("loxen", b"\x00mdns\xff")
        assert await phone.wait_received("loxen", 1, 10) == [b"\x00mdns\xff"]
        bridge.send_line('{"cmd":"frame","frame":%s}' % string_frame(200_000))
        bridge.send_line('{"cmd":"frame","frame":"after"}')
        assert await phone.wait_received("frames", 2, 20) == [string_frame(200_000), '"after"']

    run(bridge_cmd, scenario, mdns_names=True, relay_bridge_candidates=relay_bridge_candidates)


def test_silent_browser_falls_back_once(bridge_cmd):
    """Everything from the browser is dropped on the bridge's input hook: the bridge
    reports "disconnected", then after its 5 s grace exactly one "p2p_state" false, about
    10 to 12 s after the browser's last packet. Let through again, the browser's link
    recovers, but the phone stays fallen back: no frames, no peer errors, no second event,
    until it offers again."""
    async def scenario(ns, bridge, phone):
        bridge.send_line('{"cmd":"frame","frame":1}')
        await phone.wait_received("frames", 1, 10)

        # The echo of this message shows the bridge has heard the browser up to now, and
        # leaves nothing of the browser's own unacknowledged when the drop starts.
        before = time.monotonic()
        await phone.send_text("loxen", "last")
        await phone.wait_received("loxen", 1, 10)
        ns.silence_phone()
        silenced = time.monotonic()
        mark = len(bridge.events)

        told = await bridge.wait(lambda e: e.get("kind") == "p2p_agent_fall", 30, mark)
        fell = await bridge.wait(lambda e: e.get("ev") == "p2p_state", 0, mark)
        down = await bridge.wait_log(f"🕳️ ICE 状态（{SHORT}…）：disconnected", 0, mark)
        # The browser's last packet reached the bridge between `before` and `silenced`;
        # "disconnected" comes 5 to 7 s after it, the fallback 5 s later. The bounds leave
        # room for a loaded machine.
        print(f"disconnected {bridge.times[down] - silenced:.2f} s, fallback "
              f"{bridge.times[fell] - silenced:.2f} s after the drop began")
        assert 4.5 <= bridge.times[down] - before and bridge.times[down] - silenced <= 10
        assert 9.5 <= bridge.times[fell] - before and bridge.times[fell] - silenced <= 16

        about = [r for r in bridge.raw[mark:told + 1] if r and SHORT in r]
        assert about == [
            f'{{"ev":"log","text":"🕳️ ICE 状态（{SHORT}…）：disconnected"}}',
            f'{{"ev":"log","text":"⚠️ 直连暂断 5 秒未缓过来（手机 {SHORT}…），判回落"}}',
            f'{{"ev":"log","text":"🔌 直连断开（手机 {SHORT}…）：画面自动回落云端省流档，等手机自动重连"}}',
            f'{{"active":false,"ev":"p2p_state","phone":"{PHONE}"}}',
            f'{{"data":{{"phone":"{SHORT}","state":"disconnected"}},"ev":"telemetry",'
            '"kind":"p2p_agent_fall"}',
        ]

        # Let the browser through again: the bridge's ICE hears it and is connected again,
        # the echo channel works, but frames and peer errors no longer go to this phone.
        ns.unsilence_phone()
        await bridge.wait_log(f"🕳️ ICE 状态（{SHORT}…）：connected", 20, told)
        bridge.send_line('{"cmd":"peer_error","data":{"why":"y"}}')
        bridge.send_line('{"cmd":"frame","frame":2}')
        bridge.send_line('{"cmd":"frame","frame":3}')
        # Host lines are handled in order; a frame with somewhere to go has its count of
        # sends logged after its own line, one with no target is dropped silently.
        two = await bridge.wait_log("🕳️ 帧入桥 #2（0KB）", 10, told)
        three = await bridge.wait_log("🕳️ 帧入桥 #3（0KB）", 10, two)
        assert not [e for e in bridge.events[two:three]
                    if e.get("ev") == "log" and "帧发出累计" in e["text"]]
        # The echo channel still works; anything sent on "frames" or "ctl" before the
        # probe's echo would have come first.
        await phone.send_text("loxen", "probe")
        await phone.wait_received("loxen", 2, 20)
        assert phone.received["loxen"] == [b"last", b"probe"]
        assert phone.received["frames"] == ["1"]
        assert phone.received["ctl"] == []
        states = bridge.matching(lambda e: e.get("ev") == "p2p_state", mark)
        assert states == [{"active": False, "ev": "p2p_state", "phone": PHONE}]
        assert len(bridge.matching(lambda e: e.get("kind") == "p2p_agent_fall", mark)) == 1

        # As a fallen-back phone does, it offers again (a new page, a new connection):
        # the link is up once more and the old connection is closed by the bridge.
        again = ChromiumPhone(bridge, phone.browser, PHONE)
        try:
            await again.start()
            await again.connect()
            bridge.send_line('{"cmd":"frame","frame":4}')
            assert await again.wait_received("frames", 1, 10) == ["4"]
            states = bridge.matching(lambda e: e.get("ev") == "p2p_state", mark)
            assert [s["active"] for s in states] == [False, True]
            for label in LABELS:
                await phone.wait_page(lambda e, l=label: e["t"] == "close" and e["label"] == l,
                                      10)
            assert phone.received["frames"] == ["1"]
        finally:
            again.stop()

    run(bridge_cmd, scenario, mdns_names=False)


def test_browser_closes_frames_and_opens_channels_on_the_live_link(bridge_cmd):
    """Channels come and go on an established association: the browser closes "frames"
    (a stream reset, which Chromium reports closed only once the bridge has reset its side
    too), then opens a second "ctl" and an unknown label by DCEP alone."""
    async def scenario(ns, bridge, phone):
        bridge.send_line('{"cmd":"frame","frame":"f1"}')
        assert await phone.wait_received("frames", 1, 10) == ['"f1"']

        await phone.close_channel("frames")
        # The frames channel stays the phone's target: each later frame fails to send,
        # with one warning line per send, and the link is not reported down.
        mark = len(bridge.events)
        bridge.send_line('{"cmd":"frame","frame":"f2"}')
        bridge.send_line('{"cmd":"frame","frame":"f3"}')
        end = await bridge.wait_log("🕳️ 帧发出累计", 10,
                                    await bridge.wait_log("🕳️ 帧入桥 #3（0KB）", 10, mark))
        logs = [e["text"] for e in bridge.events[mark:end + 1] if e.get("ev") == "log"]
        assert [t if not t.startswith("⚠️ 帧发送失败：") else "warning" for t in logs] == [
            "🕳️ 帧入桥 #2（0KB）", "warning", "🕳️ 帧发出累计 1",
            "🕳️ 帧入桥 #3（0KB）", "warning", "🕳️ 帧发出累计 1"]
        assert not bridge.matching(lambda e: e.get("ev") == "p2p_state", mark)

        # A second "ctl" takes the first one's place for peer errors; its input arrives.
        first_ctl = next(e["id"] for _, e in phone.page_events
                         if e["t"] == "open" and e["label"] == "ctl")
        mark = len(bridge.events)
        await phone.open_channel("ctl")
        await phone.open_channel("Frames")
        second_ctl = [e["id"] for _, e in phone.page_events
                      if e["t"] == "open" and e["label"] == "ctl"][-1]
        assert second_ctl != first_ctl
        await bridge.wait_log("⚠️ 未知数据通道 Frames，忽略", 10, mark)
        logs = bridge.logs(mark)
        assert logs.count("🕳️ 数据通道注册：ctl") == 1
        assert logs.count(f"🕳️ 控制通道已开（手机 {SHORT}…）：操作指令走直连") == 1
        assert "🕳️ 数据通道注册：Frames" in logs
        await phone.send_text("ctl", '{"from": "second"}')
        await bridge.wait(lambda e: e.get("ev") == "input" and e["data"] == {"from": "second"},
                          10, mark)
        bridge.send_line('{"cmd":"peer_error","data":"to the second"}')
        await phone.wait_received("ctl", 1, 10)
        got = [e for _, e in phone.page_events if e["t"] == "msg" and e["label"] == "ctl"]
        assert [(e["id"], e["text"]) for e in got] == [(second_ctl, '"to the second"')]

        # The unknown channel carries nothing anywhere; the echo still works.
        mark = len(bridge.events)
        await phone.send_text("Frames", '{"x": 1}')
        await phone.send_text("loxen", "still here")
        await phone.wait_received("loxen", 1, 10)
        assert phone.received["loxen"] == [b"still here"]
        assert phone.received.get("Frames", []) == []
        assert not bridge.matching(lambda e: e.get("ev") == "input", mark)
        assert phone.states["frames"] == ["open", "close"]

    run(bridge_cmd, scenario, mdns_names=False)
