#!/usr/bin/python3
"""Live demo: a scripted host drives the real bridge, and a real WebRTC phone (aiortc)
connects through it. Every event the bridge writes is printed as it arrives."""
import argparse
import asyncio
import json
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

PHONE = "demo-phone-0001"


class Bridge:
    def __init__(self, proc):
        self.proc = proc
        self.queue = asyncio.Queue()

    @classmethod
    async def start(cls, cmd):
        proc = await asyncio.create_subprocess_exec(
            *cmd, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            limit=1 << 22)
        b = cls(proc)
        asyncio.get_running_loop().create_task(b._read())
        return b

    async def _read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                await self.queue.put(None)
                return
            print("bridge →", line.decode("utf-8", "replace").rstrip("\n"), flush=True)
            await self.queue.put(json.loads(line))

    def send(self, obj):
        line = json.dumps(obj, ensure_ascii=False)
        shown = line if len(line) < 160 else line[:157] + "..."
        print("host   →", shown, flush=True)
        self.proc.stdin.write(line.encode() + b"\n")

    async def wait_for(self, pred, timeout):
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            left = deadline - asyncio.get_running_loop().time()
            if left <= 0:
                return None
            try:
                ev = await asyncio.wait_for(self.queue.get(), left)
            except asyncio.TimeoutError:
                return None
            if ev is None:
                return None
            if pred(ev):
                return ev


async def main(cmd):
    bridge = await Bridge.start(cmd)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc._sctpLegacySdp = False
    received = []
    pc.on("iceconnectionstatechange",
          lambda: print("phone  · ICE state:", pc.iceConnectionState, flush=True))
    pc.on("connectionstatechange",
          lambda: print("phone  · connection state:", pc.connectionState, flush=True))
    frames = pc.createDataChannel("frames")
    ctl = pc.createDataChannel("ctl")
    loxen = pc.createDataChannel("loxen")
    frames.on("message", lambda m: received.append(m))
    echoes = []
    loxen.on("message", lambda m: echoes.append(m))

    await pc.setLocalDescription(await pc.createOffer())
    # aiortc writes its candidates into the offer; send them by trickle, as phones do.
    lines = pc.localDescription.sdp.split("\r\n")
    offer = "\r\n".join(l for l in lines if not l.startswith("a=candidate:")
                        and l != "a=end-of-candidates")
    cands = [l[2:] for l in lines if l.startswith("a=candidate:")]
    bridge.send({"cmd": "rtc", "kind": "offer", "sdp": offer, "from": PHONE})
    for c in cands:
        bridge.send({"cmd": "rtc", "kind": "candidate", "candidate": c, "from": PHONE})

    answer = None
    while answer is None:
        ev = await bridge.wait_for(lambda e: e.get("ev") == "rtc", 15)
        if ev is None:
            print("demo: no answer from the bridge", file=sys.stderr)
            return 1
        if ev["kind"] == "candidate":
            c = candidate_from_sdp(ev["candidate"].split(":", 1)[1])
            c.sdpMid = "0"
            await pc.addIceCandidate(c)
        else:
            answer = ev
    # Candidates that follow the answer.
    async def more_candidates():
        while True:
            ev = await bridge.wait_for(lambda e: e.get("ev") in ("rtc", "p2p_state"), 30)
            if ev is None or ev.get("ev") == "p2p_state":
                return ev
            c = candidate_from_sdp(ev["candidate"].split(":", 1)[1])
            c.sdpMid = "0"
            await pc.addIceCandidate(c)

    # aioice needs a remote candidate before it starts checking.
    first = await bridge.wait_for(lambda e: e.get("kind") == "candidate", 10)
    if first is not None:
        c = candidate_from_sdp(first["candidate"].split(":", 1)[1])
        c.sdpMid = "0"
        await pc.addIceCandidate(c)
    await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], "answer"))
    state = await more_candidates()
    if state is None or not state.get("active"):
        print("demo: the direct link did not come up", file=sys.stderr)
        return 1

    # The phone sees its channels open one by one; use them once all are.
    for _ in range(100):
        if all(ch.readyState == "open" for ch in (frames, ctl, loxen)):
            break
        await asyncio.sleep(0.05)
    loxen.send("ping")
    for i in range(1, 4):
        bridge.send({"cmd": "frame", "frame": {"seq": i, "img": "AAAA"}})
    ctl.send('{"op": "tap", "x": 10, "y": 20}')
    await bridge.wait_for(lambda e: e.get("ev") == "input", 10)
    for _ in range(50):
        if len(received) >= 3 and echoes:
            break
        await asyncio.sleep(0.1)
    print(f"phone  ← frames received: {received}", flush=True)
    print(f"phone  ← echo received: {echoes}", flush=True)
    bridge.send({"cmd": "quit"})
    await bridge.proc.wait()
    await pc.close()
    return 0 if len(received) >= 3 and echoes else 1


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("bridge", nargs="+", help="command that starts the bridge")
    args = ap.parse_args()
    sys.exit(asyncio.run(main(args.bridge)))
