#!/usr/bin/python3
"""A scripted host driving the built bridge through its stdin and stdout, and scripted
phones (aiortc) that offer through it, trickle their candidates, open the "frames", "ctl"
and "loxen" channels and record what reaches them.

Used by the end-to-end suites (tests/e2e/test_bridge_*.py). Run directly, it connects one
phone and prints every event as it happens:

    /usr/bin/python3 tests/peers/aiortc_phone.py build/loxen-rtc-bridge
"""
import asyncio
import json
import re
import sys
import time

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp
from aioice import stun

DEFAULT_LABELS = ("frames", "ctl", "loxen")


class Bridge:
    """The host's side of the pipes: every line the bridge writes is kept (raw and
    decoded) with the monotonic time it arrived; waits look at the whole history."""

    def __init__(self, proc, echo):
        self.proc = proc
        self.echo = echo
        self.raw = []      # the lines exactly as written, without "\n"
        self.events = []   # the decoded lines
        self.times = []    # time.monotonic() at arrival
        self._changed = asyncio.Event()
        self._reader = None

    @classmethod
    async def start(cls, cmd, echo=False, stderr=None):
        """`stderr`: where the bridge's standard error goes (a file), else ours."""
        proc = await asyncio.create_subprocess_exec(
            *cmd, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            stderr=stderr, limit=1 << 22)
        b = cls(proc, echo)
        b._reader = asyncio.get_running_loop().create_task(b._read())
        return b

    async def _read(self):
        while (line := await self._readline()) is not None:
            assert line.endswith(b"\n") and not line.endswith(b"\r\n"), line
            text = line[:-1].decode("utf-8")
            if self.echo:
                shown = text if len(text) < 200 else text[:197] + "..."
                print("bridge →", shown, flush=True)
            self._record(text, json.loads(text))

    async def _readline(self):
        """The next line the bridge writes, or None at the end of its output (which is
        recorded as a None line and wakes the waits)."""
        line = await self.proc.stdout.readline()
        if not line:
            self.raw.append(None)
            self._changed.set()
            return None
        return line

    def _record(self, text, event):
        self.raw.append(text)
        self.events.append(event)
        self.times.append(time.monotonic())
        self._changed.set()

    @property
    def ended(self):
        return bool(self.raw) and self.raw[-1] is None

    def send_line(self, line):
        """Writes one command line exactly as given."""
        if self.echo:
            shown = line if len(line) < 200 else line[:197] + "..."
            print("host   →", shown, flush=True)
        self.proc.stdin.write(line.encode("utf-8") + b"\n")

    def send(self, obj):
        self.send_line(json.dumps(obj, ensure_ascii=False, separators=(",", ":")))

    async def wait(self, pred, timeout, start=0):
        """The index of the first event at or after `start` that satisfies `pred`;
        raises TimeoutError when none comes in time."""
        deadline = time.monotonic() + timeout
        i = start
        while True:
            while i < len(self.events):
                if pred(self.events[i]):
                    return i
                i += 1
            if self.ended:
                raise EOFError("the bridge ended")
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no matching event")
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), left)
            except asyncio.TimeoutError:
                pass

    async def wait_log(self, part, timeout, start=0):
        return await self.wait(lambda e: e.get("ev") == "log" and part in e["text"],
                               timeout, start)

    async def wait_telemetry(self, kind, timeout, start=0):
        """The index of the first "telemetry" event of `kind` at or after `start`. The
        bridge writes a link's "p2p_agent_open" just after its "p2p_state" true, which is
        all a phone's connect() waits for: a test that reads the lines written so far
        waits for this one first."""
        return await self.wait(lambda e: e.get("ev") == "telemetry" and e.get("kind") == kind,
                               timeout, start)

    def logs(self, start=0):
        return [e["text"] for e in self.events[start:] if e.get("ev") == "log"]

    def matching(self, pred, start=0):
        return [e for e in self.events[start:] if pred(e)]

    async def quit(self):
        if self.proc.returncode is None:
            try:
                self.send({"cmd": "quit"})
                await self.proc.stdin.drain()
            except (BrokenPipeError, ConnectionResetError):
                pass
            try:
                await asyncio.wait_for(self.proc.wait(), 10)
            except asyncio.TimeoutError:
                self.proc.kill()
                await self.proc.wait()
        if self._reader:
            try:
                await asyncio.wait_for(self._reader, 5)
            except asyncio.TimeoutError:
                self._reader.cancel()


def print_tail(title, raw, lines):
    """After a failure: a heading and the last `lines` of `raw` (lines as read, None at
    the end of output), long ones cut."""
    print(f"--- {title}")
    for r in (raw[-lines:] if raw else []):
        print("  ", r if r is None or len(r) < 300 else r[:297] + "...")


def strip_candidates(sdp):
    """aiortc writes its candidates into the offer; phones trickle them. Returns the offer
    without them and the candidate texts ("candidate:..."), in order."""
    lines = sdp.split("\r\n")
    offer = "\r\n".join(l for l in lines if not l.startswith("a=candidate:")
                        and l != "a=end-of-candidates")
    return offer, [l[2:] for l in lines if l.startswith("a=candidate:")]


def set_max_message_size(sdp, size):
    """None removes the attribute, as phones that declare no limit do."""
    if size is None:
        return re.sub(r"a=max-message-size:\d+\r\n", "", sdp)
    if "a=max-message-size:" in sdp:
        return re.sub(r"a=max-message-size:\d+", f"a=max-message-size:{size}", sdp)
    return sdp.replace("a=sctp-port:5000\r\n",
                       f"a=sctp-port:5000\r\na=max-message-size:{size}\r\n")


def string_frame(size):
    """A JSON string frame whose raw text takes exactly `size` bytes."""
    return '"' + "x" * (size - 2) + '"'


def numbered_string_frame(n, size, fill="x"):
    """Like string_frame, numbered: the text starts with n in eight digits."""
    return '"%08d%s"' % (n, fill * (size - 10))


def frame_lines(raws, numbered):
    """Frame command lines: one carrying each raw JSON text of `raws`, one without
    "frame" (an empty message), then `numbered` small objects. Returned with the texts a
    phone must receive for them, in order."""
    lines = ['{"cmd":"frame","frame":%s}' % r for r in raws]
    lines.append('{"cmd":"frame"}')
    expected = list(raws) + [""]
    for n in range(numbered):
        lines.append('{"cmd":"frame","frame":{"n": %d}}' % n)
        expected.append('{"n": %d}' % n)
    return lines, expected


def set_setup(sdp, setup):
    """The DTLS role the offer claims: "active" makes the bridge the DTLS server. aiortc
    follows the answer's role, but picks its channels' streams by its ICE role."""
    return sdp.replace("a=setup:actpass\r\n", f"a=setup:{setup}\r\n")


class Phone:
    """One scripted phone. Offers with the modern SCTP form; its channels are created
    before the offer, so the bridge sees them as the phone's own. `setup` replaces the
    offer's "actpass"."""

    def __init__(self, bridge, phone_id, labels=DEFAULT_LABELS, max_message_size=262144,
                 watch_checks=False, setup=None):
        self.bridge = bridge
        self.id = phone_id
        self.labels = labels
        self.max_message_size = max_message_size
        self.setup = setup
        self.pc = None
        self.channels = {}
        self.received = {}   # label -> messages (str for text, bytes for binary)
        self.answer = None
        self.offer_index = None  # index of the first event after our offer was written
        self.open_index = None   # index of our "p2p_state" true
        self._router = None
        self._remote_set = False
        self._held = []
        self._candidate_seen = asyncio.Event()
        self._answered = asyncio.Event()
        self.last_sent = None
        self.candidates = []     # our candidate texts, as written
        # With `watch_checks`: ((address, port) of our socket, USERNAME) of every Binding
        # request that reached us.
        self.checks = [] if watch_checks else None

    async def make_offer(self):
        """Creates the connection and its channels; returns the offer without candidate
        lines (with this phone's max-message-size) and the candidate texts, to trickle."""
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.pc._sctpLegacySdp = False
        for label in self.labels:
            ch = self.pc.createDataChannel(label)
            self.channels[label] = ch
            self.received[label] = []
            ch.on("message", lambda m, label=label: self.received[label].append(m))
        await self.pc.setLocalDescription(await self.pc.createOffer())
        sdp, cands = strip_candidates(self.pc.localDescription.sdp)
        if self.setup:
            sdp = set_setup(sdp, self.setup)
        return set_max_message_size(sdp, self.max_message_size), cands

    async def offer(self, batch=False, before=()):
        """Writes the offer, then its candidates. By default the candidates follow once the
        bridge has taken the offer in, so they reach it during its settle. With `batch` they
        go out in the same write, right behind the offer line, as a host relays a phone
        that gathered before signalling; `before` are candidate texts written for this
        phone ID just ahead of the offer line in that write."""
        sdp, cands = await self.make_offer()
        self.candidates = cands
        if self.checks is not None:
            for proto in self._protocols():
                self._watch_checks(proto)
        self.offer_index = len(self.bridge.events)
        self._router = asyncio.get_running_loop().create_task(self._route())
        offer = {"cmd": "rtc", "kind": "offer", "sdp": sdp, "from": self.id}
        if batch:
            lines = [self._candidate_line(c) for c in before]
            lines.append(json.dumps(offer, ensure_ascii=False, separators=(",", ":")))
            lines += [self._candidate_line(c) for c in cands]
            self.bridge.send_line("\n".join(lines))
            return
        self.bridge.send(offer)
        await self.bridge.wait_log(f"收到 P2P 打洞请求（手机 {self.id[:8]}…", 10,
                                   self.offer_index)
        for c in cands:
            self.bridge.send_line(self._candidate_line(c))

    def _candidate_line(self, candidate):
        return json.dumps({"cmd": "rtc", "kind": "candidate", "candidate": candidate,
                           "from": self.id}, ensure_ascii=False, separators=(",", ":"))

    def _watch_checks(self, proto):
        """Notes every STUN Binding request that reaches this socket of the phone, with
        the socket's address and the request's USERNAME, before aioice sees it."""
        real = type(proto).datagram_received.__get__(proto)

        def received(data, addr):
            try:
                m = stun.parse_message(data)
            except ValueError:
                m = None
            if m is not None and m.message_method == stun.Method.BINDING \
                    and m.message_class == stun.Class.REQUEST:
                c = proto.local_candidate
                self.checks.append(((c.host, c.port), m.attributes.get("USERNAME")))
            real(data, addr)
        proto.datagram_received = received

    async def wait_checked(self, candidates, username, timeout):
        """Waits until a Binding request carrying `username` has reached the socket of each
        of `candidates` (this phone's own candidate texts)."""
        wanted = {(c.split()[4], int(c.split()[5])) for c in candidates}
        deadline = time.monotonic() + timeout
        while True:
            missing = wanted - {a for a, u in self.checks if u == username}
            if not missing:
                return
            if time.monotonic() > deadline:
                raise TimeoutError(f"no check with {username} reached {sorted(missing)}")
            await asyncio.sleep(0.02)

    async def _route(self):
        """Hands this phone's answer and candidate events to its connection. aioice gives
        up at once if it starts checking with no remote candidate, so the answer is set
        only once a candidate has come."""
        i = self.offer_index
        while True:
            try:
                i = await self.bridge.wait(
                    lambda e: e.get("ev") == "rtc" and e.get("peer") == self.id, 3600, i)
            except (EOFError, TimeoutError):
                return
            ev = self.bridge.events[i]
            i += 1
            if ev["kind"] == "answer":
                self.answer = ev
                self._answered.set()
            elif ev["kind"] == "candidate":
                c = candidate_from_sdp(ev["candidate"].split(":", 1)[1])
                c.sdpMid = "0"  # aiortc names its one data section "0"
                if self._remote_set:
                    await self.pc.addIceCandidate(c)
                else:
                    self._held.append(c)
                self._candidate_seen.set()

    async def connect(self, timeout=30, batch=False, before=()):
        """Offers (see offer()) and waits for this phone's "p2p_state" true."""
        await self.offer(batch, before)
        await self.complete(timeout)

    async def complete(self, timeout=30):
        """Sets the bridge's answer once it has come, with a candidate of the bridge, and
        waits for this phone's "p2p_state" true and its channels."""
        await asyncio.wait_for(self._answered.wait(), timeout)
        await asyncio.wait_for(self._candidate_seen.wait(), timeout)
        for c in self._held:
            await self.pc.addIceCandidate(c)
        self._held = []
        self._remote_set = True
        await self.pc.setRemoteDescription(RTCSessionDescription(self.answer["sdp"], "answer"))
        if "frames" in self.labels:
            self.open_index = await self.bridge.wait(
                lambda e: e.get("ev") == "p2p_state" and e.get("phone") == self.id
                and e.get("active") is True, timeout, self.offer_index)
        await self.wait_channels_open(timeout)
        # The phone sees a channel open once the bridge's stack has acknowledged it, which
        # can be just before the bridge has filed it: wait for the bridge's own line.
        for label in self.labels:
            await self.bridge.wait_log(f"🕳️ 数据通道注册：{label}", timeout, self.offer_index)
        self._track_sends()

    async def wait_channels_open(self, timeout):
        deadline = time.monotonic() + timeout
        while any(ch.readyState != "open" for ch in self.channels.values()):
            if time.monotonic() > deadline:
                raise TimeoutError("channels did not open")
            await asyncio.sleep(0.02)

    async def wait_received(self, label, count, timeout):
        deadline = time.monotonic() + timeout
        while len(self.received[label]) < count:
            if time.monotonic() > deadline:
                raise TimeoutError(f"{label}: {len(self.received[label])} of {count}")
            await asyncio.sleep(0.02)
        return self.received[label]

    def _protocols(self):
        return self.pc.sctp.transport.transport._connection._protocols

    def _track_sends(self):
        """Notes when the phone last put a packet on the wire: the bridge's link watch
        counts from the phone's last packet, not from the moment a test silences it."""
        self.last_sent = time.monotonic()
        for proto in self._protocols():
            real = type(proto.transport).sendto.__get__(proto.transport)

            def sendto(*a, real=real, **k):
                self.last_sent = time.monotonic()
                return real(*a, **k)
            proto.transport.sendto = sendto

    def silence(self):
        """Stops every packet of this phone's ICE transport, both ways, closing nothing:
        to the bridge the phone has simply gone quiet. Returns the time of the last packet
        the phone sent."""
        for proto in self._protocols():
            proto.transport.sendto = lambda *a, **k: None
            proto.datagram_received = lambda *a, **k: None
        return self.last_sent

    def unsilence(self):
        """Lets packets flow again."""
        for proto in self._protocols():
            del proto.datagram_received
            if self.checks is not None:
                self._watch_checks(proto)
        self._track_sends()

    async def close(self):
        if self._router:
            self._router.cancel()
        if self.pc:
            await self.pc.close()


def run_scenario(bridge_cmd, scenario, limit=120, stderr=None):
    """Starts the bridge, runs `scenario(bridge, phones)` within `limit` seconds (a bound
    on the whole scenario, never a pace), then closes every phone and quits the bridge."""
    async def main():
        bridge = await Bridge.start(bridge_cmd, stderr=stderr)
        phones = []
        try:
            await asyncio.wait_for(scenario(bridge, phones), limit)
        finally:
            for p in phones:
                await p.close()
            await bridge.quit()
        # The bridge outlived its phones' closing and ended at "quit" with status 0: a
        # crash while the phones close, or at the exit itself, fails the scenario.
        status = bridge.proc.returncode
        assert status == 0, f"the bridge ended with status {status}, not 0 at quit"
    asyncio.run(main())


async def _demo(cmd):
    bridge = await Bridge.start(cmd, echo=True)
    phone = Phone(bridge, "demo-phone-0001")
    try:
        await phone.connect()
        phone.channels["loxen"].send("ping")
        await phone.wait_received("loxen", 1, 10)
        for i in range(1, 4):
            bridge.send_line('{"cmd":"frame","frame":{"seq": %d, "img": "AAAA"}}' % i)
        await phone.wait_received("frames", 3, 10)
        phone.channels["ctl"].send('{"op": "tap", "x": 10, "y": 20}')
        await bridge.wait(lambda e: e.get("ev") == "input", 10)
        print("phone  ← frames:", phone.received["frames"], flush=True)
        print("phone  ← echo:", phone.received["loxen"], flush=True)
        return 0
    finally:
        await phone.close()
        await bridge.quit()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(asyncio.run(_demo(sys.argv[1:])))
