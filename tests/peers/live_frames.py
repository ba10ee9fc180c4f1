#!/usr/bin/python3
"""Live frames as a watching phone sees them: how old each frame is when it arrives.

- `timed_frame(seq, size, written_ms)`: a frame of exactly `size` bytes of JSON that
  carries its sequence number and the wall-clock time (ms) its line was written.
- `install_age_sink(phone)`: the page of a ChromiumPhone (chromium_phone.py) stops
  reporting each frame; it notes, for each one, its number, whether it arrived whole (the
  length it was sent with) and its age, the page's wall clock minus the time in the
  frame. The host, the bridge and the browser share this machine's clock.
- `pace_frames(bridge, frames, fps, size)`: the host writes `frames` frame lines at `fps`
  a second, each stamped as it is written, on a fixed schedule (a late line does not
  push the later ones back).
- `age_figures(sink, written)`: frame age p50 / p99 (s) of the frames that arrived, and
  the share of the written frames that arrived whole.
"""
import asyncio
import time

FRAME_LINE = '{"cmd":"frame","frame":%s}'


def timed_frame(seq, size, written_ms):
    head = '{"seq":%d,"t":%.3f,"pad":"' % (seq, written_ms)
    return head + "x" * (size - len(head) - 2) + '"}'


AGE_SINK_SCRIPT = r"""
(() => {
  const fr = lx.channels.frames;
  lx.ages = {seq: [], age: [], whole: [], size: SIZE};
  fr.onmessage = (e) => {
    const now = performance.timeOrigin + performance.now();
    const text = typeof e.data === "string" ? e.data : "";
    const m = /^\{"seq":(\d+),"t":([0-9.]+),/.exec(text.slice(0, 64));
    if (!m) return;
    const s = lx.ages;
    s.seq.push(Number(m[1]));
    s.age.push((now - Number(m[2])) / 1000);
    s.whole.push(text.length === s.size);
  };
  return true;
})()
"""


async def install_age_sink(phone, size):
    await phone.eval(AGE_SINK_SCRIPT.replace("SIZE", str(size)))


async def age_sink(phone):
    return await phone.eval("lx.ages")


async def pace_frames(bridge, frames, fps, size, first_seq=0):
    """Writes the frames; returns the wall-clock ms at which each was written."""
    written = []
    period = 1.0 / fps
    start = time.monotonic()
    for i in range(frames):
        due = start + i * period
        wait = due - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)
        t = time.time() * 1000
        bridge.send_line(FRAME_LINE % timed_frame(first_seq + i, size, t))
        written.append(t)
    return written


def percentile(values, q):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def age_figures(sink, written):
    """p50 and p99 of the ages of whole frames (s), the share of `written` frames that
    arrived whole, and the count of those that did not (damaged or cut)."""
    ages = [a for a, w in zip(sink["age"], sink["whole"]) if w]
    whole = sum(1 for w in sink["whole"] if w)
    return {"p50": percentile(ages, 0.50), "p99": percentile(ages, 0.99),
            "whole": whole / len(written) if written else 0.0,
            "arrived": len(sink["seq"]), "broken": len(sink["seq"]) - whole}
