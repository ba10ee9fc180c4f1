"""Phone connections end to end: real aiortc phones offer through a scripted host that
drives the built bridge over its stdin and stdout."""
import asyncio
import json
import pathlib
import re
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "peers"))
from aiortc_phone import Phone, run_scenario  # noqa: E402
from conftest import memory_is_the_programs  # noqa: E402

run = run_scenario  # each scenario is bounded as a whole, never paced


def test_answer_candidates_and_channels_come_with_their_exact_shapes(bridge_cmd):
    async def scenario(bridge, phones):
        phone = Phone(bridge, "shape-phone-01")
        phones.append(phone)
        await phone.connect()
        start = phone.offer_index
        await bridge.wait_telemetry("p2p_agent_open", 10, start)
        raw = [r for r in bridge.raw[start:] if r is not None]

        answers = [r for r in raw if r.startswith('{"ev":"rtc","kind":"answer"')]
        assert len(answers) == 1
        assert re.fullmatch(r'\{"ev":"rtc","kind":"answer","peer":"shape-phone-01",'
                            r'"sdp":"v=0\\r\\n.*\\r\\n"\}', answers[0])
        ufrag = re.search(r"a=ice-ufrag:([A-Za-z]{16})\r\n", phone.answer["sdp"]).group(1)

        cands = [r for r in raw if '"kind":"candidate"' in r]
        assert cands
        for c in cands:
            assert re.fullmatch(
                r'\{"candidate":"candidate:\d+ 1 udp (2130706431|1694498815) \S+ \d+ '
                r'typ (host|srflx)( raddr \S+ rport \d+)? ufrag ' + ufrag +
                r'","ev":"rtc","kind":"candidate","peer":"shape-phone-01"\}', c), c

        assert '{"active":true,"ev":"p2p_state","phone":"shape-phone-01"}' in raw
        assert '{"data":{"phone":"shape-ph"},"ev":"telemetry","kind":"p2p_agent_open"}' in raw

        logs = bridge.logs(start)
        sent = len([l for l in phone.pc.localDescription.sdp.split("\r\n")
                    if l.startswith("a=candidate:")])
        in_order = [
            "🕳️ 收到 P2P 打洞请求（手机 shape-ph…），应答中",
            "🕳️ 录入完成，远端描述类型=offer",
            f"🕳️ 补入拆建期候选 {sent} 个",
            "🕳️ P2P 应答已送出（手机 shape-ph…），等打洞结果…",
        ]
        positions = [logs.index(t) for t in in_order]
        assert positions == sorted(positions)
        for t in ["🕳️ 数据通道注册：frames", "🕳️ 数据通道注册：ctl", "🕳️ 数据通道注册：loxen",
                  "🕳️ 控制通道已开（手机 shape-ph…）：操作指令走直连",
                  "🕳️ 回声通道已开（手机 shape-ph…，rtctest 验收中）",
                  "🕳️✅ P2P 直连已开（手机 shape-ph…）：画面走直连，云端零流量",
                  "🕳️ ICE 状态（shape-ph…）：checking", "🕳️ ICE 状态（shape-ph…）：connected"]:
            # A channel's open line follows its registration line, which is all connect()
            # awaits: wait for each line before counting it.
            await bridge.wait_log(t, 10, start)
            assert bridge.logs(start).count(t) == 1, t

        # The offer line: the whole length, the first 300 bytes, the password masked.
        offer_logs = [l for l in logs if l.startswith("🕳️ 对端 offer（")]
        assert len(offer_logs) == 1
        pwd = re.search(r"a=ice-pwd:(\S+)", phone.pc.localDescription.sdp).group(1)
        assert pwd not in offer_logs[0]
        masked = re.search(r"a=ice-pwd:(\S*)", offer_logs[0])
        if masked:
            assert set(masked.group(1)) <= {"*"}

        # Gathering ends once, and no candidate of this connection follows.
        end = await bridge.wait_log("🕳️ 本端候选收集完毕", 20, start)
        assert bridge.logs(start).count("🕳️ 本端候选收集完毕") == 1
        assert not bridge.matching(lambda e: e.get("kind") == "candidate", end)

    run(bridge_cmd, scenario)


def test_loxen_echoes_as_binary_and_unknown_labels_are_warned(bridge_cmd):
    async def scenario(bridge, phones):
        phone = Phone(bridge, "echo-phone-01", labels=("frames", "ctl", "loxen", "Frames"))
        phones.append(phone)
        await phone.connect()
        start = phone.offer_index
        # The warning follows the channel's registration line, which is all connect() awaits.
        await bridge.wait_log("⚠️ 未知数据通道 Frames，忽略", 10, start)
        assert "🕳️ 数据通道注册：Frames" in bridge.logs(start)

        loxen = phone.channels["loxen"]
        loxen.send("hello")
        loxen.send("")
        loxen.send(b"\x00\x01\xff")
        echoes = await phone.wait_received("loxen", 3, 10)
        assert echoes == [b"hello", b"", b"\x00\x01\xff"]
        assert all(isinstance(m, bytes) for m in echoes)

        # The unknown channel stays open; what it carries goes nowhere, and frames are
        # not sent on it.
        mark = len(bridge.events)
        phone.channels["Frames"].send('{"x":1}')
        bridge.send_line('{"cmd":"frame","frame":"f1"}')
        await phone.wait_received("frames", 1, 10)
        assert phone.channels["Frames"].readyState == "open"
        assert phone.received["Frames"] == []
        assert not bridge.matching(lambda e: e.get("ev") == "input", mark)

    run(bridge_cmd, scenario)


def test_a_phone_that_offers_again_gets_a_fresh_connection(bridge_cmd):
    async def scenario(bridge, phones):
        first = Phone(bridge, "again-phone-01")
        phones.append(first)
        await first.connect()
        second = Phone(bridge, "again-phone-01")
        phones.append(second)
        await second.connect()

        answers = bridge.matching(lambda e: e.get("kind") == "answer")
        assert len(answers) == 2 and answers[0]["sdp"] != answers[1]["sdp"]
        bridge.send_line('{"cmd":"frame","frame":"after"}')
        assert await second.wait_received("frames", 1, 10) == ['"after"']

        # The replaced connection's last reports ("closed" among them) act on nothing:
        # wait for its "closed" line, then show that no fallback was reported.
        await bridge.wait_log("🕳️ ICE 状态（again-ph…）：closed", 10, second.offer_index)
        bridge.send_line('{"cmd":"frame","frame":"still"}')
        assert await second.wait_received("frames", 2, 10) == ['"after"', '"still"']
        assert not bridge.matching(lambda e: e.get("ev") == "p2p_state"
                                   and e.get("active") is False)
        assert first.received["frames"] == []
        # The new offer closed the old connection: its SCTP association was aborted, so
        # the first phone sees every channel of it end.
        assert len(first.channels) == 3
        deadline = time.monotonic() + 10
        while any(ch.readyState != "closed" for ch in first.channels.values()):
            assert time.monotonic() < deadline, {l: c.readyState for l, c in first.channels.items()}
            await asyncio.sleep(0.05)

    run(bridge_cmd, scenario)


def test_silent_phone_falls_back_after_ten_to_twelve_seconds(bridge_cmd):
    """Three phones at once; one goes silent. Only that one falls back, with the warning,
    the "🔌" line and both events; afterwards it gets neither frames nor peer errors."""
    async def scenario(bridge, phones):
        ids = ["fall-a-phone", "fall-b-phone", "fall-c-phone"]
        a, b, c = (Phone(bridge, i) for i in ids)
        phones.extend([a, b, c])
        await asyncio.gather(a.connect(), b.connect(), c.connect())
        bridge.send_line('{"cmd":"frame","frame":1}')
        for p in (a, b, c):
            await p.wait_received("frames", 1, 10)

        mark = len(bridge.events)
        last_packet = c.silence()
        told = await bridge.wait(lambda e: e.get("kind") == "p2p_agent_fall", 25, mark)
        fell = await bridge.wait(lambda e: e.get("ev") == "p2p_state", 0, mark)
        down = await bridge.wait_log("🕳️ ICE 状态（fall-c-p…）：disconnected", 0, mark)
        # The stack reports "disconnected" 5 to 7 s after the phone's last packet, the
        # grace adds 5 s; the bounds leave room for a loaded machine.
        assert 4.5 <= bridge.times[down] - last_packet <= 8.5
        assert 9.5 <= bridge.times[fell] - last_packet <= 13.5

        about_c = [r for r in bridge.raw[mark:told + 1] if r and "fall-c-p" in r]
        assert about_c == [
            '{"ev":"log","text":"🕳️ ICE 状态（fall-c-p…）：disconnected"}',
            '{"ev":"log","text":"⚠️ 直连暂断 5 秒未缓过来（手机 fall-c-p…），判回落"}',
            '{"ev":"log","text":"🔌 直连断开（手机 fall-c-p…）：画面自动回落云端省流档，等手机自动重连"}',
            '{"active":false,"ev":"p2p_state","phone":"fall-c-phone"}',
            '{"data":{"phone":"fall-c-p","state":"disconnected"},"ev":"telemetry",'
            '"kind":"p2p_agent_fall"}',
        ]
        assert len(bridge.matching(lambda e: e.get("ev") == "p2p_state", mark)) == 1

        # The phone speaks again: its link may recover, but it has been given up.
        c.unsilence()
        bridge.send_line('{"cmd":"peer_error","data":{"why": "x"}}')
        bridge.send_line('{"cmd":"frame","frame":2}')
        for p in (a, b):
            assert await p.wait_received("ctl", 1, 10) == ['{"why": "x"}']
            assert await p.wait_received("frames", 2, 10) == ["1", "2"]
        # Ordered channels: a later message to c would prove the earlier ones were skipped.
        c_probe = len(c.received["loxen"])
        c.channels["loxen"].send("probe")
        await c.wait_received("loxen", c_probe + 1, 20)
        assert c.received["ctl"] == [] and c.received["frames"] == ["1"]

    run(bridge_cmd, scenario)


def test_a_phone_offering_setup_active_gets_its_channels_on_odd_streams(bridge_cmd):
    """The offer says a=setup:active, so the bridge answers passive and is the DTLS server;
    aiortc still picks odd streams (by its ICE role). Every channel is taken."""
    async def scenario(bridge, phones):
        phone = Phone(bridge, "active-phone-01", setup="active")
        phones.append(phone)
        await phone.connect()
        assert "a=setup:passive\r\n" in phone.answer["sdp"]
        assert all(ch.id % 2 == 1 for ch in phone.channels.values()), \
            {l: ch.id for l, ch in phone.channels.items()}
        assert bridge.matching(lambda e: e.get("ev") == "p2p_state"
                               and e.get("phone") == "active-phone-01" and e["active"] is True)

        bridge.send_line('{"cmd":"frame","frame":{"n": 1}}')
        assert await phone.wait_received("frames", 1, 10) == ['{"n": 1}']
        mark = len(bridge.events)
        phone.channels["ctl"].send('{"op": "tap"}')
        await bridge.wait(lambda e: e.get("ev") == "input", 10, mark)
        phone.channels["loxen"].send("ping")
        assert await phone.wait_received("loxen", 1, 10) == [b"ping"]

    run(bridge_cmd, scenario)


def vm_hwm_kib(pid):
    """The peak resident size of a process, from the kernel's own bookkeeping."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def test_large_messages_neither_stall_the_link_nor_swell_the_bridge(bridge_cmd, tmp_path):
    """1.2 MB and 8 MB messages on "loxen" and "ctl": the bridge takes messages up to its
    limit (4 MiB) whole and drops bigger ones as they arrive, with one line on standard
    error each; the small messages behind them all get through, and the bridge's memory
    stays far below the sizes sent."""
    err_path = tmp_path / "stderr"

    async def scenario(bridge, phones):
        phone = Phone(bridge, "large-phone-01")
        phones.append(phone)
        await phone.connect()
        before = vm_hwm_kib(bridge.proc.pid)
        mark = len(bridge.events)

        def padded(value, size):
            """A JSON value in white space, `size` bytes in all: it compacts to a small
            "input" line, which shows the whole message reached the bridge."""
            text = json.dumps(value)
            return " " * (size - len(text)) + text

        loxen, ctl = phone.channels["loxen"], phone.channels["ctl"]
        for size in (1_200_000, 8_000_000):
            loxen.send(b"L" * size)
            ctl.send(padded({"size": size}, size))
        ctl.send('{"op": "tap", "after": "big"}')
        loxen.send(b"small after big")

        await bridge.wait(lambda e: e.get("ev") == "input" and e["data"].get("op") == "tap",
                          150, mark)
        # Echoes go back only up to the phone's own limit (262144 here): the big ones do not.
        assert await phone.wait_received("loxen", 1, 60) == [b"small after big"]
        inputs = [e["data"] for e in bridge.matching(lambda e: e.get("ev") == "input", mark)]
        assert inputs == [{"size": 1200000}, {"op": "tap", "after": "big"}]

        # The link goes on as before, both ways.
        ctl.send("[1]")
        loxen.send(b"again")
        await bridge.wait(lambda e: e.get("ev") == "input" and e["data"] == [1], 20, mark)
        assert await phone.wait_received("loxen", 2, 20) == [b"small after big", b"again"]
        bridge.send_line('{"cmd":"frame","frame":"after"}')
        assert await phone.wait_received("frames", 1, 20) == ['"after"']

        peak = vm_hwm_kib(bridge.proc.pid)
        print(f"bridge VmHWM: {before} KiB after connecting, {peak} KiB at the end")
        # Holding an 8 MB message whole, with its copies, would cost far more than this.
        if memory_is_the_programs():
            assert peak - before < 48 * 1024, (before, peak)

    with open(err_path, "wb") as err:
        run(bridge_cmd, scenario, limit=240, stderr=err)
    dropped = [l for l in err_path.read_text(errors="replace").splitlines() if "dropped" in l]
    assert len(dropped) == 2, dropped
