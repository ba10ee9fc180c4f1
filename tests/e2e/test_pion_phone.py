"""The bridge against pion (Go) playing the phone: a second independent WebRTC stack that
trickles its candidates, declares no max-message-size and opens its channels as the DTLS
server. The phone is tests/peers/pion_phone/, built once per session."""
import asyncio
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "peers"))
import pion_driver  # noqa: E402
from aiortc_phone import run_scenario  # noqa: E402

LABELS = ("frames", "ctl", "loxen")


@pytest.fixture(scope="session")
def pion_bin(tmp_path_factory):
    why = pion_driver.missing()
    if why:
        pytest.skip(why)
    binary, took = pion_driver.build(tmp_path_factory.mktemp("pion_phone"))
    print(f"\npion phone built in {took:.1f} s")
    return binary


def string_frame(size):
    """A JSON string frame whose raw text takes exactly `size` bytes."""
    return '"' + "x" * (size - 2) + '"'


def count(items, wanted):
    return sum(1 for i in items if i == wanted)


def test_pion_links_then_echo_frames_input_and_peer_errors_flow(bridge_cmd, pion_bin):
    async def scenario(bridge, phones):
        phone = pion_driver.PionPhone(bridge, "pionlink-phone", pion_bin)
        phones.append(phone)
        await phone.connect()
        start = phone.offer_index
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
        lines = ['{"cmd":"frame","frame":%s}' % r for r in raws]
        lines.append('{"cmd":"frame"}')  # no "frame": an empty message
        expected = raws + [""]
        for n in range(300):
            lines.append('{"cmd":"frame","frame":{"n": %d}}' % n)
            expected.append('{"n": %d}' % n)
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


def test_silent_pion_falls_back_once_while_one_heard_again_in_time_keeps_its_link(
        bridge_cmd, pion_bin):
    """Two pion phones go silent together. One stays silent: "disconnected", the
    fallback 5 s later, "failed" at about 30 s and nothing more; it then offers again.
    The other is heard again after "disconnected", within the 5-second grace, and keeps
    its link and its frames."""
    async def scenario(bridge, phones):
        gone, back = (pion_driver.PionPhone(bridge, i, pion_bin)
                      for i in ("pionfall-phone", "pionflap-phone"))
        phones.extend([gone, back])
        await asyncio.gather(gone.connect(), back.connect())
        bridge.send_line('{"cmd":"frame","frame":1}')
        for p in (gone, back):
            await p.wait_received("frames", 1, 10)

        mark = len(bridge.events)
        last_packet = await gone.silence()
        await back.silence()
        back_down = await bridge.wait_log("🕳️ ICE 状态（pionflap…）：disconnected", 20, mark)
        await back.silence(False)
        back_up = await bridge.wait_log("🕳️ ICE 状态（pionflap…）：connected", 10, back_down)
        assert bridge.times[back_up] - bridge.times[back_down] < 4.0

        fell = await bridge.wait(lambda e: e.get("ev") == "p2p_state", 30, mark)
        told = await bridge.wait(lambda e: e.get("kind") == "p2p_agent_fall", 10, mark)
        down = await bridge.wait_log("🕳️ ICE 状态（pionfall…）：disconnected", 0, mark)
        # "disconnected" comes 5 to 7 s after the phone's last packet and the fallback
        # 5 s later; the upper bounds leave room for a loaded machine.
        assert 4.5 <= bridge.times[down] - last_packet <= 9.0
        assert 9.5 <= bridge.times[fell] - last_packet <= 15.0
        assert 4.5 <= bridge.times[fell] - bridge.times[down] <= 7.5
        assert [r for r in bridge.raw[mark:told + 1] if r and "pionfall" in r] == [
            '{"ev":"log","text":"🕳️ ICE 状态（pionfall…）：disconnected"}',
            '{"ev":"log","text":"⚠️ 直连暂断 5 秒未缓过来（手机 pionfall…），判回落"}',
            '{"ev":"log","text":"🔌 直连断开（手机 pionfall…）：画面自动回落云端省流档，等手机自动重连"}',
            '{"active":false,"ev":"p2p_state","phone":"pionfall-phone"}',
            '{"data":{"phone":"pionfall","state":"disconnected"},"ev":"telemetry",'
            '"kind":"p2p_agent_fall"}',
        ]

        # Only the phone still linked gets frames: frame 2 raises the running total of
        # sends from 2 to 3 (a send to the silent phone would only queue, and count).
        probe = len(bridge.events)
        bridge.send_line('{"cmd":"frame","frame":2}')
        assert await back.wait_received("frames", 2, 10) == ["1", "2"]
        taken = await bridge.wait_log("🕳️ 帧入桥 #2（0KB）", 10, probe)
        total = await bridge.wait_log("🕳️ 帧发出累计", 10, taken)
        assert bridge.events[total]["text"] == "🕳️ 帧发出累计 3"

        # The silent link fails for good 30 to 32 s after its last packet; that second
        # report of its loss writes nothing else.
        failed = await bridge.wait_log("🕳️ ICE 状态（pionfall…）：failed", 30, told)
        assert 29.5 <= bridge.times[failed] - last_packet <= 36.0
        assert [r for r in bridge.raw[told + 1:] if r and "pionfall" in r] == [
            '{"ev":"log","text":"🕳️ ICE 状态（pionfall…）：failed"}']
        # The phone heard again in time never fell back, long past its grace.
        assert bridge.times[failed] - bridge.times[back_down] > 20
        # (Its 30-second watch tick may fall in this stretch; the fallen phone has none.)
        assert not [r for r in bridge.raw[mark:] if r and "pionflap" in r
                    and "ICE 状态" not in r
                    and r != '{"ev":"watch_tick","phone":"pionflap-phone","seconds":30}']
        await back.send("ctl", '{"still": true}')
        await bridge.wait(lambda e: e.get("ev") == "input" and e["data"] == {"still": True},
                          10, mark)

        # The fallen phone starts over with a new connection under the same ID; the old
        # one, still silent, is closed by the new offer and reports nothing more.
        again = pion_driver.PionPhone(bridge, "pionfall-phone", pion_bin)
        phones.append(again)
        await again.connect()
        await bridge.wait_log("🕳️ ICE 状态（pionfall…）：closed", 10, again.offer_index)
        bridge.send_line('{"cmd":"frame","frame":3}')
        assert await again.wait_received("frames", 1, 10) == ["3"]
        assert await back.wait_received("frames", 3, 10) == ["1", "2", "3"]
        await again.send("loxen", "back")
        assert await again.wait_received("loxen", 1, 10) == [b"back"]

        states = [r for r in bridge.raw if r and '"p2p_state"' in r]
        assert sorted(states[:2]) == [
            '{"active":true,"ev":"p2p_state","phone":"pionfall-phone"}',
            '{"active":true,"ev":"p2p_state","phone":"pionflap-phone"}']
        assert states[2:] == [
            '{"active":false,"ev":"p2p_state","phone":"pionfall-phone"}',
            '{"active":true,"ev":"p2p_state","phone":"pionfall-phone"}']
        assert len(bridge.matching(lambda e: e.get("kind") == "p2p_agent_fall")) == 1
        for p in (back, again):
            assert p.errors() == [] and p.lines("closed") == []

    run_scenario(bridge_cmd, scenario, 100)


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
