"""mDNS resolution of a phone's ".local" candidate over real multicast.

Everything multicast happens between two network namespaces this test creates and
removes: "phone" runs tests/peers/mdns_responder.py, "bridge" runs the stack's resolver
(the MdnsResolver tests of the mdns_test binary). Nothing reaches the machine's own
network. Needs root for `ip netns`; skips with the reason otherwise.
"""

import os
import shutil
import subprocess
import sys
import uuid

import pytest

from conftest import ROOT

BUILD = os.environ.get("LOXEN_BUILD_DIR", str(ROOT / "build"))
MDNS_TEST = os.path.join(BUILD, "mdns_test")
RESPONDER = ROOT / "tests" / "peers" / "mdns_responder.py"
BRIDGE_ADDR = "10.211.0.1"
PHONE_ADDR = "10.211.0.2"


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)


@pytest.fixture
def namespaces():
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    if shutil.which("ip") is None:
        pytest.skip("iproute2 (ip) is not installed")
    if not os.path.exists(MDNS_TEST):
        pytest.skip(f"{MDNS_TEST} is not built")
    tag = uuid.uuid4().hex[:6]
    bridge, phone = f"lxb-{tag}", f"lxp-{tag}"
    created = []
    try:
        try:
            run("ip", "netns", "add", bridge)
        except subprocess.CalledProcessError as e:
            pytest.skip(f"ip netns unavailable: {e.stderr.decode(errors='replace').strip()}")
        created.append(bridge)
        run("ip", "netns", "add", phone)
        created.append(phone)
        # No duplicate address detection: link-local IPv6 is usable at once.
        for ns in (bridge, phone):
            for scope in ("all", "default"):
                run("ip", "netns", "exec", ns, "sh", "-c",
                    f"echo 0 > /proc/sys/net/ipv6/conf/{scope}/accept_dad")
        # The veth pair is created inside the bridge namespace, so nothing of it ever
        # exists in the machine's own namespace.
        run("ip", "-n", bridge, "link", "add", "vb", "type", "veth", "peer", "name", "vp",
            "netns", phone)
        run("ip", "-n", bridge, "addr", "add", f"{BRIDGE_ADDR}/24", "dev", "vb")
        run("ip", "-n", phone, "addr", "add", f"{PHONE_ADDR}/24", "dev", "vp")
        for ns, dev in ((bridge, "vb"), (phone, "vp")):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "link", "set", dev, "up")
        yield bridge, phone
    finally:
        for ns in reversed(created):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL, timeout=30)


def start_in(ns, *args):
    p = subprocess.Popen(["ip", "netns", "exec", ns, *args], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline().strip()
    assert line == "ready", f"{args} did not start: {line!r}"
    return p


def stop(p):
    p.stdin.close()
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def run_gtest(ns, test, env):
    full_env = dict(os.environ, **env)
    r = subprocess.run(["ip", "netns", "exec", ns, MDNS_TEST, f"--gtest_filter={test}"],
                       env=full_env, capture_output=True, text=True, timeout=60)
    sys.stdout.write(r.stdout)
    sys.stderr.write(r.stderr)
    return r


@pytest.mark.parametrize("family", [4, 6])
def test_resolves_local_name_answered_in_namespace(namespaces, family):
    """The responder listens and answers on one family only, so each family's socket,
    membership and outgoing interface are exercised on their own."""
    bridge, phone = namespaces
    name = f"{uuid.uuid4()}.local"
    responder = start_in(phone, "/usr/bin/python3", str(RESPONDER), "--name", name, "--addr",
                         PHONE_ADDR, "--iface-addr", PHONE_ADDR, "--family", str(family),
                         "--iface", "vp")
    try:
        r = run_gtest(bridge, "MdnsResolver.ResolvesThroughResponderInNamespace",
                      {"LOXEN_MDNS_NAME": name, "LOXEN_MDNS_ADDR": PHONE_ADDR})
    finally:
        stop(responder)
    answered = responder.stdout.read()
    assert r.returncode == 0
    assert "[  PASSED  ] 1 test" in r.stdout, "the resolver test must run, not skip"
    assert f"answered {name}" in answered


def test_mdns_off_when_port_is_held(namespaces):
    bridge, _ = namespaces
    holder = start_in(bridge, "/usr/bin/python3", str(RESPONDER), "--hold")
    try:
        r = run_gtest(bridge, "MdnsResolver.OffWhenPortIsHeld", {"LOXEN_MDNS_EXPECT_OFF": "1"})
    finally:
        stop(holder)
    assert r.returncode == 0
    assert "[  PASSED  ] 1 test" in r.stdout
