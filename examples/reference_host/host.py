#!/usr/bin/python3
"""Reference host for loxen-rtc-bridge: the smallest complete program that drives the
bridge the way a desktop host does, with a real phone's browser as the phone.

It starts the bridge with pipes, serves the phone page (phone.html, beside this file) and
a WebSocket on one port, and then:

- relays the page's offer and ICE candidates to the bridge as "rtc" commands, and the
  bridge's answer and candidates back to that page, in whatever order they come;
- writes a frame command at a steady rate while any phone's direct link is up: a moving
  test pattern with a clock and the frame number, as a PNG inside the frame's JSON;
- prints every event, among them each "input" (a tap also shows in the next frames);
- forwards "p2p_state" to the page, which offers again after a fallback;
- sends "quit" on Ctrl+C.

On loopback (the default) no token is needed. Told any other address, it makes a random
token, puts it in the page's URL and refuses (403) every request without it, so nobody
else on the network can attach a phone.

    host.py [--listen ADDRESS:PORT] [--fps N] [--bridge COMMAND]

Needs Debian's python3-websockets and python3-pil.
"""
import argparse
import asyncio
import base64
import datetime
import hmac
import io
import ipaddress
import itertools
import json
import os
import secrets
import shlex
import signal
import subprocess
import sys
import time
from http import HTTPStatus
from urllib.parse import parse_qs, urlsplit

import websockets
from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BRIDGE = os.path.join(HERE, "..", "..", "build", "loxen-rtc-bridge")
FRAME_LIMIT = 240_000  # the bridge refuses a longer frame text
WIDTH, HEIGHT = 640, 360
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
        (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]
BOX = 40           # the moving square's side; it moves 8 pixels per frame
TAP_COLOUR = (255, 128, 0)


def say(*parts):
    stamp = datetime.datetime.now().strftime("%H:%M:%S.%f")[:-3]
    print(stamp, *parts, flush=True)


class Bridge:
    """The bridge process: one JSON command per line in, one event per line out."""

    @classmethod
    async def start(cls, cmd):
        b = cls()
        # limit: the longest event line we take whole (an "input" can carry what a phone
        # sent); a longer one is skipped, never left blocking the pipe.
        # Apart from our terminal or console (on Windows also without a window of its
        # own): Ctrl+C reaches only the host, which then sends "quit". Its standard error
        # (the WebRTC stack's own errors) shares ours.
        if os.name == "nt":
            apart = {"creationflags": subprocess.CREATE_NO_WINDOW}
        else:
            apart = {"start_new_session": True}
        b.proc = await asyncio.create_subprocess_exec(
            *cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, limit=1 << 24, **apart)
        return b

    async def send(self, cmd):
        await self.send_line(json.dumps(cmd, separators=(",", ":")))

    async def send_line(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        await self.proc.stdin.drain()

    async def events(self):
        """Every event, as long as the bridge runs. Read without pause: while the host
        stops reading, the bridge's writes block and so does the bridge."""
        while True:
            try:
                line = await self.proc.stdout.readline()
            except ValueError:
                say("skipped an event line over the reader's limit")
                continue
            if not line:
                return
            yield json.loads(line)

    async def quit(self):
        if self.proc.returncode is None:
            try:
                await self.send({"cmd": "quit"})
            except (BrokenPipeError, ConnectionResetError):
                pass
            try:
                await asyncio.wait_for(self.proc.wait(), 5)
            except asyncio.TimeoutError:
                self.proc.kill()
                await self.proc.wait()
        say(f"the bridge exited with status {self.proc.returncode}")


class Phone:
    """One page on its WebSocket. Messages to it are queued, so a slow phone never holds
    up the reading of the bridge's events."""

    def __init__(self, ws, phone_id):
        self.ws, self.id = ws, phone_id
        self.outbox = asyncio.Queue()
        self.writer = asyncio.create_task(self._write())

    def post(self, msg):
        self.outbox.put_nowait(json.dumps(msg))

    async def _write(self):
        try:
            while True:
                await self.ws.send(await self.outbox.get())
        except websockets.ConnectionClosed:
            pass


class Host:
    def __init__(self, bridge, fps, token, port):
        self.bridge, self.fps, self.token = bridge, fps, token
        self.loopback_names = {f"127.0.0.1:{port}", f"localhost:{port}", f"[::1]:{port}"}
        self.page = open(os.path.join(HERE, "phone.html"), "rb").read()
        self.phones = {}       # phone ID -> Phone
        self.direct = set()    # phone IDs whose direct link is up
        self.tap = None        # the last tap, drawn into the frames
        self.numbers = itertools.count(1)

    # --- HTTP and WebSocket: the phone page's own signalling --------------------------

    def check_request(self, path, headers):
        """Serves the page, lets the WebSocket through, refuses everything else."""
        url = urlsplit(path)
        host = headers.get("Host", "")
        if self.token:
            given = parse_qs(url.query).get("t", [""])[0]
            if not hmac.compare_digest(given.encode(), self.token.encode()):
                return HTTPStatus.FORBIDDEN, [], b"forbidden\n"
        elif host not in self.loopback_names:
            # Without a token, a web site that points a name of its own at 127.0.0.1
            # (DNS rebinding) must not reach us: only our own names are served.
            return HTTPStatus.FORBIDDEN, [], b"forbidden\n"
        if url.path == "/ws":
            # Only our own page may attach as a phone, not another site open in a
            # browser on this machine (WebSockets are not bound by the same-origin rule).
            if headers.get("Origin") != f"http://{host}":
                return HTTPStatus.FORBIDDEN, [], b"forbidden\n"
            return None  # go on with the WebSocket handshake
        if url.path == "/":
            return HTTPStatus.OK, [("Content-Type", "text/html; charset=utf-8"),
                                   ("Cache-Control", "no-store")], self.page
        return HTTPStatus.NOT_FOUND, [], b"not found\n"

    async def phone_session(self, ws):
        phone = Phone(ws, f"web-{next(self.numbers):04d}-{secrets.token_hex(2)}")
        self.phones[phone.id] = phone
        say(f"phone {phone.id} attached from {ws.remote_address[0]}")
        phone.post({"type": "hello", "phone": phone.id})
        try:
            async for text in ws:
                try:
                    msg = json.loads(text)
                except ValueError:
                    continue
                if not isinstance(msg, dict):
                    continue
                if msg.get("type") == "offer" and isinstance(msg.get("sdp"), str):
                    say(f"offer from {phone.id} ({len(msg['sdp'])} bytes)")
                    await self.bridge.send({"cmd": "rtc", "kind": "offer",
                                            "sdp": msg["sdp"], "from": phone.id})
                elif msg.get("type") == "candidate" and isinstance(msg.get("candidate"), str):
                    await self.bridge.send({"cmd": "rtc", "kind": "candidate",
                                            "candidate": msg["candidate"], "from": phone.id})
        except websockets.ConnectionClosed:
            pass
        finally:
            phone.writer.cancel()
            del self.phones[phone.id]
            self.direct.discard(phone.id)
            say(f"phone {phone.id} detached")

    # --- the bridge's events ---------------------------------------------------------

    async def relay_events(self):
        async for ev in self.bridge.events():
            kind = ev.get("ev")
            if kind == "rtc":
                # The answer and the candidates of one phone, in either order: the page
                # holds candidates that come before its answer.
                phone = self.phones.get(ev.get("peer"))
                if ev.get("kind") == "answer":
                    say(f"answer for {ev.get('peer')}")
                    if phone:
                        phone.post({"type": "answer", "sdp": ev["sdp"]})
                elif ev.get("kind") == "candidate":
                    say(f"candidate for {ev.get('peer')}: {ev['candidate']}")
                    if phone:
                        phone.post({"type": "candidate", "candidate": ev["candidate"]})
            elif kind == "p2p_state":
                phone_id, active = ev["phone"], ev["active"]
                if active:
                    self.direct.add(phone_id)
                    say(f"p2p_state {phone_id}: direct link up, frames go to it")
                else:
                    self.direct.discard(phone_id)
                    say(f"p2p_state {phone_id}: fell back, telling the phone to offer again")
                if phone_id in self.phones:
                    self.phones[phone_id].post({"type": "p2p_state", "active": active})
            elif kind == "input":
                say("input", json.dumps(ev["data"], ensure_ascii=False, separators=(",", ":")))
                data = ev["data"]
                if isinstance(data, dict) and data.get("op") == "tap":
                    self.tap = (data.get("x"), data.get("y"))
            elif kind == "log":
                say("log", ev["text"])
            else:  # telemetry, watch_tick
                say(kind, json.dumps({k: v for k, v in ev.items() if k != "ev"},
                                     ensure_ascii=False))
        say("the bridge closed its output")

    # --- frames -----------------------------------------------------------------------

    async def send_frames(self):
        period = 1 / self.fps
        seq = 0
        next_at = time.monotonic()
        while True:
            next_at = max(next_at + period, time.monotonic())
            await asyncio.sleep(next_at - time.monotonic())
            if not self.direct:
                continue  # no direct link: the frames would go nowhere
            seq += 1
            png = await asyncio.to_thread(test_pattern, seq, self.tap)
            frame = json.dumps({"seq": seq, "ts": int(time.time() * 1000),
                                "img": "data:image/png;base64," + base64.b64encode(png).decode()},
                               separators=(",", ":"))
            if len(frame) > FRAME_LIMIT:
                say(f"frame {seq} is {len(frame)} bytes, over the limit: not sent")
                continue
            # The frame's text goes to the phones exactly as written here.
            await self.bridge.send_line('{"cmd":"frame","frame":%s}' % frame)


try:
    FONT = ImageFont.truetype("DejaVuSansMono.ttf", 40)
except OSError:
    FONT = ImageFont.load_default()


def test_pattern(seq, tap):
    """Colour bars along the top, a square that moves 8 pixels a frame, the wall clock,
    the frame number and the last tap."""
    img = Image.new("RGB", (WIDTH, HEIGHT), (40, 40, 48))
    draw = ImageDraw.Draw(img)
    bar = WIDTH // len(BARS)
    for i, colour in enumerate(BARS):
        draw.rectangle([i * bar, 0, (i + 1) * bar - 1, 59], fill=colour)
    x = seq * 8 % (WIDTH - BOX)
    draw.rectangle([x, 300, x + BOX - 1, 300 + BOX - 1], fill=(255, 255, 255))
    clock = datetime.datetime.now().strftime("%H:%M:%S.%f")[:-4]
    draw.text((24, 90), clock, font=FONT, fill=(230, 230, 230))
    draw.text((24, 150), f"frame #{seq}", font=FONT, fill=(230, 230, 230))
    if tap and all(isinstance(v, (int, float)) for v in tap):
        tx, ty = tap
        draw.ellipse([tx - 14, ty - 14, tx + 14, ty + 14], fill=TAP_COLOUR)
    out = io.BytesIO()
    img.save(out, "PNG")
    return out.getvalue()


def positive(text):
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError("must be above 0")
    return value


def parse_listen(text):
    host, _, port = text.rpartition(":")
    return (host.strip("[]") or "127.0.0.1"), int(port)


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def page_addresses(host):
    """The addresses to print in the page's URL: the one given, or for a wildcard every
    address of this machine but loopback."""
    if host not in ("0.0.0.0", "::"):
        return [host]
    try:
        out = subprocess.run(["ip", "-j", "addr"], capture_output=True, text=True,
                             timeout=5).stdout
        found = [a["local"] for dev in json.loads(out) for a in dev.get("addr_info", [])
                 if a.get("scope") == "global"
                 and (host == "::" or a.get("family") == "inet")]
    except (OSError, ValueError, subprocess.TimeoutExpired):
        found = []
    return found or [host]


def url_host(address, port):
    return f"[{address}]:{port}" if ":" in address else f"{address}:{port}"


async def main(args):
    host, port = parse_listen(args.listen)
    token = None if is_loopback(host) else secrets.token_urlsafe(16)

    bridge = await Bridge.start(shlex.split(args.bridge))
    app = Host(bridge, args.fps, token, port)
    server = await websockets.serve(app.phone_session, host, port,
                                    process_request=app.check_request, compression=None)
    for address in page_addresses(host):
        say(f"phone page: http://{url_host(address, port)}/" + (f"?t={token}" if token else ""))
    say(f"frames at {args.fps} per second while a phone's direct link is up; Ctrl+C ends")

    # Ctrl+C (and SIGTERM) cancel this task; the finally clause then quits the bridge.
    me = asyncio.current_task()
    for sig in (signal.SIGINT, signal.SIGTERM):
        try:
            asyncio.get_running_loop().add_signal_handler(sig, me.cancel)
        except NotImplementedError:  # Windows: Ctrl+C still ends asyncio.run
            pass
    tasks = [asyncio.create_task(app.relay_events()), asyncio.create_task(app.send_frames())]
    try:
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    except asyncio.CancelledError:
        say("stopping: sending quit")
    finally:
        for t in tasks:
            t.cancel()
        server.close()
        await bridge.quit()
    return 0 if bridge.proc.returncode == 0 else 1


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--listen", default="127.0.0.1:8765", metavar="ADDRESS:PORT",
                    help="where to serve the page (default 127.0.0.1:8765; "
                         "0.0.0.0:8765 for phones on the network)")
    ap.add_argument("--fps", type=positive, default=10, help="frames per second (default 10)")
    ap.add_argument("--bridge", default=DEFAULT_BRIDGE, metavar="COMMAND",
                    help="command line that starts the bridge (default: the Linux build)")
    sys.exit(asyncio.run(main(ap.parse_args())))
