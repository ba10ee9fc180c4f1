"""The bridge against pion (Go) playing the phone: a second independent WebRTC stack that
trickles its candidates, declares no max-message-size and opens its channels as the DTLS
server. The phone is tests/peers/pion_phone/, built once per session."""
import asyncio
import pathlib
import re
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "peers"))
import pion_driver  # noqa: E402
from aiortc_phone import frame_lines, run_scenario, string_frame  # noqa: E402
from conftest import usrsctp_is_ours  # noqa: E402

LABELS = ("frames", "ctl", "loxen")


def logs_between(bridge, start, end):
    return [e["text"] for e in bridge.events[start:end] if e.get("ev") == "log"]


def count(items, wanted):
    return sum(1 for i in items if i == wanted)


def test_pion_links_then_echo_frames_input_and_peer_errors_flow(bridge_cmd, pion_bin):
    async def scenario(bridge, phones):
        phone = pion_driver.PionPhone(bridge, "pionlink-phone", pion_bin)
        phones.append(phone)
        await phone.connect()
        start = phone.offer_index
        await bridge.wait_telemetry("p2p_agent_open", 10, start)
        raw = [r for r in bridge.raw[start:] if r is not None]

        # Signalling: one answer, fitted to pion's offer, accepted by pion; candidates
        # went both ways through the host; ICE and DTLS came up on pion's side too.
        answers = bridge.matching(lambda e: e.get("kind") == "answer", start)
        assert len(answers) == 1
        sdp = answers[0]["sdp"]
        assert "a=extmap-allow-mixed\r\n" in phone.offer_sdp
        for line in ["a=extmap-allow-mixed", "a=setup:active", "a=mid:0",
                     "a=sctp-port:5000", "a=max-message-size:1073741823"]:
            assert f"\r\n{line}\r\n" in sdp, line
        assert "a=candidate:" not in sdp
        assert phone.lines("answered") == [{"answered": True}]
        assert phone.candidates
        from_bridge = bridge.matching(lambda e: e.get("kind") == "candidate"
                                      and e.get("peer") == phone.id, start)
        assert from_bridge
        assert {"ice": "connected"} in phone.lines("ice")
        assert {"state": "connected"} in phone.lines("state")

        assert count(raw, '{"active":true,"ev":"p2p_state","phone":"pionlink-phone"}') == 1
        assert count(raw, '{"data":{"phone":"pionlink"},"ev":"telemetry",'
                          '"kind":"p2p_agent_open"}') == 1
        logs = bridge.logs(start)
        for label in LABELS:
            assert logs.count(f"🕳️ 数据通道注册：{label}") == 1, label
            assert phone.lines("open").count({"open": label}) == 1, label
        assert logs.count("🕳️ 控制通道已开（手机 pionlink…）：操作指令走直连") == 1
        assert logs.count("🕳️ 回声通道已开（手机 pionlink…，rtctest 验收中）") == 1
        assert not [l for l in logs if "未知数据通道" in l]

        # Echo: every message comes back binary with the same bytes, up to pion's
        # largest message.
        sent = ["hello", "", b"\x00\x01\xff", "é ✓ \U0001F600", bytes(range(256)) * 200,
                b"\xab" * 65535]
        for m in sent:
            await phone.send("loxen", m)
        echoes = await phone.wait_received("loxen", len(sent), 20)
        assert echoes == [m.encode("utf-8") if isinstance(m, str) else m for m in sent]
        assert all(e["binary"] for e in phone.lines("message") if e["message"] == "loxen")

        # Frames: the exact text of each, in order, as text messages.
        raws = [r'"a \"quoted\" \u00e9 \n string"', '{"k": [1, 2],  "s" : "x"}', "null",
                "12.5e3", "[ ]", '"\u00e9\u2713"', r'"nul \u0000 inside"']
        lines, expected = frame_lines(raws, 300)
        for line in lines:
            bridge.send_line(line)
        assert await phone.wait_received("frames", len(expected), 30) == expected
        assert not any(e["binary"] for e in phone.lines("message") if e["message"] == "frames")

        # Input: what pion sends on "ctl" comes out compacted, one event per JSON value.
        mark = len(bridge.events)
        for m in [' { "b" : 1 , "a" : "<x> & y" } ', "not json", '{"a":1}{"b":2}', "7", "",
                  "[1, [2, {}]]", b'{"bin": true}', '{"end": 1}']:
            await phone.send("ctl", m)
        end = await bridge.wait(lambda e: e.get("ev") == "input" and e["data"] == {"end": 1},
                                10, mark)
        assert [r for r in bridge.raw[mark:end + 1] if '"ev":"input"' in r] == [
            r'{"data":{"b":1,"a":"\u003cx\u003e \u0026 y"},"ev":"input"}',
            '{"data":7,"ev":"input"}',
            '{"data":[1,[2,{}]],"ev":"input"}',
            '{"data":{"bin":true},"ev":"input"}',
            '{"data":{"end":1},"ev":"input"}',
        ]

        # Peer errors reach pion's "ctl" channel with their exact text.
        bridge.send_line(r'{"cmd":"peer_error","data":"token \"expired\""}')
        bridge.send_line('{"cmd":"peer_error","data":{"code": 7}}')
        assert await phone.wait_received("ctl", 2, 10) == [r'"token \"expired\""',
                                                            '{"code": 7}']
        assert phone.errors() == []
        assert phone.lines("closed") == []

    run_scenario(bridge_cmd, scenario, 60)


def test_pion_gets_frames_up_to_65535_bytes_and_no_larger_message(bridge_cmd, pion_bin):
    """pion's offer names no max-message-size, so the bridge sends it at most 65535 bytes
    per message. That is also all pion can read: a larger message would fail its channel's
    read loop and close the channel."""
    async def scenario(bridge, phones):
        phone = pion_driver.PionPhone(bridge, "pionsize-phone", pion_bin)
        phones.append(phone)
        await phone.connect()
        assert "max-message-size" not in phone.offer_sdp

        mark = len(bridge.events)
        for size in (65535, 65536, 70000):
            bridge.send_line('{"cmd":"frame","frame":%s}' % string_frame(size))
        bridge.send_line('{"cmd":"frame","frame":"end"}')
        # The channel is ordered: "end" right behind the first frame shows that neither
        # larger one was sent.
        assert await phone.wait_received("frames", 2, 20) == [string_frame(65535), '"end"']
        # One warning per refused send; the running total after the third frame counts
        # only the first.
        taken = await bridge.wait_log("🕳️ 帧入桥 #3（68KB）", 10, mark)
        total = await bridge.wait_log("🕳️ 帧发出累计", 10, taken)
        assert bridge.events[total]["text"] == "🕳️ 帧发出累计 1"
        warnings = [l for l in bridge.logs(mark) if l.startswith("⚠️")]
        assert len(warnings) == 2, warnings
        assert all(w.startswith("⚠️ 帧发送失败：") and "65535" in w for w in warnings)

        # The echo obeys the same limit: pion can send 65536 bytes, which the bridge
        # takes in but cannot send back; the failed echo costs nothing else.
        mark = len(bridge.events)
        await phone.send("loxen", b"\x11" * 65535)
        await phone.send("loxen", b"\x22" * 65536)
        await phone.send("loxen", "after")
        assert await phone.wait_received("loxen", 2, 20) == [b"\x11" * 65535, b"after"]
        assert not [l for l in bridge.logs(mark) if l.startswith(("⚠️", "❌"))]

        # The largest message pion sends in the other direction becomes one input event.
        big = '"' + "y" * 65533 + '"'
        await phone.send("ctl", big)
        i = await bridge.wait(lambda e: e.get("ev") == "input", 10, mark)
        assert bridge.raw[i] == '{"data":%s,"ev":"input"}' % big

        bridge.send_line('{"cmd":"frame","frame":"still open"}')
        assert (await phone.wait_received("frames", 3, 10))[2] == '"still open"'
        assert phone.lines("closed") == [] and phone.errors() == []

    run_scenario(bridge_cmd, scenario, 60)


def test_lost_pion_links_fall_back_once_and_one_heard_again_in_time_keeps_its_link(
        bridge_cmd, pion_bin):
    """Three pion phones at once. "gone" goes silent for good and "quit" closes its
    connection: each gets "disconnected", the fallback 5 s later, "failed" at about 30 s
    and nothing more, and "gone" then offers again. "flap" goes silent too but is heard
    again after "disconnected", within the 5-second grace, and keeps its link."""
    async def scenario(bridge, phones):
        gone, closer, flap = (pion_driver.PionPhone(bridge, f"pion{n}-phone", pion_bin)
                            for n in ("gone", "quit", "flap"))
        phones.extend([gone, closer, flap])
        await asyncio.gather(gone.connect(), closer.connect(), flap.connect())
        bridge.send_line('{"cmd":"frame","frame":1}')
        for p in (gone, closer, flap):
            await p.wait_received("frames", 1, 10)

        # When each phone sent its last packet: a window, since pion sends its last ones
        # (SCTP abort, DTLS alert) while it closes.
        mark = len(bridge.events)
        t = await gone.silence()
        last_packet = {"gone": (t, t)}
        await flap.silence()
        closing = time.monotonic()
        closer.io.send({"close": True})
        await asyncio.wait_for(closer.io.proc.wait(), 10)
        last_packet["quit"] = (closing, time.monotonic())

        def since(name, event, low, high):
            """Whether `event` came `low` to `high` seconds after `name`'s last packet."""
            first, last = last_packet[name]
            return low <= bridge.times[event] - first and bridge.times[event] - last <= high

        flap_down = await bridge.wait_log("🕳️ ICE 状态（pionflap…）：disconnected", 20, mark)
        # No link has fallen back yet (that takes 5 s more), and pion's abort has long
        # been taken in: frame 2 still goes to "gone" and "flap" (their sends only queue)
        # and fails on the closed connection with one warning. Frame 1 made three sends.
        probe = len(bridge.events)
        bridge.send_line('{"cmd":"frame","frame":2}')
        taken = await bridge.wait_log("🕳️ 帧入桥 #2（0KB）", 10, probe)
        total = await bridge.wait_log("🕳️ 帧发出累计", 10, taken)
        assert bridge.events[total]["text"] == "🕳️ 帧发出累计 5"
        failed_sends = [l for l in logs_between(bridge, probe, total) if l.startswith("⚠️")]
        assert len(failed_sends) == 1 and failed_sends[0].startswith("⚠️ 帧发送失败：")
        await flap.silence(False)
        flap_up = await bridge.wait_log("🕳️ ICE 状态（pionflap…）：connected", 10, flap_down)
        assert bridge.times[flap_up] - bridge.times[flap_down] < 4.0
        assert await flap.wait_received("frames", 2, 10) == ["1", "2"]

        told = {}
        for name in ("gone", "quit"):
            pid, short = f"pion{name}-phone", f"pion{name}"[:8]
            fell = await bridge.wait(lambda e: e.get("ev") == "p2p_state"
                                     and e.get("phone") == pid, 30, mark)
            told[name] = await bridge.wait(lambda e: e.get("kind") == "p2p_agent_fall"
                                           and e["data"]["phone"] == short, 10, mark)
            down = await bridge.wait_log(f"🕳️ ICE 状态（{short}…）：disconnected", 0, mark)
            # "disconnected" comes 5 to 7 s after the phone's last packet and the
            # fallback 5 s later; the upper bounds leave room for a loaded machine.
            assert since(name, down, 4.5, 9.0), name
            assert since(name, fell, 9.5, 15.0), name
            assert 4.5 <= bridge.times[fell] - bridge.times[down] <= 7.5, name
            assert [r for r in bridge.raw[mark:told[name] + 1] if r and short in r] == [
                f'{{"ev":"log","text":"🕳️ ICE 状态（{short}…）：disconnected"}}',
                f'{{"ev":"log","text":"⚠️ 直连暂断 5 秒未缓过来（手机 {short}…），判回落"}}',
                f'{{"ev":"log","text":"🔌 直连断开（手机 {short}…）：画面自动回落云端省流档，'
                '等手机自动重连"}',
                f'{{"active":false,"ev":"p2p_state","phone":"{pid}"}}',
                f'{{"data":{{"phone":"{short}","state":"disconnected"}},"ev":"telemetry",'
                '"kind":"p2p_agent_fall"}',
            ], name

        # Fallen links are sent nothing, not even a failing send: frame 3 adds one.
        probe = len(bridge.events)
        bridge.send_line('{"cmd":"frame","frame":3}')
        assert await flap.wait_received("frames", 3, 10) == ["1", "2", "3"]
        taken = await bridge.wait_log("🕳️ 帧入桥 #3（0KB）", 10, probe)
        total = await bridge.wait_log("🕳️ 帧发出累计", 10, taken)
        assert bridge.events[total]["text"] == "🕳️ 帧发出累计 6"
        assert not [l for l in bridge.logs(probe) if l.startswith("⚠️")]

        # A lost link fails for good 30 to 32 s after its last packet; that second
        # report of the loss writes nothing else.
        for name in ("gone", "quit"):
            short = f"pion{name}"[:8]
            failed = await bridge.wait_log(f"🕳️ ICE 状态（{short}…）：failed", 30, told[name])
            assert since(name, failed, 29.5, 36.0), name
            assert [r for r in bridge.raw[told[name] + 1:] if r and short in r] == [
                f'{{"ev":"log","text":"🕳️ ICE 状态（{short}…）：failed"}}'], name
        # The phone heard again in time never fell back, long past its grace. (Its
        # 30-second watch tick may fall in this stretch; the fallen phones get none.)
        assert bridge.times[-1] - bridge.times[flap_down] > 20
        assert not [r for r in bridge.raw[mark:] if r and "pionflap" in r
                    and "ICE 状态" not in r
                    and r != '{"ev":"watch_tick","phone":"pionflap-phone","seconds":30}']
        await flap.send("ctl", '{"still": true}')
        await bridge.wait(lambda e: e.get("ev") == "input" and e["data"] == {"still": True},
                          10, mark)

        # "gone" starts over with a new connection under the same ID; the old one, still
        # silent, is closed by the new offer and reports nothing more.
        again = pion_driver.PionPhone(bridge, "piongone-phone", pion_bin)
        phones.append(again)
        await again.connect()
        await bridge.wait_log("🕳️ ICE 状态（piongone…）：closed", 10, again.offer_index)
        bridge.send_line('{"cmd":"frame","frame":4}')
        assert await again.wait_received("frames", 1, 10) == ["4"]
        assert await flap.wait_received("frames", 4, 10) == ["1", "2", "3", "4"]
        await again.send("loxen", "back")
        assert await again.wait_received("loxen", 1, 10) == [b"back"]

        states = [r for r in bridge.raw if r and '"p2p_state"' in r]
        assert sorted(states[:3]) == [
            '{"active":true,"ev":"p2p_state","phone":"pionflap-phone"}',
            '{"active":true,"ev":"p2p_state","phone":"piongone-phone"}',
            '{"active":true,"ev":"p2p_state","phone":"pionquit-phone"}']
        assert sorted(states[3:5]) == [
            '{"active":false,"ev":"p2p_state","phone":"piongone-phone"}',
            '{"active":false,"ev":"p2p_state","phone":"pionquit-phone"}']
        assert states[5:] == ['{"active":true,"ev":"p2p_state","phone":"piongone-phone"}']
        assert len(bridge.matching(lambda e: e.get("kind") == "p2p_agent_fall")) == 2
        for p in (flap, again):
            assert p.errors() == [] and p.lines("closed") == []

    run_scenario(bridge_cmd, scenario, 100)


@pytest.mark.skipif(not usrsctp_is_ours(), reason="Debian's usrsctp lacks our correction: "
                    "frames come back only when its backed-off timer expires")
def test_frames_come_back_soon_after_a_short_dropout(bridge_cmd, pion_bin):
    """Frames flow at about 30/s when the phone's link goes dead for 3 s and comes back
    (pion's sockets drop everything both ways, closing nothing). By then SCTP's timer
    has backed off so that its next try would come about 1.5 s after the return (its
    tries go 2.54 s and 4.54 s after the cut); frames must come back well before that,
    every frame must arrive once and in order, and the link must neither fall back nor
    go "disconnected". The bound leaves a loaded machine several times the 0.15 s or so
    this takes here (bench/blackout_bench.py measures it)."""
    async def scenario(bridge, phones):
        phone = pion_driver.PionPhone(bridge, "piondip-phone", pion_bin)
        phones.append(phone)
        await phone.connect()
        mark = len(bridge.events)
        written = 0

        async def feed():
            nonlocal written
            while True:
                bridge.send_line('{"cmd":"frame","frame":%d}' % written)
                written += 1
                await asyncio.sleep(1 / 30)

        writer = asyncio.ensure_future(feed())
        try:
            await phone.wait_received("frames", 10, 10)
            await phone.silence()
            await asyncio.sleep(3)
            await phone.silence(False)
            # Its reply: from here the phone's sockets carry again.
            back = max(i for i, e in enumerate(phone.io.events) if "silent" in e)
            i = await phone.io.wait(lambda e: e.get("message") == "frames", 10, back)
            resumed = phone.io.times[i] - phone.io.times[back]
        finally:
            writer.cancel()
        await phone.wait_received("frames", written, 10)
        assert phone.received("frames") == [str(n) for n in range(written)]
        assert resumed < 1.0, f"frames came back {resumed:.2f} s after the link"
        assert not bridge.matching(lambda e: e.get("ev") == "p2p_state"
                                   and e.get("active") is False, mark)
        assert not [t for t in bridge.logs(mark) if "disconnected" in t]

    run_scenario(bridge_cmd, scenario, 60)


def test_new_offer_from_a_live_pion_replaces_its_link(bridge_cmd, pion_bin):
    async def scenario(bridge, phones):
        first = pion_driver.PionPhone(bridge, "pionagain-phone", pion_bin)
        phones.append(first)
        await first.connect()
        bridge.send_line('{"cmd":"frame","frame":"before"}')
        await first.wait_received("frames", 1, 10)

        second = pion_driver.PionPhone(bridge, "pionagain-phone", pion_bin)
        phones.append(second)
        await second.connect()
        answers = bridge.matching(lambda e: e.get("kind") == "answer")
        assert len(answers) == 2 and answers[0]["sdp"] != answers[1]["sdp"]

        # The replaced connection was closed at once: pion sees every channel end.
        for label in LABELS:
            await first.io.wait(lambda e, label=label: e.get("closed") == label, 10)
        bridge.send_line('{"cmd":"frame","frame":"after"}')
        assert await second.wait_received("frames", 1, 10) == ['"after"']
        await bridge.wait_log("🕳️ ICE 状态（pionagai…）：closed", 10, second.offer_index)
        bridge.send_line('{"cmd":"frame","frame":"still"}')
        assert await second.wait_received("frames", 2, 10) == ['"after"', '"still"']
        assert first.received("frames") == ['"before"']

        mark = len(bridge.events)
        await second.send("ctl", '{"from": "second"}')
        await bridge.wait(lambda e: e.get("ev") == "input", 10, mark)
        await second.send("loxen", "echo")
        assert await second.wait_received("loxen", 1, 10) == [b"echo"]

        # The old connection's last reports acted on nothing.
        states = [r for r in bridge.raw if r and '"p2p_state"' in r]
        assert states == ['{"active":true,"ev":"p2p_state","phone":"pionagain-phone"}'] * 2
        assert not bridge.matching(lambda e: e.get("kind") == "p2p_agent_fall")
        assert second.errors() == []

    run_scenario(bridge_cmd, scenario, 60)


def test_new_offer_within_the_grace_of_a_silent_link_is_no_fallback(bridge_cmd, pion_bin):
    """The phone goes silent, and after "disconnected" offers again from a new
    connection. The grace timer started by the old connection finds the phone's link up
    on the new one, so the host hears of no fallback at all."""
    async def scenario(bridge, phones):
        old = pion_driver.PionPhone(bridge, "pionswap-phone", pion_bin)
        phones.append(old)
        await old.connect()
        mark = len(bridge.events)
        await old.silence()
        down = await bridge.wait_log("🕳️ ICE 状态（pionswap…）：disconnected", 20, mark)
        new = pion_driver.PionPhone(bridge, "pionswap-phone", pion_bin)
        phones.append(new)
        await new.connect()
        assert bridge.times[new.open_index] - bridge.times[down] < 4.0

        # Wait past the grace (with room for a late timer) for a fallback that must not
        # come, then show the new link carries frames.
        left = bridge.times[down] + 8.0 - time.monotonic()
        with pytest.raises(TimeoutError):
            await bridge.wait(lambda e: e.get("ev") == "p2p_state" and not e["active"]
                              or e.get("kind") == "p2p_agent_fall", max(left, 0.1), mark)
        assert not [l for l in bridge.logs(mark) if l.startswith(("⚠️", "🔌"))]
        bridge.send_line('{"cmd":"frame","frame":"new"}')
        assert await new.wait_received("frames", 1, 10) == ['"new"']
        assert [r for r in bridge.raw if r and '"p2p_state"' in r] == [
            '{"active":true,"ev":"p2p_state","phone":"pionswap-phone"}'] * 2

    run_scenario(bridge_cmd, scenario, 60)


@pytest.mark.parametrize("late, take_bridge_candidates", [
    (True, True),    # pion's candidates reach the bridge's running connection
    (False, False),  # pion learns the bridge's address only from its checks
    (True, False),   # both at once: the bridge's checks must find pion
], ids=["phone-candidates-after-answer", "bridge-candidates-withheld", "both"])
def test_candidate_timings(bridge_cmd, pion_bin, late, take_bridge_candidates):
    async def scenario(bridge, phones):
        phone = pion_driver.PionPhone(bridge, "piontime-phone", pion_bin, late=late,
                                      take_bridge_candidates=take_bridge_candidates)
        phones.append(phone)
        await phone.connect()
        held = [l for l in bridge.logs() if l.startswith("🕳️ 补入拆建期候选")]
        assert held == ([] if late else [f"🕳️ 补入拆建期候选 {len(phone.candidates)} 个"])

        # pion's selected pair joins one of its own candidates to one of the bridge's
        # (as a peer-reflexive one when it was never told of them).
        (pair,) = [e["pair"] for e in phone.lines("pair")]
        ours = {" ".join(c.split()[4:6]) for c in phone.candidates}
        theirs = {" ".join(e["candidate"].split()[4:6])
                  for e in bridge.matching(lambda e: e.get("kind") == "candidate")}
        kind, address = pair["remote"].split(" ", 1)
        assert kind == ("host" if take_bridge_candidates else "prflx")
        assert address in theirs
        kind, address = pair["local"].split(" ", 1)
        assert kind == "host" and address in ours

        await phone.send("loxen", "ping")
        bridge.send_line('{"cmd":"frame","frame":"f"}')
        assert await phone.wait_received("loxen", 1, 10) == [b"ping"]
        assert await phone.wait_received("frames", 1, 10) == ['"f"']
        assert phone.errors() == []

    run_scenario(bridge_cmd, scenario, 60)


def test_pion_closing_its_frames_channel_costs_a_warning_per_frame(bridge_cmd, pion_bin):
    """The bridge answers pion's stream reset, so pion sees the channel closed. The
    channel stays the phone's frames target, and each frame fails on it with one
    warning; the link is not lost and the other channels carry on."""
    async def scenario(bridge, phones):
        phone = pion_driver.PionPhone(bridge, "pionshut-phone", pion_bin)
        phones.append(phone)
        await phone.connect()
        bridge.send_line('{"cmd":"frame","frame":1}')
        await phone.wait_received("frames", 1, 10)
        phone.io.send({"close_channel": "frames"})
        await phone.io.wait(lambda e: e.get("closed") == "frames", 10)

        mark = len(bridge.events)
        for n in (2, 3):
            bridge.send_line('{"cmd":"frame","frame":%d}' % n)
        taken = await bridge.wait_log("🕳️ 帧入桥 #3（0KB）", 10, mark)
        total = await bridge.wait_log("🕳️ 帧发出累计", 10, taken)
        logs = logs_between(bridge, mark, total + 1)
        failed = "⚠️ 帧发送失败：.*closed.*"
        patterns = ["🕳️ 帧入桥 #2（0KB）", failed, "🕳️ 帧发出累计 1",
                    "🕳️ 帧入桥 #3（0KB）", failed, "🕳️ 帧发出累计 1"]
        assert len(logs) == len(patterns) and all(
            re.fullmatch(p, l) for p, l in zip(patterns, logs)), logs

        await phone.send("ctl", '{"after": "close"}')
        await bridge.wait(lambda e: e.get("ev") == "input", 10, mark)
        await phone.send("loxen", "echo")
        assert await phone.wait_received("loxen", 1, 10) == [b"echo"]
        bridge.send_line('{"cmd":"peer_error","data":"e"}')
        assert await phone.wait_received("ctl", 1, 10) == ['"e"']
        assert phone.received("frames") == ["1"]
        assert phone.lines("closed") == [{"closed": "frames"}]
        assert not bridge.matching(lambda e: e.get("ev") == "p2p_state"
                                   and e.get("active") is False)

    run_scenario(bridge_cmd, scenario, 60)


@pytest.mark.parametrize("family", ["udp4", "udp6"])
def test_each_address_family_carries_bursts_both_ways(bridge_cmd, pion_bin, family):
    """pion gathers one family only, so the pair is of that family. About 9 MB go each
    way at once, pion's echo burst and the host's frames near pion's limit: each message
    crosses in many chunks, and both receive windows fill and drain many times over."""
    async def scenario(bridge, phones):
        phone = pion_driver.PionPhone(bridge, f"pion{family}-phone", pion_bin, family=family)
        phones.append(phone)
        await phone.connect()
        (pair,) = [e["pair"] for e in phone.lines("pair")]
        colon = family == "udp6"
        assert [(":" in pair[end].split()[1]) for end in ("local", "remote")] == [colon] * 2

        frames = ['"%04d%s"' % (n, chr(0x61 + n % 26) * 59994) for n in range(150)]
        for f in frames:
            bridge.send_line('{"cmd":"frame","frame":%s}' % f)
        echoes = [bytes([n]) * 60000 for n in range(150)]
        for m in echoes:
            await phone.send("loxen", m)
        assert await phone.wait_received("loxen", len(echoes), 60) == echoes
        assert await phone.wait_received("frames", len(frames), 60) == frames
        assert not [l for l in bridge.logs() if l.startswith(("⚠️", "❌"))]
        assert phone.errors() == []

    run_scenario(bridge_cmd, scenario, 90)
