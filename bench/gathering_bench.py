#!/usr/bin/python3
"""Gathering time, ours beside a reference ICE agent (aioice), against one local STUN server.

Starts tests/peers/stun_server.py on loopback, runs the gathering_bench binary (built with
-DLOXEN_BUILD_BENCH=ON) and times aioice's gather_candidates() with the same server, then
prints both. Usage: bench/gathering_bench.py [BUILD_DIR]   (default: build-bench)
"""

import asyncio
import json
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def start_server():
    p = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tests/peers/stun_server.py"),
                          "--port", "0", "--port", "0"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ports = []
    for line in p.stdout:
        if line.strip() == "ready":
            break
        port = int(line.split()[-1])
        if port not in ports:
            ports.append(port)
    # Keep draining the request log so the server never blocks on a full pipe.

    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
    return p, ports


def ours(build, ports):
    env = dict(os.environ, LOXEN_STUN_URLS=",".join(f"stun:localhost:{p}" for p in ports))
    out = subprocess.run([os.path.join(build, "gathering_bench"), "--benchmark_format=json"],
                         env=env, capture_output=True, text=True, check=True).stdout
    return {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}


def reference(port, runs=30):
    import aioice
    times = []

    async def once():
        conn = aioice.Connection(ice_controlling=False, stun_server=("127.0.0.1", port))
        t = time.perf_counter()
        await conn.gather_candidates()
        times.append(time.perf_counter() - t)
        n = len(conn.local_candidates)
        await conn.close()
        return n

    n = 0
    for _ in range(runs):
        n = asyncio.run(once())
    return statistics.mean(times) * 1000, n


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build-bench")
    server, ports = start_server()
    try:
        mine = ours(build, ports)
        ref_ms, ref_n = reference(ports[0])
    finally:
        server.stdin.close()
        server.wait(timeout=10)
    full = mine["BM_GatherWithLocalStun"]
    host = mine["BM_GatherHostOnly"]
    print(f"{'gathering, start to completion':40} {'ours':>10} {'aioice':>10}")
    print(f"{'with local STUN (ms, mean of 30)':40} {full['real_time']:10.2f} {ref_ms:10.2f}")
    print(f"{'candidates':40} {int(full['candidates']):10d} {ref_n:10d}")
    print(f"{'host only (ms)':40} {host['real_time']:10.2f} {'':>10}")
    print("ours: 2 URLs x 2 families (4 Binding exchanges); aioice: 1 server, IPv4 only")


if __name__ == "__main__":
    main()
