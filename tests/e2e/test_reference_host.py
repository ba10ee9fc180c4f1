"""The reference host (examples/reference_host/) with its phone page in a real browser.

Two network namespaces joined by a veth pair (tests/peers/netns.Namespaces): the
reference host and the bridge it starts run in one, listening on their end of the link,
so the page's URL carries a token; headless Chromium runs in the other and loads the page
from there, as a phone on the same network would. The page does everything itself (its
offer, candidates, taps, echo and re-offer); the test only clicks, reads the page and
watches what the reference host prints. Needs root (ip netns) and the chromium package.

The screenshot it takes goes to build/e2e-artifacts/phone-page.png (LOXEN_SCREENSHOT
names another path; docs/phone-page.png is a copy of one).
"""
import asyncio
import base64
import io
import json
import os
import pathlib
import re
import shlex
import signal
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
sys.path.insert(0, str(ROOT / "examples" / "reference_host"))
from chromium_phone import CHROMIUM, Browser  # noqa: E402
from netns import Namespaces, kill_pids  # noqa: E402

pytestmark = [
    pytest.mark.skipif(not os.path.exists(CHROMIUM), reason=f"{CHROMIUM} is not installed"),
    pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root"),
]

import host as reference  # noqa: E402  (the test pattern's layout: bars, square, tap mark)

PORT = 8765
TAP = (500, 240)  # in the picture's pixels: clear of the bars, the text and the square
SCREENSHOT = pathlib.Path(os.environ.get("LOXEN_SCREENSHOT")
                          or ROOT / "build" / "e2e-artifacts" / "phone-page.png")


class HostProcess:
    """The reference host as a program: its printed lines, each with its arrival time."""

    def __init__(self):
        self.proc = None
        self.lines = []
        self.times = []
        self._changed = asyncio.Event()
        self._reader = None

    async def start(self, cmd):
        self.proc = await asyncio.create_subprocess_exec(
            *cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, limit=1 << 22)
        self._reader = asyncio.get_running_loop().create_task(self._read())

    async def _read(self):
        while line := await self.proc.stdout.readline():
            self.lines.append(line.decode("utf-8", "replace").rstrip("\n"))
            self.times.append(time.monotonic())
            self._changed.set()
        self._changed.set()

    async def wait_line(self, pattern, timeout, start=0):
        """The index and match of the first line at or after `start` matching `pattern`."""
        deadline = time.monotonic() + timeout
        i = start
        while True:
            while i < len(self.lines):
                m = re.search(pattern, self.lines[i])
                if m:
                    return i, m
                i += 1
            left = deadline - time.monotonic()
            if self._reader.done() or left <= 0:
                raise TimeoutError(f"no host line matching {pattern!r}")
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), left)
            except asyncio.TimeoutError:
                pass

    def matching(self, pattern, start=0):
        return [l for l in self.lines[start:] if re.search(pattern, l)]

    async def stop(self):
        if self.proc and self.proc.returncode is None:
            kill_pids([self.proc.pid])
        if self._reader:
            self._reader.cancel()


class Page:
    """The phone page in one browser tab."""

    def __init__(self, browser):
        self.browser = browser
        self.session = None
        self.problems = []  # exceptions and console errors of the page

    async def open(self, url):
        self.session = await self.browser.new_page()
        self.browser.listen(self._on_cdp)
        await self.call("Runtime.enable")
        # A phone-sized screen: the picture is shown scaled to its width.
        await self.call("Emulation.setDeviceMetricsOverride",
                        {"width": 412, "height": 600, "deviceScaleFactor": 1, "mobile": True})
        await self.call("Page.navigate", {"url": url})
        await self.wait("document.readyState === 'complete' && window.phone", 20)

    def _on_cdp(self, method, params, session):
        if session != self.session:
            return
        if method == "Runtime.exceptionThrown":
            self.problems.append(params["exceptionDetails"].get("text"))
        elif method == "Runtime.consoleAPICalled" and params.get("type") == "error":
            self.problems.append(params)

    async def call(self, method, params=None, timeout=30):
        return await self.browser.call(method, params, session=self.session, timeout=timeout)

    async def eval(self, expr, timeout=30):
        r = await self.call("Runtime.evaluate", {"expression": expr, "awaitPromise": True,
                                                 "returnByValue": True}, timeout=timeout)
        if "exceptionDetails" in r:
            raise AssertionError(f"{expr[:80]}: {r['exceptionDetails']}")
        return r["result"].get("value")

    async def wait(self, cond, timeout):
        """The first truthy value of the JavaScript expression `cond`, checked in the page
        every 50 ms."""
        return await self.eval(
            "new Promise((resolve, reject) => { const end = Date.now() + %d;"
            " const tick = () => { let v; try { v = (%s); } catch (e) { v = undefined; }"
            " if (v) resolve(v); else if (Date.now() > end) reject(new Error('timed out'));"
            " else setTimeout(tick, 50); }; tick(); })" % (timeout * 1000, cond),
            timeout=timeout + 10)

    async def picture(self):
        """What the canvas shows, read in one go with the number of the frame drawn: the
        colour at the middle of each bar, where the white square's left edge is on its
        row, and the colour at the tap's place."""
        return await self.eval("""(() => {
            const c = document.getElementById("screen"), g = c.getContext("2d");
            const px = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
            const row = g.getImageData(0, 320, c.width, 1).data;
            let square = -1;
            for (let x = 0; x < c.width && square < 0; x++)
              if (row[4 * x] === 255 && row[4 * x + 1] === 255 && row[4 * x + 2] === 255)
                square = x;
            return {seq: phone.shownSeq, size: [c.width, c.height], square,
                    bars: %s.map((x) => px(x, 30)), tap: px(%d, %d)};
        })()""" % (json.dumps([i * 80 + 40 for i in range(8)]), *TAP))

    async def click(self, x, y):
        """A click at picture pixel (x, y), wherever the page shows the picture."""
        r = await self.eval("(() => { const r = document.getElementById('screen')"
                            ".getBoundingClientRect(); return [r.left, r.top, r.width, r.height];"
                            " })()")
        cx, cy = r[0] + x * r[2] / reference.WIDTH, r[1] + y * r[3] / reference.HEIGHT
        for kind in ("mousePressed", "mouseReleased"):
            await self.call("Input.dispatchMouseEvent", {"type": kind, "x": cx, "y": cy,
                                                         "button": "left", "clickCount": 1})


def near(colour, expected, slack=2):
    return all(abs(a - b) <= slack for a, b in zip(colour, expected))


def assert_pattern(pic):
    """The drawn frame is the test pattern of its own frame number."""
    assert pic["size"] == [reference.WIDTH, reference.HEIGHT], pic
    assert all(near(c, e) for c, e in zip(pic["bars"], reference.BARS)), pic
    assert pic["square"] == pic["seq"] * 8 % (reference.WIDTH - reference.BOX), pic


def silence_udp(ns):
    """Drops every UDP datagram from the phone's side on the bridge's input hook, but for
    multicast DNS (a new connection's ".local" candidates need it); the WebSocket to the
    reference host is TCP and stays up."""
    rules = ("table inet lxhostsilence {\n"
             " chain input { type filter hook input priority -300; policy accept;\n"
             f"  iifname \"{ns.bridge_dev}\" udp dport != 5353 drop\n"
             " }\n}\n")
    subprocess.run(ns.exec_prefix(ns.bridge) + ["nft", "-f", "-"], input=rules, text=True,
                   check=True, timeout=30)


def unsilence_udp(ns):
    subprocess.run(ns.exec_prefix(ns.bridge) + ["nft", "delete", "table", "inet",
                                                "lxhostsilence"], check=True, timeout=30)


def test_phone_page_frames_taps_echo_and_reoffer_after_fallback(bridge_cmd):
    timing = {}

    async def main():
        ns = Namespaces().create()
        host = HostProcess()
        browser = page = None
        t0 = time.monotonic()

        async def body():
            nonlocal browser, page
            await host.start(ns.exec_prefix(ns.bridge) + [
                sys.executable, str(ROOT / "examples" / "reference_host" / "host.py"),
                "--listen", f"{ns.bridge_addr}:{PORT}", "--fps", "10",
                "--bridge", shlex.join(bridge_cmd)])
            _, m = await host.wait_line(r"phone page: (http://\S+)", 20)
            url = m.group(1)
            # Beyond loopback the URL carries a token.
            assert re.fullmatch(rf"http://{re.escape(ns.bridge_addr)}:{PORT}/\?t=[\w-]{{16,}}",
                                url), url
            browser = Browser()  # known before it starts, so a time-out still closes it
            # The browser resolves no name, and its rules take IP literals too: let
            # through only the address the page is served from (the later switch wins).
            await browser.start(ns, extra_args=[
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE *.local, "
                f"EXCLUDE {ns.bridge_addr}"])
            page = Page(browser)
            await page.open(url)

            # Frames: the direct link comes up and the canvas shows the test pattern of
            # the frame number the page reports, and later frames replace it.
            _, m = await host.wait_line(r"p2p_state (\S+): direct link up", 30)
            phone_id = m.group(1)
            await page.wait("phone.shownSeq !== null", 20)
            timing["first frame, from the start"] = time.monotonic() - t0
            first = await page.picture()
            assert_pattern(first)
            await page.wait(f"phone.shownSeq >= {first['seq'] + 3}", 10)
            assert_pattern(await page.picture())
            assert await page.eval("document.getElementById('link').textContent") == \
                "direct link up"

            # Nobody without the token gets the page or a WebSocket; no phone attached.
            refused = await page.eval("""(async () => {
                const plain = (await fetch("/")).status;
                const wrong = (await fetch("/?t=wrong")).status;
                const ws = await new Promise((done) => {
                  const w = new WebSocket("ws://" + location.host + "/ws");
                  w.onopen = () => { w.close(); done("open"); };
                  w.onerror = () => done("refused");
                });
                return {plain, wrong, ws};
            })()""")
            assert refused == {"plain": 403, "wrong": 403, "ws": "refused"}

            # A tap becomes an "input" event at the host, whose next frames mark it.
            mark = len(host.lines)
            await page.click(*TAP)
            _, m = await host.wait_line(r"^\S+ input (.*)$", 10, mark)
            tap = json.loads(m.group(1))
            assert tap["op"] == "tap" and set(tap) == {"op", "x", "y"}, tap
            assert abs(tap["x"] - TAP[0]) <= 2 and abs(tap["y"] - TAP[1]) <= 2, tap
            await page.wait("(() => { const d = document.getElementById('screen')"
                            f".getContext('2d').getImageData({TAP[0]}, {TAP[1]}, 1, 1).data;"
                            f" return d[0] === {reference.TAP_COLOUR[0]} &&"
                            f" d[1] === {reference.TAP_COLOUR[1]} &&"
                            f" d[2] === {reference.TAP_COLOUR[2]}; }})()", 10)

            # The echo round trip on "loxen" is measured and shown.
            rtt = await page.wait("phone.rttMs !== null && phone.rttMs", 10)
            assert rtt > 0
            assert re.fullmatch(r"\d+\.\d ms round trip",
                                await page.eval("document.getElementById('rtt').textContent"))

            # The page's UDP goes silent, its WebSocket does not: the bridge falls back,
            # the host tells the page over the WebSocket, and the page offers again. The
            # drop ends as soon as the host has printed the fallback, before the new
            # connection's sockets exist (the bridge waits 300 ms before it builds one).
            before = await page.eval("({seq: phone.shownSeq, offers: phone.offers,"
                                     " fallbacks: phone.fallbacks})")
            assert before["offers"] == 1 and before["fallbacks"] == 0, before
            mark = len(host.lines)
            silence_udp(ns)
            silenced = time.monotonic()
            try:
                fell, _ = await host.wait_line(
                    rf"p2p_state {re.escape(phone_id)}: fell back", 30, mark)
            finally:
                unsilence_udp(ns)
            timing["fallback after the drop"] = host.times[fell] - silenced
            # The browser's last datagram (frames are acknowledged ten times a second)
            # came just before the drop; "disconnected" comes 5 to 7 s after it, the
            # fallback 5 s later. The upper bound leaves room for a loaded machine.
            assert 9.0 <= host.times[fell] - silenced <= 16, timing
            up, _ = await host.wait_line(
                rf"p2p_state {re.escape(phone_id)}: direct link up", 30, fell)
            timing["back after the fallback"] = host.times[up] - host.times[fell]
            await page.wait(f"phone.direct && phone.shownSeq > {before['seq']}", 20)
            after = await page.eval("({offers: phone.offers, fallbacks: phone.fallbacks,"
                                    " wsOpens: phone.wsOpens})")
            # One new offer, made because the host said so, on the same WebSocket.
            assert after == {"offers": 2, "fallbacks": 1, "wsOpens": 1}, after
            assert len(host.matching(rf"offer from {re.escape(phone_id)} ")) == 2
            assert len(host.matching(r"phone \S+ attached")) == 1
            resumed = await page.picture()
            assert_pattern(resumed)
            await page.wait(f"phone.shownSeq >= {resumed['seq'] + 3}", 10)
            assert_pattern(await page.picture())
            assert await page.eval("document.getElementById('link').textContent") == \
                "direct link up"
            await page.wait("phone.rttMs !== null", 10)

            # The screenshot: the picture is on the screen, not only in the canvas.
            shot = base64.b64decode((await page.call("Page.captureScreenshot",
                                                     {"format": "png"}))["data"])
            SCREENSHOT.parent.mkdir(parents=True, exist_ok=True)
            SCREENSHOT.write_bytes(shot)
            from PIL import Image
            img = Image.open(io.BytesIO(shot)).convert("RGB")
            assert sum(1 for p in img.getdata() if near(p, (255, 0, 0), 8)) > 1000
            print(f"screenshot: {SCREENSHOT}")

            # No frame was over the bridge's limit, and nothing went wrong in the page.
            assert not host.matching("直连帧超")
            assert page.problems == []

            # Ctrl+C: the host sends "quit" and the bridge ends with status 0.
            host.proc.send_signal(signal.SIGINT)
            await asyncio.wait_for(host.proc.wait(), 15)
            await host.wait_line(r"the bridge exited with status 0$", 5)
            assert host.proc.returncode == 0

        try:
            await asyncio.wait_for(body(), 90)
        except BaseException:
            print("--- reference host output (tail)")
            for line in host.lines[-80:]:
                print("  ", line if len(line) < 300 else line[:297] + "...")
            if page and page.session:
                try:
                    print("--- page log\n" + await page.eval(
                        "document.getElementById('log').textContent", timeout=5))
                except Exception:  # noqa: BLE001 (only a diagnostic)
                    pass
                print("--- page problems", page.problems)
            if browser:
                print("--- browser stderr (tail)\n" + browser.stderr_tail())
            raise
        finally:
            if browser:
                await browser.close()
            await host.stop()
            ns.close()
        timing["total"] = time.monotonic() - t0

    asyncio.run(main())
    print("timing:", ", ".join(f"{k} {v:.2f} s" for k, v in timing.items()))
