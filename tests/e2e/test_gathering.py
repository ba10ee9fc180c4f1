"""Candidate gathering against a real STUN server on this machine.

Starts tests/peers/stun_server.py on loopback (system-chosen ports, IPv4 and IPv6) and
runs the GathererLive test of the gatherer_test binary against it, which checks every
candidate and the completion report; here we check the cases from the server's side.
"""

import os
import re
import subprocess
import sys

import pytest

from conftest import ROOT

BUILD = os.environ.get("LOXEN_BUILD_DIR", str(ROOT / "build"))
GATHERER_TEST = os.path.join(BUILD, "gatherer_test")
STUN_SERVER = ROOT / "tests" / "peers" / "stun_server.py"


class StunServer:
    def __init__(self, *args):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(STUN_SERVER), "--port", "0", "--port", "0", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ports = []
        for line in self.proc.stdout:
            line = line.strip()
            if line == "ready":
                break
            m = re.match(r"listening udp[46] \S+ (\d+)$", line)
            assert m, line
            if int(m.group(1)) not in self.ports:
                self.ports.append(int(m.group(1)))
        assert len(self.ports) == 2, self.ports

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        return self.proc.stdout.read()


@pytest.fixture
def stun():
    if not os.path.exists(GATHERER_TEST):
        pytest.skip(f"{GATHERER_TEST} is not built")
    servers = []

    def start(*args):
        s = StunServer(*args)
        servers.append(s)
        return s

    yield start
    for s in servers:
        if s.proc.poll() is None:
            s.stop()


def gather(urls, expect_srflx):
    env = dict(os.environ, LOXEN_STUN_URLS=",".join(urls),
               LOXEN_STUN_EXPECT_SRFLX=str(expect_srflx))
    r = subprocess.run([GATHERER_TEST, "--gtest_filter=GathererLive.*"], env=env,
                       capture_output=True, text=True, timeout=60)
    sys.stdout.write(r.stdout)
    sys.stderr.write(r.stderr)
    assert r.returncode == 0
    assert "[  PASSED  ] 1 test" in r.stdout, "the live test must run, not skip"
    return r.stdout


def requests(log):
    """(network, transaction, answered?) per request the server saw."""
    return re.findall(r"request (udp[46]) \S+ tid=([0-9a-f]+) (answered|ignored)", log)


def test_both_urls_both_families_give_srflx(stun):
    s = stun()
    out = gather([f"stun:localhost:{p}" for p in s.ports], expect_srflx=4)
    seen = requests(s.stop())
    # One request per URL and family, each answered once.
    assert sorted(n for n, _, _ in seen) == ["udp4", "udp4", "udp6", "udp6"]
    assert len({t for _, t, _ in seen}) == 4
    assert out.count("candidate srflx") == 4


def test_lost_first_request_is_resent_with_same_transaction(stun):
    s = stun("--ignore-first", "1")
    gather([f"stun:localhost:{p}" for p in s.ports], expect_srflx=4)
    seen = requests(s.stop())
    by_tid = {}
    for _, tid, what in seen:
        by_tid.setdefault(tid, []).append(what)
    assert len(by_tid) == 4
    for tid, whats in by_tid.items():
        assert whats == ["ignored", "answered"], (tid, whats)


def test_silent_server_costs_only_its_srflx(stun):
    gone = stun()
    silent = gone.ports[0]  # a port nobody serves any more
    gone.stop()
    s = stun()
    out = gather([f"stun:localhost:{s.ports[0]}", f"stun:localhost:{silent}"], expect_srflx=2)
    assert out.count("candidate srflx") == 2
    # The silent pair was given up after its last resend, so gathering took the 5 s.
    took = int(re.search(r"gathering took (\d+) us", out).group(1))
    assert took >= 5_000_000


def test_unresolvable_host_gives_host_candidates_and_completion(stun):
    out = gather(["stun:nowhere.invalid:3478", "stun:nowhere.invalid:5349"], expect_srflx=0)
    assert "candidate host" in out
    assert "candidate srflx" not in out
