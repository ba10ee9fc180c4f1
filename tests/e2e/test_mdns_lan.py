"""Phones reachable only through their ".local" names, resolved by the bridge's own mDNS
resolver over real multicast, with real processes in network namespaces this test
creates and removes (nothing multicast reaches the machine's own network).

Each pion phone gets none of the bridge's candidates, and the host hands its candidate
on with the address replaced by a fresh "<uuid>.local" name, which an mDNS responder in
the phone's namespace answers with the phone's real address
(tests/peers/mdns_responder.py). So the path opens only if the bridge resolves the name
to the phone and sends its checks there.

- A stranger on the same LAN answers every question at once with its own address, a
  moment before the phone's answer: the bridge must try the phone's address as well,
  not only the first one it heard.
- A second phone on an interface that appears after the bridge's resolver was opened
  (for the first phone, which stays connected): the resolver must ask, and listen for
  the answer, on the new interface too.

Needs root (ip netns) and pion; skips with the reason otherwise."""
import asyncio
import os
import pathlib
import sys
import uuid

import pytest

PEERS = pathlib.Path(__file__).resolve().parents[1] / "peers"
sys.path.insert(0, str(PEERS))
import pion_driver  # noqa: E402
from aiortc_phone import Bridge  # noqa: E402
from netns import LanNamespaces, NamespaceGroup, ip, ns_sh, wait_link_running  # noqa: E402

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root")

RESPONDER = PEERS / "mdns_responder.py"
# How long the phone's responder holds its answer: the stranger's comes first.
PHONE_DELAY = 0.2
# Generous for a loaded 2-core machine: the bridge's mDNS window alone is 5 s.
LINK_TIMEOUT = 45


def hidden_behind(name):
    """Rewrites a host candidate's address to `name`, as a browser hides its address."""
    def rewrite(candidate):
        fields = candidate.split()
        if len(fields) > 7 and fields[6] == "typ" and fields[7] == "host":
            fields[4] = name
        return " ".join(fields)
    return rewrite


class Responder:
    """mdns_responder.py in a namespace; its output ("answered <name>" lines) is read at
    the end."""

    def __init__(self, prefix, *args):
        self.cmd = [*prefix, sys.executable, str(RESPONDER), *args]
        self.proc = None
        self.output = ""

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(
            *self.cmd, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        line = await asyncio.wait_for(self.proc.stdout.readline(), 20)
        assert line.strip() == b"ready", (self.cmd, line)
        return self

    async def stop(self):
        if self.proc is None or self.proc.returncode is not None:
            return self.output
        self.proc.stdin.close()
        try:
            await asyncio.wait_for(self.proc.wait(), 10)
        except asyncio.TimeoutError:
            self.proc.kill()
            await self.proc.wait()
        self.output += (await asyncio.wait_for(self.proc.stdout.read(), 10)).decode()
        return self.output


def hidden_phone(bridge, phone_id, binary, prefix, name):
    return pion_driver.PionPhone(bridge, phone_id, binary, take_bridge_candidates=False,
                                 family="udp4", exec_prefix=prefix,
                                 rewrite_candidate=hidden_behind(name))


async def connect_or_explain(phone, bridge, responders):
    """Connects `phone`; on a time-out, fails with what the phone, the bridge and the
    responders saw."""
    try:
        await phone.connect(timeout=LINK_TIMEOUT)
    except (TimeoutError, EOFError) as e:
        heard = {name: await r.stop() for name, r in responders.items()}
        states = [ev for ev in bridge.events if ev.get("ev") == "p2p_state"]
        tail = bridge.raw[-25:]
        pytest.fail(f"{phone.id} did not come up ({e!r}); relayed {phone.candidates}; "
                    f"responders {heard}; p2p_state {states}; pion ice "
                    f"{[ev for ev in phone.io.events if 'ice' in ev or 'error' in ev]}; "
                    f"bridge tail {tail}")


async def frame_reaches(bridge, phones, text):
    # Counted before the frame goes: it may reach a phone before that phone is waited on.
    before = [len(p.received("frames")) for p in phones]
    bridge.send_line('{"cmd":"frame","frame":"%s"}' % text)
    for p, count in zip(phones, before):
        try:
            got = await p.wait_received("frames", count + 1, 20)
        except TimeoutError as e:
            pytest.fail(f"{p.id}: {e}; p2p_state {p2p_states(bridge, p.id)}; pion "
                        f"{[ev for ev in p.io.events if 'message' not in ev][-15:]}; "
                        f"bridge tail {bridge.raw[-30:]}")
        assert got[-1] == f'"{text}"', (p.id, got)


def p2p_states(bridge, phone_id):
    return [e["active"] for e in bridge.matching(
        lambda e: e.get("ev") == "p2p_state" and e.get("phone") == phone_id)]


def test_a_stranger_answering_every_name_first_does_not_keep_the_phone_out(
        bridge_cmd, pion_bin):
    async def main():
        net = LanNamespaces().create()
        name = f"{uuid.uuid4()}.local"
        bridge = None
        phones = []
        responders = {}
        try:
            responders["phone"] = await Responder(
                net.exec_prefix(net.phone), "--name", name, "--addr", net.phone_addr,
                "--iface-addr", net.phone_addr, "--delay", str(PHONE_DELAY)).start()
            responders["stranger"] = await Responder(
                net.exec_prefix(net.stranger), "--any", "--addr", net.stranger_addr,
                "--iface-addr", net.stranger_addr).start()
            bridge = await Bridge.start(net.exec_prefix(net.pc) + bridge_cmd)
            phone = hidden_phone(bridge, "lanmdns-0001", pion_bin,
                                 net.exec_prefix(net.phone), name)
            phones.append(phone)
            await connect_or_explain(phone, bridge, responders)
            # The name is all the bridge was given of the phone's address.
            assert phone.candidates and all(c.split()[4] == name for c in phone.candidates)
            assert all(net.phone_addr not in c for c in phone.candidates)
            await frame_reaches(bridge, [phone], "over the lan")
            (pair,) = [e["pair"] for e in phone.lines("pair")]
            assert pair["local"].split()[1] == net.phone_addr, pair
            assert pair["remote"].split()[1] == net.pc_addr, pair
            assert p2p_states(bridge, phone.id) == [True]
            assert phone.errors() == []
            heard = {k: await r.stop() for k, r in responders.items()}
            # The contest was real: both answered the bridge's question for the name.
            assert f"answered {name}" in heard["stranger"], heard
            assert f"answered {name}" in heard["phone"], heard
        finally:
            await pion_driver.close_all(phones, bridge)
            for r in responders.values():
                await r.stop()
            net.close()
        assert bridge.proc.returncode == 0, bridge.proc.returncode

    asyncio.run(asyncio.wait_for(main(), 240))


class TwoLinks(NamespaceGroup):
    """The bridge's namespace with one veth link to a first phone's, and a second
    phone's namespace whose link to the bridge is only made by `add_second_link()`,
    once the bridge is running. IPv4 only."""

    def __init__(self):
        tag = uuid.uuid4().hex[:6]
        net = int(tag[:2], 16)
        self.bridge = f"lxmb-{tag}"
        self.phones = [f"lxm1-{tag}", f"lxm2-{tag}"]
        self.bridge_addrs = [f"10.217.{net}.1", f"10.218.{net}.1"]
        self.phone_addrs = [f"10.217.{net}.2", f"10.218.{net}.2"]
        self._created = []

    def create(self):
        try:
            for ns in (self.bridge, *self.phones):
                ip("netns", "add", ns)
                self._created.append(ns)
                # Before any device arrives: a device moved in takes the defaults.
                ns_sh(ns, "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; "
                          "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6")
                ip("-n", ns, "link", "set", "lo", "up")
            self._link(0)
        except BaseException:
            self.close()
            raise
        return self

    def _link(self, i):
        # Made inside the bridge's namespace: no end of it ever exists in the machine's.
        ours, theirs, phone = f"vb{i + 1}", f"vp{i + 1}", self.phones[i]
        ip("-n", self.bridge, "link", "add", ours, "type", "veth", "peer", "name", theirs,
           "netns", phone)
        ip("-n", self.bridge, "addr", "add", f"{self.bridge_addrs[i]}/24", "dev", ours)
        ip("-n", phone, "addr", "add", f"{self.phone_addrs[i]}/24", "dev", theirs)
        ip("-n", self.bridge, "link", "set", ours, "up")
        ip("-n", phone, "link", "set", theirs, "up")
        wait_link_running(self.bridge, ours, ipv6=False)
        wait_link_running(phone, theirs, ipv6=False)

    def add_second_link(self):
        self._link(1)


def test_a_phone_behind_an_interface_that_came_after_the_resolver_opened(
        bridge_cmd, pion_bin):
    async def main():
        net = TwoLinks().create()
        names = [f"{uuid.uuid4()}.local" for _ in net.phones]
        bridge = None
        phones = []
        responders = {}
        try:
            # The second phone's responder joins the group on its address, so it starts
            # once the second link (and that address) exists.
            responders["first"] = await Responder(
                net.exec_prefix(net.phones[0]), "--name", names[0], "--addr",
                net.phone_addrs[0], "--iface-addr", net.phone_addrs[0]).start()
            bridge = await Bridge.start(net.exec_prefix(net.bridge) + bridge_cmd)
            first = hidden_phone(bridge, "ifmdns-first1", pion_bin,
                                 net.exec_prefix(net.phones[0]), names[0])
            phones.append(first)
            # The first phone's name opens the bridge's resolver, with one interface.
            await connect_or_explain(first, bridge, responders)
            await frame_reaches(bridge, [first], "one")

            net.add_second_link()
            responders["second"] = await Responder(
                net.exec_prefix(net.phones[1]), "--name", names[1], "--addr",
                net.phone_addrs[1], "--iface-addr", net.phone_addrs[1]).start()
            second = hidden_phone(bridge, "ifmdns-second", pion_bin,
                                  net.exec_prefix(net.phones[1]), names[1])
            phones.append(second)
            await connect_or_explain(second, bridge, responders)
            assert all(c.split()[4] == names[1] for c in second.candidates)
            (pair,) = [e["pair"] for e in second.lines("pair")]
            assert pair["local"].split()[1] == net.phone_addrs[1], pair
            assert pair["remote"].split()[1] == net.bridge_addrs[1], pair

            # Both links live at once: the first was never dropped for the second.
            await frame_reaches(bridge, [first, second], "two")
            assert p2p_states(bridge, first.id) == [True]
            assert p2p_states(bridge, second.id) == [True]
            assert first.errors() == [] and second.errors() == []
            heard = await responders["second"].stop()
            assert f"answered {names[1]}" in heard, heard
        finally:
            await pion_driver.close_all(phones, bridge)
            for r in responders.values():
                await r.stop()
            net.close()
        assert bridge.proc.returncode == 0, bridge.proc.returncode

    asyncio.run(asyncio.wait_for(main(), 240))
