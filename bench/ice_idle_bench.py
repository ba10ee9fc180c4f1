#!/usr/bin/python3
"""CPU cost of an idle, connected ICE transport (keep-alives and consent only).

Connects our transport (the ice_probe tool) to aioice on this machine's own addresses,
leaves both idle for a while, and prints the CPU each side used per second of idling:
ours from the probe's threads' schedstat times, aioice's from this process's CPU time (the
reference peer runs in it, and nothing else does during the window).

    bench/ice_idle_bench.py [--seconds 20] [--probe build/ice_probe]
"""

import argparse
import asyncio
import os
import pathlib
import time

import aioice

ROOT = pathlib.Path(__file__).resolve().parents[1]


def proc_cpu_seconds(pid):
    """CPU time of every thread of `pid`, in nanosecond resolution (schedstat)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that just ended
    return total / 1e9


async def read_until(proc, prefix, timeout, sink=None):
    deadline = time.monotonic() + timeout
    while True:
        line = await asyncio.wait_for(proc.stdout.readline(), deadline - time.monotonic())
        if not line:
            raise RuntimeError("probe ended")
        text = line.decode().rstrip("\n")
        if sink is not None:
            sink.append(text)
        if text.startswith(prefix):
            return text


async def main(seconds, probe):
    proc = await asyncio.create_subprocess_exec(
        str(probe), stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    conn = aioice.Connection(ice_controlling=True, components=1)
    try:
        _, ufrag, pwd = (await read_until(proc, "local ", 5)).split(" ")
        await conn.gather_candidates()
        send = lambda line: proc.stdin.write((line + "\n").encode())
        send(f"remote {conn.local_username} {conn.local_password}")
        for c in conn.local_candidates:
            send("candidate candidate:" + c.to_sdp())
        send("start")
        lines = []
        await read_until(proc, "gathered", 10, lines)
        conn.remote_username, conn.remote_password = ufrag, pwd
        for line in lines:
            if line.startswith("candidate "):
                await conn.add_remote_candidate(
                    aioice.Candidate.from_sdp(line[len("candidate candidate:"):]))
        await conn.add_remote_candidate(None)
        await asyncio.wait_for(conn.connect(), 15)
        await read_until(proc, "state connected", 10)

        ours0, ref0, t0 = proc_cpu_seconds(proc.pid), time.process_time(), time.monotonic()
        await asyncio.sleep(seconds)
        ours1, ref1, t1 = proc_cpu_seconds(proc.pid), time.process_time(), time.monotonic()
        wall = t1 - t0
        print(f"idle connected ICE, {wall:.1f} s window (CPU ms per second of idling):")
        print(f"  ours (ice_probe)   {1000 * (ours1 - ours0) / wall:8.3f}")
        print(f"  aioice (reference) {1000 * (ref1 - ref0) / wall:8.3f}")
    finally:
        if proc.returncode is None:
            send("quit")
            try:
                await asyncio.wait_for(proc.wait(), 5)
            except asyncio.TimeoutError:
                proc.kill()
        await conn.close()


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--probe", default=str(ROOT / "build" / "ice_probe"))
    args = ap.parse_args()
    asyncio.run(main(args.seconds, pathlib.Path(args.probe)))
