"""Our ICE transport (the ice_probe tool) against aioice, a real ICE agent written by
others, as the controlling side: candidates are exchanged through the test, both sides
connect, datagrams pass both ways, then aioice goes silent without closing and our side
must report "disconnected" 5 to 7 seconds after aioice's last packet."""

import asyncio
import os
import pathlib
import time

import pytest

aioice = pytest.importorskip("aioice")

ROOT = pathlib.Path(__file__).resolve().parents[2]


def probe_path():
    explicit = os.environ.get("LOXEN_ICE_PROBE")
    if explicit:
        return pathlib.Path(explicit)
    bridge = os.environ.get("LOXEN_BRIDGE_BIN")
    base = pathlib.Path(bridge).parent if bridge else ROOT / "build"
    return base / "ice_probe"


class Probe:
    """The probe process and its output lines, each stamped with its arrival time."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = asyncio.Queue()
        self.reader = asyncio.ensure_future(self._read())

    @classmethod
    async def start(cls):
        path = probe_path()
        if os.environ.get("LOXEN_BRIDGE_CMD") and not path.exists():
            pytest.skip("no native ice_probe next to a foreign bridge command")
        assert path.exists(), f"{path} not built"
        proc = await asyncio.create_subprocess_exec(
            str(path), stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        return cls(proc)

    async def _read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                await self.lines.put((time.monotonic(), None))
                return
            await self.lines.put((time.monotonic(), line.decode().rstrip("\n")))

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())

    async def expect(self, prefix, timeout, skip=()):
        """The next line starting with `prefix`, skipping lines starting with `skip`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            assert left > 0, f"timed out waiting for {prefix!r}"
            at, line = await asyncio.wait_for(self.lines.get(), left)
            assert line is not None, f"probe ended while waiting for {prefix!r}"
            if line.startswith(prefix):
                return at, line
            assert any(line.startswith(s) for s in skip), f"unexpected line {line!r}"

    async def stop(self):
        if self.proc.returncode is None:
            try:
                self.send("quit")
                await asyncio.wait_for(self.proc.wait(), 5)
            except Exception:
                self.proc.kill()
                await self.proc.wait()
        self.reader.cancel()


def silence(conn, state):
    """Records when aioice last sent anything, and lets the test stop all its sending
    without closing anything."""
    for protocol in conn._protocols:
        orig_stun, orig_data = protocol.send_stun, protocol.send_data

        def send_stun(message, addr, _orig=orig_stun):
            if state["silent"]:
                return
            state["last"] = time.monotonic()
            _orig(message, addr)

        async def send_data(data, addr, _orig=orig_data):
            if state["silent"]:
                return
            state["last"] = time.monotonic()
            await _orig(data, addr)

        protocol.send_stun = send_stun
        protocol.send_data = send_data


async def scenario(signal_phone_candidates=True, check_silence=True):
    probe = await Probe.start()
    conn = aioice.Connection(ice_controlling=True, components=1)
    try:
        _, local = await probe.expect("local ", 5)
        _, ufrag, pwd = local.split(" ")
        assert len(ufrag) == 16 and len(pwd) == 32 and (ufrag + pwd).isalpha()

        await conn.gather_candidates()
        state = {"silent": False, "last": time.monotonic()}
        silence(conn, state)
        probe.send(f"remote {conn.local_username} {conn.local_password}")
        if signal_phone_candidates:
            for c in conn.local_candidates:
                probe.send("candidate candidate:" + c.to_sdp())
        probe.send("start")

        # Our candidates as signalled, the completion report and "checking", in any order
        # between them (gathering starts when the probe does).
        ours, gathered, checking = [], False, False
        while not (gathered and checking):
            _, line = await probe.expect("", 10)
            if line == "gathered":
                assert not gathered, "completion reported twice"
                gathered = True
            elif line == "state checking":
                checking = True
            else:
                assert line.startswith("candidate ") and not gathered, line
                ours.append(line[len("candidate "):])
        assert ours, "no local candidate gathered"
        for text in ours:
            assert text.startswith("candidate:") and text.endswith(" ufrag " + ufrag), text
            assert " typ host" in text
        conn.remote_username = ufrag
        conn.remote_password = pwd
        for text in ours:
            await conn.add_remote_candidate(
                aioice.Candidate.from_sdp(text[len("candidate:"):]))
        await conn.add_remote_candidate(None)

        await asyncio.wait_for(conn.connect(), 15)
        await probe.expect("state connected", 10)

        # aioice -> ours (echoed back by the probe) and ours -> aioice.
        payload = b"\x17loxen-ice-interop"
        await conn.send(payload)
        _, line = await probe.expect("data ", 5)
        assert line == "data " + payload.hex()
        assert await asyncio.wait_for(conn.recv(), 5) == payload
        probe.send("send " + (b"\x17from-us").hex())
        assert await asyncio.wait_for(conn.recv(), 5) == b"\x17from-us"

        if not check_silence:
            probe.send("quit")
            await probe.expect("state closed", 5, skip=("data ",))
            return

        # Let keep-alives run a while, then silence aioice without closing it.
        await asyncio.sleep(3)
        state["silent"] = True
        at, _ = await probe.expect("state disconnected", 15)
        gap = at - state["last"]
        # 5 to 7 s by the 2 s check grid; a little slack for a loaded 2-core machine.
        assert 5.0 - 0.05 <= gap <= 7.0 + 0.5, f"disconnected {gap:.2f}s after the last packet"

        print(f"disconnected {gap:.2f}s after aioice's last packet")

        # Packets again: back to connected.
        state["silent"] = False
        await conn.send(payload)
        await probe.expect("state connected", 5, skip=("data ",))

        probe.send("quit")
        await probe.expect("state closed", 5, skip=("data ",))
    finally:
        await probe.stop()
        await conn.close()


def test_ice_interop_with_aioice():
    asyncio.run(asyncio.wait_for(scenario(), 90))


def test_ice_interop_phone_learned_as_peer_reflexive():
    """None of aioice's candidates reach our side (a candidate lost in a signalling
    window): its checks alone must teach us its address."""
    asyncio.run(asyncio.wait_for(scenario(signal_phone_candidates=False, check_silence=False), 60))
