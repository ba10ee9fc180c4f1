#!/usr/bin/python3
"""Headless Chromium as a phone: a real browser's WebRTC stack offers to the bridge through
the scripted host (aiortc_phone.Bridge), trickles its candidates, opens the "frames", "ctl"
and "loxen" channels and reports what reaches them.

The browser is driven over the DevTools protocol on a pipe (--remote-debugging-pipe: the
browser reads commands from fd 3 and writes replies and events to fd 4, each message one
JSON text ended by a NUL byte). The page pushes its events to Python through a binding
(Runtime.addBinding), so nothing is polled.

Chromium only ever runs inside a network namespace the caller made (netns.Namespaces): a
veth pair joins it to a second namespace where the bridge runs, so the browser's traffic,
its multicast DNS and the bridge's own queries stay on that link. Its name lookups are
blocked twice: by --host-resolver-rules and by a resolv.conf naming 127.0.0.1, which
`ip netns exec` binds over /etc/resolv.conf for the browser's process alone.

Run directly (as root), it connects one browser phone and prints every event:

    /usr/bin/python3 tests/peers/chromium_phone.py build/loxen-rtc-bridge
"""
import asyncio
import base64
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aiortc_phone import Bridge, print_tail  # noqa: E402
from netns import Namespaces, kill_pids  # noqa: E402

CHROMIUM = os.environ.get("LOXEN_CHROMIUM", "/usr/lib/chromium/chromium")
LABELS = ("frames", "ctl", "loxen")


class CdpError(Exception):
    pass


class Browser:
    """One Chromium process in a namespace and its DevTools pipe."""

    def __init__(self):
        self.proc = None
        self.profile = None
        self.started_in = None   # seconds from launch to the first answered command
        self._writer = None
        self._reader = None
        self._read_task = None
        self._next_id = 0
        self._pending = {}
        self._listeners = []     # callables (method, params, sessionId)
        self.stderr_path = None

    @classmethod
    async def launch(cls, netns, mdns_names=True, extra_args=()):
        b = cls()
        await b.start(netns, mdns_names, extra_args)
        return b

    async def start(self, netns, mdns_names=True, extra_args=()):
        """Starts the browser in `netns`'s phone namespace with a new empty profile and
        waits for its first answer. With `mdns_names` false its host candidates carry
        real addresses instead of ".local" names."""
        self.profile = tempfile.mkdtemp(prefix="lx-chromium-")
        disabled = ["Translate", "MediaRouter", "OptimizationHints", "AutofillServerCommunication"]
        if not mdns_names:
            disabled.append("WebRtcHideLocalIpsWithMdns")
        args = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--no-default-browser-check",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE *.local",
                # One --disable-features replaces another: all in one.
                "--disable-features=" + ",".join(disabled),
                f"--user-data-dir={self.profile}", "--remote-debugging-pipe",
                *extra_args, "about:blank"]
        # The browser reads fd 3 and writes fd 4: place the pipe ends there in the child.
        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()
        high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in (to_browser_r,
                                                                       from_browser_w)]
        os.close(to_browser_r)
        os.close(from_browser_w)

        def place_fds():
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        self.stderr_path = os.path.join(self.profile, "stderr.txt")
        t0 = time.monotonic()
        with open(self.stderr_path, "wb") as err:
            # `ip netns exec` execs the browser (same PID) after binding
            # /etc/netns/<ns>/resolv.conf over /etc/resolv.conf in a mount namespace of its own.
            self.proc = subprocess.Popen(
                netns.exec_prefix(netns.phone) + args, stdin=subprocess.DEVNULL,
                stdout=err, stderr=err, preexec_fn=place_fds, pass_fds=(3, 4))
        for fd in high:
            os.close(fd)
        loop = asyncio.get_running_loop()
        self._reader = asyncio.StreamReader(limit=1 << 26)
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(self._reader),
                                     os.fdopen(from_browser_r, "rb", buffering=0))
        transport, protocol = await loop.connect_write_pipe(
            asyncio.streams.FlowControlMixin, os.fdopen(to_browser_w, "wb", buffering=0))
        self._writer = asyncio.StreamWriter(transport, protocol, None, loop)
        self._read_task = loop.create_task(self._read())
        await self.call("Browser.getVersion", timeout=60)
        self.started_in = time.monotonic() - t0

    async def _read(self):
        try:
            while True:
                raw = await self._reader.readuntil(b"\0")
                msg = json.loads(raw[:-1])
                if "id" in msg:
                    fut = self._pending.pop(msg["id"], None)
                    if fut and not fut.done():
                        if "error" in msg:
                            fut.set_exception(CdpError(msg["error"]))
                        else:
                            fut.set_result(msg.get("result", {}))
                else:
                    for listener in list(self._listeners):
                        listener(msg.get("method"), msg.get("params", {}),
                                 msg.get("sessionId"))
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            for fut in self._pending.values():
                if not fut.done():
                    fut.set_exception(CdpError("the browser closed its pipe"))
            self._pending.clear()

    async def call(self, method, params=None, session=None, timeout=30):
        self._next_id += 1
        msg = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        fut = asyncio.get_running_loop().create_future()
        self._pending[self._next_id] = fut
        if self._read_task and self._read_task.done():
            raise CdpError("the browser closed its pipe")
        self._writer.write(json.dumps(msg).encode() + b"\0")
        await self._writer.drain()
        return await asyncio.wait_for(fut, timeout)

    def listen(self, fn):
        self._listeners.append(fn)

    async def new_page(self):
        """Opens about:blank in a new target and attaches to it; returns the session ID."""
        target = (await self.call("Target.createTarget", {"url": "about:blank"}))["targetId"]
        return (await self.call("Target.attachToTarget",
                                {"targetId": target, "flatten": True}))["sessionId"]

    async def open_page(self, listener):
        """A new page whose script reports to Python through the binding __lxEvent:
        `listener(method, params, session)` gets the browser's events; returns the
        page's session ID."""
        self.listen(listener)
        session = await self.new_page()
        await self.call("Runtime.enable", session=session)
        await self.call("Runtime.addBinding", {"name": "__lxEvent"}, session=session)
        return session

    async def evaluate(self, session, expr, timeout=30):
        """Runs `expr` in the page of `session`, awaiting a promise it gives, and returns
        its value; an exception in the page raises CdpError."""
        r = await self.call("Runtime.evaluate",
                            {"expression": expr, "awaitPromise": True, "returnByValue": True},
                            session=session, timeout=timeout)
        if "exceptionDetails" in r:
            raise CdpError(f"{expr[:60]}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def stderr_tail(self, n=4000):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read()[-n:].decode(errors="replace")
        except (OSError, TypeError):
            return ""

    async def close(self):
        """Asks the browser to close, then ends what is left of it by PID."""
        if self.proc and self.proc.poll() is None and self._read_task \
                and not self._read_task.done():
            try:
                await self.call("Browser.close", timeout=5)
            except (CdpError, asyncio.TimeoutError, ConnectionError):
                pass
        if self.proc:
            try:
                await asyncio.get_running_loop().run_in_executor(None, self.proc.wait, 5)
            except subprocess.TimeoutExpired:
                kill_pids([self.proc.pid])
        if self._writer:
            self._writer.close()
        if self._read_task:
            self._read_task.cancel()
        if self.profile:
            shutil.rmtree(self.profile, ignore_errors=True)


# The page's side: one RTCPeerConnection with the three channels made before the offer.
# Every event goes to Python through the binding, in the order it happened.
PAGE_SCRIPT = r"""
(() => {
  const push = (o) => window.__lxEvent(JSON.stringify(o));
  const toB64 = (buf) => {
    const bytes = new Uint8Array(buf);
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const fromB64 = (b) => Uint8Array.from(atob(b), (c) => c.charCodeAt(0));
  const pc = new RTCPeerConnection({iceServers: ICE_SERVERS});
  // A later channel with a label already in use takes its place for sending; events of
  // both carry the label.
  const channels = {};
  // The options a phone app may open a channel with (ordered, maxPacketLifeTime,
  // maxRetransmits), by label; none: reliable and ordered.
  const OPTIONS = CHANNEL_OPTIONS;
  const open = (label, options) => {
    const ch = pc.createDataChannel(label, options || OPTIONS[label] || {});
    ch.binaryType = "arraybuffer";
    channels[label] = ch;
    ch.onopen = () => push({t: "open", label, id: ch.id});
    ch.onclose = () => push({t: "close", label});
    ch.onerror = (e) => push({t: "error", label, text: String(e.error && e.error.message)});
    ch.onmessage = (e) => push(typeof e.data === "string"
        ? {t: "msg", label, id: ch.id, text: e.data}
        : {t: "msg", label, id: ch.id, b64: toB64(e.data)});
  };
  for (const label of LABELS) open(label);
  pc.onicecandidate = (e) => push({t: "candidate",
                                   candidate: e.candidate ? e.candidate.candidate : null});
  pc.oniceconnectionstatechange = () => push({t: "ice", state: pc.iceConnectionState});
  pc.onconnectionstatechange = () => push({t: "conn", state: pc.connectionState});
  window.lx = {
    pc, channels, open,
    close: (label) => channels[label].close(),
    offer: async () => {
      await pc.setLocalDescription(await pc.createOffer());
      return pc.localDescription.sdp;
    },
    answer: (sdp) => pc.setRemoteDescription({type: "answer", sdp}),
    candidate: (c) => pc.addIceCandidate({candidate: c, sdpMid: "0", sdpMLineIndex: 0}),
    sendText: (label, text) => channels[label].send(text),
    sendBinary: (label, b64) => channels[label].send(fromB64(b64)),
    maxMessageSize: () => pc.sctp ? pc.sctp.maxMessageSize : null,
    selectedPair: async () => {
      const stats = await pc.getStats();
      let pair = null;
      stats.forEach((s) => { if (s.type === "transport" && s.selectedCandidatePairId)
                               pair = stats.get(s.selectedCandidatePairId); });
      if (!pair) return null;
      const l = stats.get(pair.localCandidateId), r = stats.get(pair.remoteCandidateId);
      return {local: l.address + " " + l.port + " " + l.candidateType,
              remote: r.address + " " + r.port + " " + r.candidateType};
    },
  };
  return true;
})()
"""


def page_script(stun=None, channel_options=None):
    """The phone page's script, with the one STUN server `stun` or none."""
    servers = [{"urls": [stun]}] if stun else []
    return (PAGE_SCRIPT.replace("LABELS", json.dumps(list(LABELS)))
            .replace("CHANNEL_OPTIONS", json.dumps(channel_options or {}))
            .replace("ICE_SERVERS", json.dumps(servers)))


class ChromiumPhone:
    """One browser page playing a phone against the bridge. Events from the page are kept
    with their arrival times; candidates flow both ways through the host."""

    def __init__(self, bridge, browser, phone_id, relay_bridge_candidates=True,
                 channel_options=None, stun=None):
        """`channel_options`: {label: RTCDataChannelInit} for the channels the page opens,
        e.g. {"frames": {"maxPacketLifeTime": 300}}. `stun`: a "stun:host:port" URL of a
        STUN server of the test's own (by default the page has no ICE server at all)."""
        self.bridge = bridge
        self.channel_options = channel_options or {}
        self.stun = stun
        self.browser = browser
        self.id = phone_id
        self.relay_bridge_candidates = relay_bridge_candidates
        self.session = None
        self.page_events = []     # (time.monotonic(), event dict)
        self.received = {l: [] for l in LABELS}  # str for text, bytes for binary
        self.states = {l: [] for l in LABELS}    # "open", "close", "error"
        self.candidates = []      # the page's candidate texts, as trickled
        self.bridge_candidates = []  # the bridge's, as relayed to the page
        self.offer_sdp = None
        self.answer = None
        self.offer_index = None
        self.open_index = None
        self._changed = asyncio.Event()
        self._router = None
        self._trickler = None
        self._offer_taken = asyncio.Event()

    async def start(self, script=None):
        """Opens the page and runs `script` in it (by default the phone's)."""
        self.session = await self.browser.open_page(self._on_cdp)
        await self.eval(script or page_script(self.stun, self.channel_options))

    def _on_cdp(self, method, params, session):
        if session != self.session:
            return
        if method == "Runtime.bindingCalled" and params.get("name") == "__lxEvent":
            ev = json.loads(params["payload"])
            self.page_events.append((time.monotonic(), ev))
            if ev["t"] == "msg":
                self.received.setdefault(ev["label"], []).append(
                    ev["text"] if "text" in ev else base64.b64decode(ev["b64"]))
            elif ev["t"] in ("open", "close", "error"):
                self.states.setdefault(ev["label"], []).append(ev["t"])
            elif ev["t"] == "candidate" and ev["candidate"]:
                self.candidates.append(ev["candidate"])
            self._changed.set()
        elif method == "Runtime.exceptionThrown":
            self.page_events.append((time.monotonic(), {"t": "exception", "detail": params}))
            self._changed.set()

    async def eval(self, expr, timeout=30):
        return await self.browser.evaluate(self.session, expr, timeout)

    async def wait_page(self, pred, timeout, start=0):
        """The index of the first page event at or after `start` that satisfies `pred`."""
        deadline = time.monotonic() + timeout
        i = start
        while True:
            while i < len(self.page_events):
                if pred(self.page_events[i][1]):
                    return i
                i += 1
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{self.id}: no matching page event")
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), left)
            except asyncio.TimeoutError:
                pass

    async def offer(self):
        """Makes the offer and writes it; the page's candidates follow once the bridge has
        taken the offer in (a candidate right behind the offer could be handled first)."""
        self.offer_sdp = await self.eval("lx.offer()")
        self.offer_index = len(self.bridge.events)
        loop = asyncio.get_running_loop()
        self._router = loop.create_task(self._route())
        self._trickler = loop.create_task(self._trickle())
        self.bridge.send({"cmd": "rtc", "kind": "offer", "sdp": self.offer_sdp, "from": self.id})
        await self.bridge.wait_log(f"收到 P2P 打洞请求（手机 {self.id[:8]}…", 20,
                                   self.offer_index)
        self._offer_taken.set()

    async def _trickle(self):
        await self._offer_taken.wait()
        sent = 0
        while True:
            i = await self.wait_page(lambda e: e["t"] == "candidate", 3600, sent)
            sent = i + 1
            c = self.page_events[i][1]["candidate"]
            if c:  # null marks the end of gathering; the host passes no such line on
                self.bridge.send({"cmd": "rtc", "kind": "candidate", "candidate": c,
                                  "from": self.id})

    async def _route(self):
        """Hands this phone's answer, then its candidate events, to the page. Candidate
        events may come before the answer; the page takes them only after it."""
        mine = lambda kind: (lambda e: e.get("ev") == "rtc" and e.get("peer") == self.id
                             and e.get("kind") == kind)
        try:
            j = await self.bridge.wait(mine("answer"), 3600, self.offer_index)
        except (EOFError, TimeoutError):
            return
        self.answer = self.bridge.events[j]
        await self.eval(f"lx.answer({json.dumps(self.answer['sdp'])})")
        i = self.offer_index
        while True:
            try:
                i = await self.bridge.wait(mine("candidate"), 3600, i)
            except (EOFError, TimeoutError):
                return
            c = self.bridge.events[i]["candidate"]
            i += 1
            if self.relay_bridge_candidates:
                self.bridge_candidates.append(c)
                await self.eval(f"lx.candidate({json.dumps(c)})")

    async def connect(self, timeout=30):
        """Offers and waits for this phone's "p2p_state" true, every channel open at both
        ends, and the bridge's filing of each channel."""
        await self.offer()
        self.open_index = await self.bridge.wait(
            lambda e: e.get("ev") == "p2p_state" and e.get("phone") == self.id
            and e.get("active") is True, timeout, self.offer_index)
        await self.wait_open(timeout)
        for label in LABELS:
            await self.bridge.wait_log(f"🕳️ 数据通道注册：{label}", timeout, self.offer_index)

    async def wait_open(self, timeout):
        for label in LABELS:
            await self.wait_page(lambda e, l=label: e["t"] == "open" and e["label"] == l,
                                 timeout)

    async def open_channel(self, label):
        """Opens one more channel on the live connection (the bridge hears of it by DCEP
        alone) and waits until the page reports it open."""
        n = len(self.page_events)
        await self.eval(f"lx.open({json.dumps(label)})")
        await self.wait_page(lambda e: e["t"] == "open" and e["label"] == label, 20, n)

    async def close_channel(self, label):
        """Closes the channel the page sends on for `label` and waits for its "close"
        event, which comes only once both directions of its stream have been reset."""
        n = len(self.page_events)
        await self.eval(f"lx.close({json.dumps(label)})")
        await self.wait_page(lambda e: e["t"] == "close" and e["label"] == label, 20, n)

    async def send_text(self, label, text):
        await self.eval(f"lx.sendText({json.dumps(label)}, {json.dumps(text)})")

    async def send_binary(self, label, data):
        await self.eval(f"lx.sendBinary({json.dumps(label)}, "
                        f"{json.dumps(base64.b64encode(data).decode())})")

    async def wait_received(self, label, count, timeout):
        deadline = time.monotonic() + timeout
        while len(self.received[label]) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{label}: {len(self.received[label])} of {count}")
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), left)
            except asyncio.TimeoutError:
                pass
        return self.received[label]

    def stop(self):
        for t in (self._router, self._trickler):
            if t:
                t.cancel()


def print_bridge_tail(bridge, lines):
    """After a failure: the last `lines` lines the bridge wrote, long ones cut."""
    print_tail("bridge output (tail)", bridge.raw if bridge else None, lines)


async def close_session(phone, browser, bridge, ns):
    """Ends what a test set up, in order, skipping what it never got to start."""
    if phone:
        phone.stop()
    if browser:
        await browser.close()
    if bridge:
        await bridge.quit()
    ns.close()


async def _demo(cmd):
    if os.geteuid() != 0:
        print("needs root (ip netns)", file=sys.stderr)
        return 2
    ns = Namespaces().create()
    browser = bridge = None
    try:
        bridge = await Bridge.start(ns.exec_prefix(ns.bridge) + cmd, echo=True)
        browser = await Browser.launch(ns, mdns_names=False)
        print(f"browser up in {browser.started_in:.2f} s", flush=True)
        phone = ChromiumPhone(bridge, browser, "chromium-demo-01")
        await phone.start()
        await phone.connect()
        await phone.send_text("loxen", "ping")
        await phone.wait_received("loxen", 1, 10)
        for i in range(1, 4):
            bridge.send_line('{"cmd":"frame","frame":{"seq": %d}}' % i)
        await phone.wait_received("frames", 3, 10)
        await phone.send_text("ctl", '{"op": "tap", "x": 10, "y": 20}')
        await bridge.wait(lambda e: e.get("ev") == "input", 10)
        print("phone  ← frames:", phone.received["frames"], flush=True)
        print("phone  ← echo:", phone.received["loxen"], flush=True)
        print("selected pair:", await phone.eval("lx.selectedPair()"), flush=True)
        phone.stop()
        return 0
    finally:
        if browser:
            await browser.close()
        if bridge:
            await bridge.quit()
        ns.close()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(asyncio.run(_demo(sys.argv[1:])))
