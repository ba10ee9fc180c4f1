#!/usr/bin/python3
"""A pion phone (the Go program in tests/peers/pion_phone/) driven from asyncio beside the
scripted host of aiortc_phone.py: it is built once, started per phone, and its offer and
trickled candidates go to the bridge through host commands while the bridge's answer and
candidate events go back to it. Everything it reports is kept, in order, like the
bridge's own lines.

Run directly, it builds the phone, connects it to a bridge and prints what happens:

    /usr/bin/python3 tests/peers/pion_driver.py build/loxen-rtc-bridge
"""
import asyncio
import base64
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import weakref

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from aiortc_phone import DEFAULT_LABELS, Bridge  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE = pathlib.Path(__file__).resolve().parent / "pion_phone"
GOCODE = pathlib.Path("/usr/share/gocode")

# Per bridge, the PionPhone that offered last under each phone ID.
_current = weakref.WeakKeyDictionary()


def missing():
    """Why the pion phone cannot be built here, or None."""
    if not shutil.which("go"):
        return "no go toolchain (apt-get install golang-go)"
    if not (GOCODE / "src/github.com/pion/webrtc/go.mod").is_file():
        return "no pion (apt-get install golang-github-pion-webrtc.v3-dev)"
    return None


def build(out_dir, source=SOURCE):
    """Builds the phone (or another Go program in `source`, named after its folder)
    into `out_dir` offline, in GOPATH mode against Debian's Go packages; returns the
    program's path and the seconds the build took."""
    source = pathlib.Path(source)
    out_dir = pathlib.Path(out_dir)
    tree = out_dir / "gopath"
    pkg = tree / "src" / source.name
    pkg.mkdir(parents=True, exist_ok=True)
    for f in source.iterdir():
        if f.suffix in (".go", ".mod"):
            shutil.copy(f, pkg / f.name)
    env = dict(os.environ, GOPATH=f"{tree}:{GOCODE}", GO111MODULE="off", GOFLAGS="",
               GOPROXY="off")
    if not env.get("GOCACHE") and not env.get("HOME") and not env.get("XDG_CACHE_HOME"):
        env["GOCACHE"] = str(ROOT / ".cache" / "go-build")
    binary = out_dir / source.name
    started = time.monotonic()
    # Two compile jobs at most: the machine is shared.
    subprocess.run(["go", "build", "-p", "2", "-o", str(binary), "."], cwd=pkg, env=env,
                   check=True, timeout=900)
    return binary, time.monotonic() - started


class PionPhone:
    """One pion phone process. Its lines are read by a `Bridge` (the same JSON-lines
    reader the host side uses), so waits work on its whole history."""

    def __init__(self, bridge, phone_id, binary, labels=DEFAULT_LABELS, late=False,
                 take_bridge_candidates=True, family=None, batch=False, withhold=False,
                 give_up=None, exec_prefix=(), detach=False, max_message_size=None,
                 digest=False, ack=False, read_buffer=None, rewrite_candidate=None, stun=None):
        """`late`: hold pion's candidates until the answer has reached it, so they reach
        the bridge's running connection instead of waiting for it. `batch`: wait until
        pion has gathered, then write its offer line and all its candidates in one write,
        as a host relays a phone that gathered before signalling; with `withhold` as
        well, only the offer line (the bridge never learns pion's addresses). `give_up`:
        seconds pion's ICE checks without a working pair before it reports "failed"
        (pion's own default: 30). Without
        `take_bridge_candidates` pion gets none of the bridge's candidates and can only
        learn its address from the bridge's checks. `family` ("udp4" or "udp6") limits
        pion's candidates to one address family. `exec_prefix` runs the program under
        another command, such as `ip netns exec <namespace>`. `detach`: pion's channels
        are detached and read by the program (messages of any size arrive whole, and
        `reading(False)` stops taking them); `max_message_size` adds that
        a=max-message-size to the offer; `digest`: received messages are reported by
        size, head, SHA-256 and arrival time (`digests`) rather than whole; `ack`: pion
        acknowledges every message on "frames" itself, with {"ack":N} on "ctl";
        `read_buffer`: SO_RCVBUF bytes pion asks for on each ICE socket.
        `rewrite_candidate`: a function from pion's candidate text to the text the bridge
        gets, as a host relaying a browser that hides its address behind a ".local" name
        would pass it on (pion's own mDNS stays off). `stun`: a "stun:host:port" URL of
        a STUN server of the test's own, for server-reflexive candidates."""
        self.bridge = bridge
        self.id = phone_id
        self.binary = binary
        self.labels = labels
        self.late = late
        self.take_bridge_candidates = take_bridge_candidates
        self.family = family
        self.batch = batch
        self.withhold = withhold
        self.give_up = give_up
        self.exec_prefix = list(exec_prefix)
        self.detach = detach
        self.max_message_size = max_message_size
        self.digest = digest
        self.ack = ack
        self.read_buffer = read_buffer
        self.rewrite_candidate = rewrite_candidate or (lambda c: c)
        self.stun = stun
        self._answered = asyncio.Event()
        self.io = None
        self.offer_sdp = None
        self.answer = None
        self.offer_index = None  # index of the first bridge event after our offer
        self.open_index = None   # index of our "p2p_state" true
        self.candidates = []     # our candidate texts, as relayed
        self._tasks = []

    async def start(self):
        cmd = [*self.exec_prefix, str(self.binary), "-labels", ",".join(self.labels)]
        if self.family:
            cmd += ["-family", self.family]
        if self.give_up:
            cmd += ["-give-up", f"{self.give_up}s"]
        if self.detach:
            cmd.append("-detach")
        if self.max_message_size:
            cmd += ["-max-message-size", str(self.max_message_size)]
        if self.digest:
            cmd.append("-digest")
        if self.ack:
            cmd.append("-ack")
        if self.read_buffer:
            cmd += ["-read-buffer", str(self.read_buffer)]
        if self.stun:
            cmd += ["-stun", self.stun]
        self.io = await Bridge.start(cmd)
        i = await self.io.wait(lambda e: "offer" in e, 20)
        self.offer_sdp = self.io.events[i]["offer"]

    async def offer(self):
        """Writes the offer, then relays candidates both ways. Ours follow once the bridge
        has taken the offer in, as pion gathers them (or, with `batch`, all together right
        behind the offer line); the bridge's go to pion as they come, before or after its
        answer, which pion holds until the answer is set."""
        if self.io is None:
            await self.start()
        self.offer_index = len(self.bridge.events)
        # Like the phone app's cloud relay, the host hands a phone's events to the
        # connection that offered last: a replaced phone stops getting them.
        _current.setdefault(self.bridge, {})[self.id] = self
        offer = {"cmd": "rtc", "kind": "offer", "sdp": self.offer_sdp, "from": self.id}
        if self.batch:
            done = await self.io.wait(lambda e: "candidates_done" in e, 20)
            if not self.withhold:
                self.candidates = [self.rewrite_candidate(e["candidate"])
                                   for e in self.io.events[:done] if "candidate" in e]
            lines = [offer] + [{"cmd": "rtc", "kind": "candidate", "candidate": c,
                                "from": self.id} for c in self.candidates]
            self.bridge.send_line("\n".join(
                json.dumps(line, ensure_ascii=False, separators=(",", ":")) for line in lines))
        else:
            self.bridge.send(offer)
        self._tasks.append(asyncio.get_running_loop().create_task(self._to_phone()))
        await self.bridge.wait_log(f"收到 P2P 打洞请求（手机 {self.id[:8]}…", 10,
                                   self.offer_index)
        if not self.batch:
            self._tasks.append(asyncio.get_running_loop().create_task(self._to_bridge()))

    async def _to_bridge(self):
        if self.late:
            await self._answered.wait()
        i = 0
        while True:
            try:
                i = await self.io.wait(lambda e: "candidate" in e or "candidates_done" in e,
                                       3600, i)
            except (EOFError, TimeoutError):
                return
            ev = self.io.events[i]
            i += 1
            if "candidates_done" in ev:
                return
            candidate = self.rewrite_candidate(ev["candidate"])
            self.candidates.append(candidate)
            self.bridge.send({"cmd": "rtc", "kind": "candidate", "candidate": candidate,
                              "from": self.id})

    async def _to_phone(self):
        i = self.offer_index
        while True:
            try:
                i = await self.bridge.wait(
                    lambda e: e.get("ev") == "rtc" and e.get("peer") == self.id, 3600, i)
            except (EOFError, TimeoutError):
                return
            ev = self.bridge.events[i]
            i += 1
            if _current[self.bridge][self.id] is not self:
                return
            if ev["kind"] == "answer":
                self.answer = ev["sdp"]
                self.io.send({"answer": ev["sdp"]})
                self._answered.set()
            elif ev["kind"] == "candidate" and self.take_bridge_candidates:
                self.io.send({"candidate": ev["candidate"]})

    async def connect(self, timeout=30):
        """Offers and waits until the link is up at both ends: the bridge's "p2p_state"
        true, every channel open at pion, and the bridge's own note of each channel."""
        await self.offer()
        if "frames" in self.labels:
            self.open_index = await self.bridge.wait(
                lambda e: e.get("ev") == "p2p_state" and e.get("phone") == self.id
                and e.get("active") is True, timeout, self.offer_index)
        for label in self.labels:
            await self.io.wait(lambda e, label=label: e.get("open") == label, timeout)
        for label in self.labels:
            await self.bridge.wait_log(f"🕳️ 数据通道注册：{label}", timeout, self.offer_index)

    def lines(self, key, start=0):
        return [e for e in self.io.events[start:] if key in e]

    def errors(self):
        return [e["error"] for e in self.lines("error")]

    def received(self, label):
        """Messages on `label`: str for text (UTF-8), bytes for binary."""
        out = []
        for e in self.io.events:
            if e.get("message") == label:
                data = base64.b64decode(e["data"])
                out.append(data if e["binary"] else data.decode("utf-8"))
        return out

    def digests(self, label, start=0):
        """With `digest`: the messages on `label` as dicts of "binary", "size", "head"
        (bytes), "sha256" (hex) and "at" (the time.time() at which pion took it)."""
        return [{"binary": e["binary"], "size": e["size"], "head": base64.b64decode(e["head"]),
                 "sha256": e["sha256"], "at": e["at"]}
                for e in self.io.events[start:] if e.get("message") == label]

    async def reading(self, on):
        """With `detach`: stops (False) or resumes (True) reading every channel; stopped,
        pion takes in data until its SCTP receive buffer is full, then its window is
        zero. Returns the index of pion's reply line."""
        mark = len(self.io.events)
        self.io.send({"reading": on})
        i = await self.io.wait(lambda e: "reading" in e or "error" in e, 10, mark)
        if "error" in self.io.events[i]:
            raise RuntimeError(self.io.events[i]["error"])
        return i

    async def wait_received(self, label, count, timeout):
        seen = 0

        def enough(e):
            nonlocal seen
            seen += e.get("message") == label
            return seen >= count
        try:
            await self.io.wait(enough, timeout)
        except TimeoutError:
            raise TimeoutError(f"{label}: {seen} of {count}") from None
        return self.digests(label) if self.digest else self.received(label)

    async def send(self, label, data, timeout=10):
        """Sends str as text, bytes as binary; returns once pion has taken it."""
        binary = isinstance(data, bytes)
        raw = data if binary else data.encode("utf-8")
        mark = len(self.io.events)
        self.io.send({"send": label, "binary": binary,
                      "data": base64.b64encode(raw).decode("ascii")})
        i = await self.io.wait(lambda e: "sent" in e or "error" in e, timeout, mark)
        ev = self.io.events[i]
        if "error" in ev:
            raise RuntimeError(ev["error"])
        assert ev == {"sent": label, "size": len(raw)}, ev

    async def silence(self, on=True):
        """Stops (or lets through again) every packet of pion's ICE sockets, both ways,
        closing nothing. Returns the monotonic time of the last packet pion sent."""
        mark = len(self.io.events)
        self.io.send({"silence": on})
        i = await self.io.wait(lambda e: "silent" in e, 10, mark)
        return self.io.times[i] - self.io.events[i]["since_last_send"]

    async def close(self):
        for t in self._tasks:
            t.cancel()
        if self.io:
            await self.io.quit()


async def close_all(phones, bridge):
    """Closes every phone, then ends the bridge (if it was started). A phone that fails
    to close, or takes over 15 s, holds up none of the rest."""
    for p in phones:
        try:
            await asyncio.wait_for(p.close(), 15)
        except Exception:  # noqa: BLE001 - ending everything is what matters here
            pass
    if bridge:
        await bridge.quit()


async def _demo(cmd):
    with tempfile.TemporaryDirectory() as tmp:
        binary, took = build(tmp)
        print(f"pion phone built in {took:.1f} s", flush=True)
        bridge = await Bridge.start(cmd, echo=True)
        phone = PionPhone(bridge, "pion-demo-phone", binary)
        try:
            await phone.connect()
            await phone.send("loxen", "ping")
            bridge.send_line('{"cmd":"frame","frame":{"seq": 1}}')
            await phone.send("ctl", '{"op": "tap"}')
            print("pion   ← echo:", (await phone.wait_received("loxen", 1, 10)), flush=True)
            print("pion   ← frames:", (await phone.wait_received("frames", 1, 10)), flush=True)
            await bridge.wait(lambda e: e.get("ev") == "input", 10)
            return 0
        finally:
            await phone.close()
            await bridge.quit()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(asyncio.run(_demo(sys.argv[1:])))
