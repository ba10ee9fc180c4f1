"""Relays end to end: frames to real aiortc phones, their input back, peer errors, the
quota gate and one real watch tick."""
import asyncio
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "peers"))
from aiortc_phone import Phone, frame_lines, run_scenario, string_frame  # noqa: E402

run = run_scenario  # each scenario is bounded as a whole, never paced


async def connect(bridge, phones, *specs):
    new = [Phone(bridge, pid, **kw) for pid, kw in specs]
    phones.extend(new)
    await asyncio.gather(*(p.connect() for p in new))
    return new


def test_frames_reach_both_phones_in_order_and_byte_identical(bridge_cmd):
    async def scenario(bridge, phones):
        a, b = await connect(bridge, phones, ("frames-a-phone", {}), ("frames-b-phone", {}))
        raws = [
            r'"a \"quoted\" \u00e9 \n string"',
            '{"k": [1, 2],  "s" : "x"}',
            "null",
            "12.5e3",
            "[ ]",
        ]
        lines, expected = frame_lines(raws, 200)
        for line in lines:
            bridge.send_line(line)
        for p in (a, b):
            got = await p.wait_received("frames", len(expected), 30)
            assert got == expected
            assert all(isinstance(m, str) for m in got)

        # Cadence: frames 1, 2, 3, 20, 40 ... logged in and out, both phones counted.
        logs = bridge.logs()
        assert "🕳️ 帧入桥 #20（0KB）" in logs
        assert "🕳️ 帧发出累计 40" in logs
        assert "🕳️ 帧入桥 #4（0KB）" not in logs

    run(bridge_cmd, scenario)


def test_size_limits_per_phone_and_per_frame(bridge_cmd):
    """A phone whose offer names no max-message-size takes at most 65535 bytes; every
    larger frame costs one warning per send while the other phone still gets it."""
    async def scenario(bridge, phones):
        big, small = await connect(bridge, phones,
                                   ("limit-big-phone", {"max_message_size": 262144}),
                                   ("limit-small-phone", {"max_message_size": None}))
        mark = len(bridge.events)
        sizes = [65535, 65536, 70000, 240000]
        for s in sizes:
            bridge.send_line('{"cmd":"frame","frame":%s}' % string_frame(s))
        bridge.send_line('{"cmd":"frame","frame":%s}' % string_frame(240001))
        bridge.send_line('{"cmd":"frame","frame":"end"}')

        got_big = await big.wait_received("frames", len(sizes) + 1, 30)
        assert [len(m) for m in got_big] == sizes + [5]
        got_small = await small.wait_received("frames", 2, 30)
        assert [len(m) for m in got_small] == [65535, 5]

        await bridge.wait_log("🕳️ 帧发出累计", 10, mark)
        logs = bridge.logs(mark)
        assert len([l for l in logs if l.startswith("⚠️ 帧发送失败：")]) == 3
        assert logs.count("⚠️ 直连帧超 240KB 被拦（234KB）——检查上游编码档") == 1
        assert small.received["frames"] == got_small

    run(bridge_cmd, scenario)


def test_control_messages_become_input_events(bridge_cmd):
    async def scenario(bridge, phones):
        (a,) = await connect(bridge, phones, ("input-a-phone", {}))
        mark = len(bridge.events)
        ctl = a.channels["ctl"]
        for m in [' { "b" : 1 , "a" : "<x> & y" } ', "not json", '{"a":1}{"b":2}', "7",
                  "", "[1, [2, {}]]"]:
            ctl.send(m)
        ctl.send(b'{"bin": true}')
        ctl.send('{"end": 1}')
        end = await bridge.wait(lambda e: e.get("ev") == "input" and e["data"] == {"end": 1},
                                10, mark)
        inputs = [r for r in bridge.raw[mark:end + 1] if r and '"ev":"input"' in r]
        assert inputs == [
            r'{"data":{"b":1,"a":"\u003cx\u003e \u0026 y"},"ev":"input"}',
            '{"data":7,"ev":"input"}',
            '{"data":[1,[2,{}]],"ev":"input"}',
            '{"data":{"bin":true},"ev":"input"}',
            '{"data":{"end":1},"ev":"input"}',
        ]

    run(bridge_cmd, scenario)


def test_peer_error_reaches_every_control_channel(bridge_cmd):
    async def scenario(bridge, phones):
        a, b = await connect(bridge, phones, ("perr-a-phone", {}), ("perr-b-phone", {}))
        bridge.send_line(r'{"cmd":"peer_error","data":"token \"expired\""}')
        bridge.send_line('{"cmd":"peer_error"}')
        bridge.send_line('{"cmd":"peer_error","data":{"code": 7}}')
        for p in (a, b):
            got = await p.wait_received("ctl", 3, 10)
            assert got == [r'"token \"expired\""', "", '{"code": 7}']
        assert not [l for l in bridge.logs() if "peer_error" in l]

    run(bridge_cmd, scenario)


def test_quota_stops_one_phone_only(bridge_cmd):
    async def scenario(bridge, phones):
        a, b = await connect(bridge, phones, ("quota-a-phone", {}), ("quota-b-phone", {}))
        mark = len(bridge.events)
        bridge.send({"cmd": "quota", "phone": "quota-a-phone", "exhausted": True})
        for n in (1, 2, 3):
            bridge.send_line('{"cmd":"frame","frame":%d}' % n)
        assert await b.wait_received("frames", 3, 10) == ["1", "2", "3"]
        await bridge.wait_log("🛑 手机 quota-a-… 画面时长到点，停发直连帧", 10, mark)
        bridge.send({"cmd": "quota", "phone": "quota-a-phone", "exhausted": False})
        bridge.send_line('{"cmd":"frame","frame":4}')
        # The channel is ordered: a's first frame being 4 shows 1 to 3 never went to it.
        assert await a.wait_received("frames", 1, 10) == ["4"]
        assert await b.wait_received("frames", 4, 10) == ["1", "2", "3", "4"]
        assert len([l for l in bridge.logs(mark) if l.startswith("🛑")]) == 1

    run(bridge_cmd, scenario)


def test_one_real_watch_tick(bridge_cmd):
    async def scenario(bridge, phones):
        a, idle = await connect(bridge, phones, ("tick-a-phone", {}), ("tick-idle-phone", {}))
        started = bridge.times[min(a.open_index, idle.open_index)]
        # The stopped phone is sent nothing and is not reported.
        bridge.send({"cmd": "quota", "phone": "tick-idle-phone", "exhausted": True})
        bridge.send_line('{"cmd":"frame","frame":"f"}')
        await a.wait_received("frames", 1, 10)
        i = await bridge.wait(lambda e: e.get("ev") == "watch_tick", 45)
        assert bridge.raw[i] == '{"ev":"watch_tick","phone":"tick-a-phone","seconds":30}'
        # The ticker started with the first frames channel; its first tick is 30 s later.
        assert 29.0 <= bridge.times[i] - started <= 33.0
        ticks = bridge.matching(lambda e: e.get("ev") == "watch_tick")
        assert [json.dumps(t, sort_keys=True) for t in ticks] == [
            json.dumps({"ev": "watch_tick", "phone": "tick-a-phone", "seconds": 30},
                       sort_keys=True)]

    run(bridge_cmd, scenario)
