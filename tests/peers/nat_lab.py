#!/usr/bin/python3
"""A NAT lab in network namespaces (as root): the PC's LAN and the phone's LAN, each behind
a home router of one chosen behaviour, joined by an "internet" that holds a STUN server
on a documentation address. Nothing leaves the namespaces: the internet routes only the
documentation ranges and the LANs of routers that do no NAT.

    pc 10.1.0.2 -- 10.1.0.1 rpc 203.0.113.1 --+   (without NAT: 192.0.2.2 and .1)
                                               +-- br0 in "inet" (203.0.113.254;
    phone 10.2.0.2 -- 10.2.0.1 rph 203.0.113.2 -+    servers on 198.51.100.0/25)
                                                   (without NAT: 198.51.100.130 and .129)

Router behaviours (IPv4), as home routers and mobile operators' NATs behave:

| behaviour           | mapping                          | inbound filtering            |
| ------------------- | -------------------------------- | ---------------------------- |
| "none"              | none: the LAN's address is routed | none                         |
| "full-cone"         | endpoint-independent (port kept) | none, once a port is mapped  |
| "address-restricted"| endpoint-independent             | by the remote address        |
| "port-restricted"   | endpoint-independent             | by the remote address + port |
| "symmetric"         | per remote endpoint, random port | by the remote address + port |

Port-restricted is Linux's plain masquerade (it keeps the source port where it can, and
conntrack admits only replies from the exact endpoint); symmetric is masquerade with
fully random ports. Full cone and address-restricted are that masquerade plus a DNAT of
inbound UDP to the LAN's host for ports the outbound path has put in a timed set, keyed
on the port alone or on the remote address and the port.

With `dual_stack` (`ipv6="dead"`), each side also has IPv6 without NAT (2001:db8:1::/64
and 2001:db8:2::/64): the PC's router is a stateful firewall (replies only), and the
phone's router forwards no IPv6 at all, so the phone's IPv6 candidates (a stable address
and two temporary ones, as phones keep) lead nowhere. With `ipv6="firewall"` both routers
are that stateful firewall and both families work; with `ipv6="only"` the LAN hosts have
no IPv4 at all (the routers do no IPv4 NAT) and the browsers' STUN server is on
2001:db8:5::1 (STUN_URL6); the bridge's "localhost" then leads nowhere, and it needs no
server-reflexive candidate. Without any, IPv6 is off everywhere.

Special topologies (`topology`), IPv4 only, one port-restricted router (lxar-…) for both:

    pc 10.1.0.2 -- lan 10.1.0.1 \
                                 rpc 203.0.113.1 -- br0 in "inet"
    phone 10.2.0.2 -- lan2 10.2.0.1 /

"hairpin": the two LANs reach each other only through the public address (a datagram
from a LAN to 203.0.113.1 and a port the other LAN's host holds a mapping on is sent to
that host from 203.0.113.1, that mapping kept in a timed set per LAN as for full cone);
"no-hairpin": not at all (such a datagram is dropped silently, and nothing is routed
between the LANs); "one-lan": the PC (10.1.0.2) and the phone (10.1.0.3) on one Linux
bridge, the router's "lan". probe_between() proves which.

The bridge's STUN host is "localhost", which it maps to loopback itself: in the PC's
namespace a DNAT on the output hook sends UDP for 127.0.0.1 ports 3478 and 5349 to the
lab's STUN server (route_localnet lets a loopback source leave once rewritten; the
masquerade behind it gives it the LAN's address, keeping the port).

`probe(side)` proves a router's behaviour from the outside (see its docstring), probe6()
its IPv6 firewall; prove() runs every probe a cell needs, and benchmarks call it before
trusting a cell. close() ends every process left in the lab's
namespaces, by PID, and deletes them.
"""
import json
import os
import select
import shutil
import subprocess
import sys
import time
import types
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns import NamespaceGroup, ip, nft, ns_sh, wait_link_running  # noqa: E402

BEHAVIOURS = ("none", "full-cone", "address-restricted", "port-restricted", "symmetric")
TOPOLOGIES = ("two-routers", "hairpin", "no-hairpin", "one-lan")
IPV6_MODES = (None, "dead", "firewall", "only")
STUN_ADDR = "198.51.100.1"
STUN_URL = f"stun:{STUN_ADDR}:3478"
STUN_ADDR6 = "2001:db8:5::1"
STUN_URL6 = f"stun:[{STUN_ADDR6}]:3478"
# Probe servers: A and A on another port for filtering by port, B for the mapping towards
# a second server, C an address the LAN never sent to.
PROBE_A, PROBE_B, PROBE_C = "198.51.100.10", "198.51.100.11", "198.51.100.12"
# The same over IPv6 (no NAT, so no mapping to tell): A and C.
PROBE_A6, PROBE_C6 = "2001:db8:5::10", "2001:db8:5::12"
HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"


def end_process(proc):
    """Ends a helper that stops at the end of its stdin; kills it after 5 s."""
    proc.stdin.close()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def router_rules(behaviour, lan_host, lans=None, public=None):
    """The router's IPv4 ruleset for `behaviour`; `lan_host` is the LAN's one host.

    With `lans` ({LAN device: its one host}, two of them), one router serves two LAN
    segments that reach each other only through its public address, with hairpin when
    `public` (that address) is given: a datagram from one LAN to the public address and
    a port the other LAN's host holds a mapping on is sent to that host, its source
    rewritten to the public address. Without it, such a datagram is dropped silently.
    Hairpin is keyed on the LAN's source port, which masquerade keeps: port-restricted
    routers only."""
    if behaviour not in BEHAVIOURS:
        raise ValueError(behaviour)
    if lans:
        return _one_router_rules(behaviour, lans, public)
    if behaviour == "none":
        return ("table ip lxnat {\n"
                " chain forward { type filter hook forward priority 0; policy accept; }\n"
                "}\n")
    mapped = {"full-cone": ("inet_service", "udp sport", "udp dport"),
              "address-restricted": ("ipv4_addr . inet_service", "ip daddr . udp sport",
                                     "ip saddr . udp dport")}.get(behaviour)
    rules = ["table ip lxnat {", " counter refused { }"]
    if mapped:
        # A mapping lives as long as the LAN keeps sending on it (refreshed by `update`).
        rules += [f" set mapped {{ type {mapped[0]}; flags timeout; timeout 120s; }}",
                  " chain prerouting { type nat hook prerouting priority -100;",
                  f"  iifname \"wan\" meta l4proto udp {mapped[2]} @mapped"
                  f" dnat to {lan_host}",
                  " }"]
    rules += [" chain forward { type filter hook forward priority 0; policy drop;"]
    if mapped:
        rules += [f"  iifname \"lan\" oifname \"wan\" meta l4proto udp"
                  f" update @mapped {{ {mapped[1]} }}",
                  "  iifname \"wan\" oifname \"lan\" ct status dnat accept"]
    rules += ["  iifname \"lan\" oifname \"wan\" accept",
              "  iifname \"wan\" oifname \"lan\" ct state established,related accept",
              "  counter name \"refused\" drop",
              " }",
              # What is not forwarded and not a reply goes nowhere, silently, as on a
              # home router (no ICMP port unreachable back).
              " chain input { type filter hook input priority 0; policy accept;",
              "  iifname \"wan\" ct state != established,related drop",
              " }",
              " chain postrouting { type nat hook postrouting priority 100;",
              "  oifname \"wan\" masquerade" + (" fully-random" if behaviour == "symmetric"
                                                else ""),
              " }", "}"]
    return "\n".join(rules) + "\n"


def _one_router_rules(behaviour, lans, public):
    if behaviour != "port-restricted":
        raise ValueError(f"one router for two LANs is port-restricted, not {behaviour}")
    devs = "{ " + ", ".join(f'"{d}"' for d in lans) + " }"
    rules = ["table ip lxnat {", " counter refused { }"]
    if public:
        rules += [f" set held_{d} {{ type inet_service; flags timeout; timeout 120s; }}"
                  for d in lans]
        rules += [" chain prerouting { type nat hook prerouting priority -100;"]
        rules += [f"  iifname {devs} ip daddr {public} udp dport @held_{d} dnat to {h}"
                  for d, h in lans.items()]
        rules += [" }"]
    rules += [" chain forward { type filter hook forward priority 0; policy drop;"]
    if public:
        rules += [f"  iifname \"{d}\" oifname \"wan\" meta l4proto udp"
                  f" update @held_{d} {{ udp sport }}" for d in lans]
        rules += [f"  iifname {devs} oifname {devs} ct status dnat accept"]
    rules += [f"  iifname {devs} oifname \"wan\" accept",
              f"  iifname \"wan\" oifname {devs} ct state established,related accept",
              "  counter name \"refused\" drop",
              " }",
              " chain input { type filter hook input priority 0; policy accept;",
              "  iifname \"wan\" ct state != established,related drop",
              # Without hairpin a datagram to the public address from inside goes
              # nowhere, silently, as from outside.
              f"  iifname {devs} ip daddr 203.0.113.0/24 meta l4proto udp drop",
              " }",
              " chain postrouting { type nat hook postrouting priority 100;",
              "  oifname \"wan\" masquerade"]
    if public:
        rules += [f"  oifname {devs} ct status dnat snat to {public}"]
    rules += [" }", "}"]
    return "\n".join(rules) + "\n"


class NatLab(NamespaceGroup):
    """The lab for one cell: `pc_nat` and `phone_nat` are behaviours of BEHAVIOURS.

    `topology` (TOPOLOGIES): "two-routers", each LAN behind a router of its own; or one
    port-restricted router with both LANs behind it, "hairpin" (they reach each other
    through its public address) or "no-hairpin" (they cannot reach each other at all);
    or "one-lan", the PC and the phone on one Linux bridge behind that router.
    `ipv6` (IPV6_MODES, two routers only): None (IPv4 only); "dead" (dual stack, the
    PC's router a stateful firewall, the phone's router forwarding no IPv6); "firewall"
    (dual stack, a stateful firewall on both routers: both families work); "only" (the
    LAN hosts have IPv6 alone, behind a stateful firewall per side; both behaviours
    must be "none"). `dual_stack=True` is `ipv6="dead"`."""

    def __init__(self, pc_nat, phone_nat, dual_stack=False, topology="two-routers",
                 ipv6=None):
        for b in (pc_nat, phone_nat):
            if b not in BEHAVIOURS:
                raise ValueError(b)
        if dual_stack and ipv6 is None:
            ipv6 = "dead"
        if topology not in TOPOLOGIES or ipv6 not in IPV6_MODES:
            raise ValueError((topology, ipv6))
        if topology != "two-routers" and (ipv6 or pc_nat != "port-restricted"
                                          or phone_nat != "port-restricted"):
            raise ValueError(f"{topology}: one port-restricted router, IPv4 only")
        if ipv6 == "only" and (pc_nat, phone_nat) != ("none", "none"):
            raise ValueError("IPv6 only: no IPv4 NAT")
        self.pc_nat, self.phone_nat, self.ipv6 = pc_nat, phone_nat, ipv6
        self.dual_stack = ipv6 is not None
        self.topology = topology
        tag = uuid.uuid4().hex[:6]
        self.inet = f"lxai-{tag}"
        self.pc_router, self.pc = f"lxar-{tag}", f"lxap-{tag}"
        self.phone_router = f"lxwr-{tag}" if topology == "two-routers" else self.pc_router
        self.phone = f"lxwp-{tag}"
        # A LAN behind a NAT has private addresses; one without NAT has public ones, which
        # the internet routes to its router.
        if topology == "one-lan":
            self._lans = {"pc": ("10.1.0.1", "10.1.0.2", "10.1.0.0/24"),
                          "phone": ("10.1.0.1", "10.1.0.3", "10.1.0.0/24")}
        else:
            self._lans = {"pc": ("10.1.0.1", "10.1.0.2", "10.1.0.0/24") if pc_nat != "none"
                          else ("192.0.2.1", "192.0.2.2", "192.0.2.0/24"),
                          "phone": ("10.2.0.1", "10.2.0.2", "10.2.0.0/24")
                          if phone_nat != "none"
                          else ("198.51.100.129", "198.51.100.130", "198.51.100.128/25")}
        self.pc_addr, self.phone_addr = self._lans["pc"][1], self._lans["phone"][1]
        self.pc_public = "203.0.113.1"
        self.phone_public = "203.0.113.2" if topology == "two-routers" else self.pc_public
        self.pc_addr6, self.phone_addr6 = "2001:db8:1::2", "2001:db8:2::2"
        # The browsers' STUN server: over IPv6 where the hosts have nothing else.
        self.stun_url = STUN_URL6 if ipv6 == "only" else STUN_URL
        self._created = []
        self._etc = []
        self._stun = None

    # Per side: (LAN host ns, router ns, LAN address, router's public address, the LAN's
    # (gateway, host, network), LAN IPv6 prefix, router's public IPv6, behaviour).
    def _sides(self):
        return (("pc", self.pc, self.pc_router, self.pc_addr, self.pc_public,
                 self._lans["pc"], "2001:db8:1", "2001:db8:ff::1", self.pc_nat),
                ("phone", self.phone, self.phone_router, self.phone_addr, self.phone_public,
                 self._lans["phone"], "2001:db8:2", "2001:db8:ff::2", self.phone_nat))

    def _uplink(self, router, public, port):
        """The router's "wan" end on the internet's bridge, as `port` there."""
        # Every veth pair is made inside a lab namespace: no end of it ever exists in
        # the machine's own.
        ip("-n", self.inet, "link", "add", port, "type", "veth", "peer", "name", "wan",
           "netns", router)
        ip("-n", self.inet, "link", "set", port, "master", "br0")
        ip("-n", self.inet, "link", "set", port, "up")
        self._link_up(router, "wan", f"{public}/24")
        ip("-n", router, "route", "add", "default", "via", "203.0.113.254")
        ns_sh(router, "echo 1 > /proc/sys/net/ipv4/ip_forward")

    def _link_up(self, ns, dev, cidr):
        if cidr:
            ip("-n", ns, "addr", "add", cidr, "dev", dev)
        # As in netns.Namespaces: datagrams, not GSO runs, cross each link.
        ip("-n", ns, "link", "set", dev, "gso_max_segs", "1")
        ip("-n", ns, "link", "set", dev, "up")

    def _host(self, side, host, gw, addr, plen):
        """The LAN host's "uplink" (its peer already made) and its default route."""
        v4 = self.ipv6 != "only"
        self._link_up(host, "uplink", f"{addr}/{plen}" if v4 else None)
        if v4:
            ip("-n", host, "route", "add", "default", "via", gw)
        # A resolv.conf naming loopback for the browsers' processes: no name lookup
        # leaves.
        etc = f"/etc/netns/{host}"
        os.makedirs(etc, exist_ok=True)
        self._etc.append(etc)
        with open(os.path.join(etc, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n")

    def create(self):
        try:
            for ns in dict.fromkeys((self.inet, self.pc_router, self.pc, self.phone_router,
                                     self.phone)):
                ip("netns", "add", ns)
                self._created.append(ns)
                v6off = "0" if self.dual_stack else "1"
                # Before any device arrives: a device moved in takes the defaults.
                ns_sh(ns, f"echo {v6off} > /proc/sys/net/ipv6/conf/all/disable_ipv6; "
                          f"echo {v6off} > /proc/sys/net/ipv6/conf/default/disable_ipv6; "
                          "echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad; "
                          "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad")
                ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", self.inet, "link", "add", "br0", "type", "bridge", "stp_state", "0",
               "forward_delay", "0")
            ip("-n", self.inet, "addr", "add", "203.0.113.254/24", "dev", "br0")
            # The servers' addresses are the internet's own (this kernel has no dummy
            # devices): routers reach them through br0's address.
            for a in (STUN_ADDR, PROBE_A, PROBE_B, PROBE_C):
                ip("-n", self.inet, "addr", "add", f"{a}/32", "dev", "lo")
            ip("-n", self.inet, "link", "set", "br0", "up")
            if self.dual_stack:
                ip("-n", self.inet, "addr", "add", "2001:db8:ff::fe/64", "dev", "br0",
                   "nodad")
                for a in (STUN_ADDR6, PROBE_A6, PROBE_C6):
                    ip("-n", self.inet, "addr", "add", f"{a}/128", "dev", "lo", "nodad")
            ns_sh(self.inet, "echo 1 > /proc/sys/net/ipv4/ip_forward")
            if self.topology == "two-routers":
                self._two_routers()
            else:
                self._one_router()
            if self.dual_stack:
                ns_sh(self.inet, "echo 1 > /proc/sys/net/ipv6/conf/all/forwarding")
            if self.ipv6 != "only":
                self._redirect_stun()
        except BaseException:
            self.close()
            raise
        return self

    def _two_routers(self):
        for side, host, router, addr, public, lan, net6, public6, nat in self._sides():
            gw, _, network = lan
            plen = network.split("/")[1]
            port = f"p-{side}"
            self._uplink(router, public, port)
            ip("-n", router, "link", "add", "lan", "type", "veth", "peer", "name",
               "uplink", "netns", host)
            self._link_up(router, "lan", f"{gw}/{plen}")
            self._host(side, host, gw, addr, plen)
            if nat == "none":
                ip("-n", self.inet, "route", "add", network, "via", public)
            nft(router, router_rules(nat, addr))
            if self.dual_stack:
                ip("-n", router, "addr", "add", f"{public6}/64", "dev", "wan", "nodad")
                ip("-n", router, "addr", "add", f"{net6}::1/64", "dev", "lan", "nodad")
                ip("-n", host, "addr", "add", f"{net6}::2/64", "dev", "uplink", "nodad")
                if side == "phone":
                    # A phone keeps temporary (privacy) addresses beside its stable
                    # one: each is one more candidate (leading nowhere with "dead").
                    for extra in ("a", "b"):
                        ip("-n", host, "addr", "add", f"{net6}::{extra}/64", "dev",
                           "uplink", "nodad")
                ip("-n", router, "-6", "route", "add", "default", "via", "2001:db8:ff::fe")
                ip("-n", host, "-6", "route", "add", "default", "via", f"{net6}::1")
                ip("-n", self.inet, "-6", "route", "add", f"{net6}::/64", "via", public6)
                ns_sh(router, "echo 1 > /proc/sys/net/ipv6/conf/all/forwarding")
                nft(router, self._v6_rules(side))
            for ns, dev in ((router, "wan"), (router, "lan"), (host, "uplink")):
                wait_link_running(ns, dev, ipv6=self.dual_stack)
            wait_link_running(self.inet, port, ipv6=False)

    def _one_router(self):
        router = self.pc_router
        self._uplink(router, self.pc_public, "p-router")
        if self.topology == "one-lan":
            # One Linux bridge, the router's "lan", with both hosts on it.
            ip("-n", router, "link", "add", "lan", "type", "bridge", "stp_state", "0",
               "forward_delay", "0")
            self._link_up(router, "lan", "10.1.0.1/24")
            # Frames between the two hosts stay frames: with br_netfilter loaded they
            # would meet the router's IPv4 forward chain (this namespace's own setting).
            ns_sh(router, "echo 0 > /proc/sys/net/bridge/bridge-nf-call-iptables")
            ports = {"pc": "lan-pc", "phone": "lan-ph"}
            for side, host in (("pc", self.pc), ("phone", self.phone)):
                ip("-n", router, "link", "add", ports[side], "type", "veth", "peer",
                   "name", "uplink", "netns", host)
                ip("-n", router, "link", "set", ports[side], "master", "lan")
                self._link_up(router, ports[side], None)
                self._host(side, host, "10.1.0.1", self._lans[side][1], "24")
            nft(router, router_rules("port-restricted", None, lans={"lan": None}))
            devs = ["lan", *ports.values()]
        else:
            devs = {"pc": "lan", "phone": "lan2"}
            for side, host in (("pc", self.pc), ("phone", self.phone)):
                gw, addr, network = self._lans[side]
                ip("-n", router, "link", "add", devs[side], "type", "veth", "peer",
                   "name", "uplink", "netns", host)
                self._link_up(router, devs[side], f"{gw}/24")
                self._host(side, host, gw, addr, "24")
            nft(router, router_rules(
                "port-restricted", None,
                lans={devs["pc"]: self.pc_addr, devs["phone"]: self.phone_addr},
                public=self.pc_public if self.topology == "hairpin" else None))
            devs = list(devs.values())
        for dev in ["wan", *devs]:
            wait_link_running(router, dev, ipv6=False)
        for host in (self.pc, self.phone):
            wait_link_running(host, "uplink", ipv6=False)
        wait_link_running(self.inet, "p-router", ipv6=False)

    def _v6_rules(self, side):
        if side == "pc" or self.ipv6 in ("firewall", "only"):
            # A stateful firewall: replies to what the LAN sent, nothing else.
            body = ("  iifname \"lan\" accept\n"
                    "  iifname \"wan\" ct state established,related accept\n")
        else:
            # The phone's IPv6 leads nowhere: nothing is forwarded either way.
            body = ""
        return ("table ip6 lxfw {\n"
                " chain forward { type filter hook forward priority 0; policy drop;\n"
                f"{body} }}\n}}\n")

    def _redirect_stun(self):
        ns_sh(self.pc, "echo 1 > /proc/sys/net/ipv4/conf/all/route_localnet; "
                       "echo 1 > /proc/sys/net/ipv4/conf/uplink/route_localnet")
        nft(self.pc, "table ip lxstun {\n"
                     " chain output { type nat hook output priority -100;\n"
                     f"  ip daddr 127.0.0.1 udp dport {{ 3478, 5349 }} dnat to {STUN_ADDR}\n"
                     " }\n"
                     " chain postrouting { type nat hook postrouting priority 100;\n"
                     "  oifname \"uplink\" ip saddr 127.0.0.0/8 masquerade\n"
                     " }\n}\n")

    def start_stun(self):
        """The STUN server in the internet, on ports 3478 and 5349 (on STUN_ADDR6 too
        with IPv6); returns the browsers' URL (`stun_url`)."""
        self._stun = subprocess.Popen(
            self.exec_prefix(self.inet) + [PY, os.path.join(HERE, "stun_server.py"),
                                           "--host", STUN_ADDR, "--port", "3478",
                                           "--port", "5349"]
            + (["--host", STUN_ADDR6] if self.dual_stack else []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
        deadline = time.monotonic() + 20
        for line in self._stun.stdout:
            if line.strip() == "ready":
                break
            if time.monotonic() > deadline:
                raise RuntimeError("STUN server not ready")
        else:
            raise RuntimeError("STUN server ended before it was ready")
        # Its request log is not read: let it go nowhere rather than fill a pipe.
        self._drain = subprocess.Popen(["cat"], stdin=self._stun.stdout,
                                       stdout=subprocess.DEVNULL)
        return self.stun_url

    def host_view(self, side):
        """What netns.Namespaces gives a browser (its `phone` namespace and the command
        prefix), for the LAN host of `side` ("pc" or "phone")."""
        ns = self.pc if side == "pc" else self.phone
        return types.SimpleNamespace(phone=ns, exec_prefix=self.exec_prefix)

    def probe(self, side, wait=0.3):
        """Proves the router of `side` from outside: one socket on the LAN sends to probe
        server A and to server B; the mapped addresses the servers saw tell the mapping
        (endpoint-independent when equal). Then A, A from another port and C (an address
        the LAN never sent to) each send to the address A saw; which of them reach the
        socket tell the filtering. Returns {"mapping": "independent" | "dependent",
        "from_same_endpoint": bool, "from_same_address_other_port": bool,
        "from_other_address": bool}."""
        host = self.pc if side == "pc" else self.phone
        servers = [(PROBE_A, 3478), (PROBE_A, 3479), (PROBE_B, 3478), (PROBE_C, 3479)]
        srv = _Prober(self.exec_prefix(self.inet), servers)
        cli = _Prober(self.exec_prefix(host), [("0.0.0.0", 0)])
        try:
            cli.send(0, PROBE_A, 3478, "m-a")
            cli.send(0, PROBE_B, 3478, "m-b")
            seen = {}
            for _ in range(2):
                r = srv.recv(5)
                if r is None:
                    raise RuntimeError(f"{side}: probe servers heard nothing")
                seen[r["text"]] = (r["from"], r["port"])
            mapped = seen["m-a"]
            return {"mapping": "independent" if seen["m-a"] == seen["m-b"] else "dependent",
                    **_filtering(srv, cli, mapped, (0, 1, 3), wait)}
        finally:
            srv.close()
            cli.close()

    def probe6(self, side, wait=0.3):
        """The IPv6 firewall of `side`'s router proved from outside: one LAN socket sends
        to probe server A, which must see the LAN's own address and port (no NAT); then
        A, A from another port and C send to it. Returns {"mapping": "none" or what A
        saw, and the three "from_..." filtering flags of probe()}."""
        host, addr = (self.pc, self.pc_addr6) if side == "pc" else (self.phone,
                                                                    self.phone_addr6)
        srv = _Prober(self.exec_prefix(self.inet), [(PROBE_A6, 3478), (PROBE_A6, 3479),
                                                     (PROBE_C6, 3479)])
        cli = _Prober(self.exec_prefix(host), [(addr, 0)])
        try:
            cli.send(0, PROBE_A6, 3478, "m-a")
            r = srv.recv(5)
            if r is None:
                raise RuntimeError(f"{side}: IPv6 probe server heard nothing")
            return {"mapping": "none" if r["from"] == addr else r["from"],
                    **_filtering(srv, cli, (r["from"], r["port"]), (0, 1, 2), wait)}
        finally:
            srv.close()
            cli.close()

    def probe_between(self, wait=0.3):
        """Whether the PC's and the phone's LANs reach each other, with one router for
        both: a socket on each LAN sends to probe server A (so each holds a mapping, seen
        by A), then the phone's socket sends to the PC's socket directly, and to the
        PC's mapping on the public address. Returns {"direct": bool, "via_public":
        bool, "via_public_from": the source the PC saw or None}."""
        srv = _Prober(self.exec_prefix(self.inet), [(PROBE_A, 3478)])
        pc = _Prober(self.exec_prefix(self.pc), [("0.0.0.0", 0)])
        phone = _Prober(self.exec_prefix(self.phone), [("0.0.0.0", 0)])
        try:
            seen = {}
            for who, cli in (("pc", pc), ("phone", phone)):
                cli.send(0, PROBE_A, 3478, who)
                r = srv.recv(5)
                if r is None:
                    raise RuntimeError(f"{who}: probe server heard nothing")
                seen[r["text"]] = (r["from"], r["port"])
            # The PC's own port: masquerade keeps it, and A saw it.
            phone.send(0, self.pc_addr, seen["pc"][1], "direct")
            got = pc.recv(wait)
            result = {"direct": bool(got and got["text"] == "direct")}
            phone.send(0, seen["pc"][0], seen["pc"][1], "public")
            got = pc.recv(wait)
            result["via_public"] = bool(got and got["text"] == "public")
            result["via_public_from"] = got["from"] if result["via_public"] else None
            return result
        finally:
            for p in (srv, pc, phone):
                p.close()

    def prove(self):
        """Raises RuntimeError unless every router of the cell behaves as its type: the
        IPv4 probe on each side with IPv4, the IPv6 one on each side whose IPv6 works
        (a stateful firewall: replies from the same endpoint only)."""
        if self.topology != "two-routers":
            got = self.probe_between()
            if got != EXPECTED_BETWEEN[self.topology]:
                raise RuntimeError(f"LANs behind one router are not {self.topology}: {got}")
        for side, nat in (("pc", self.pc_nat), ("phone", self.phone_nat)):
            if self.ipv6 != "only":
                got = self.probe(side)
                if got != expected_probe(nat):
                    raise RuntimeError(f"{side} router is not {nat}: {got}")
            if self.ipv6 and (side == "pc" or self.ipv6 != "dead"):
                got = self.probe6(side)
                if got != FIREWALL6:
                    raise RuntimeError(f"{side} router's IPv6 is no stateful firewall: {got}")

    def close(self):
        if self._stun:
            end_process(self._stun)
            self._drain.wait(5)
            self._stun = None
        super().close()
        for etc in self._etc:
            shutil.rmtree(etc, ignore_errors=True)
        self._etc = []


# A process in a namespace holding UDP sockets: it sends what it is told on stdin
# ({"i":socket,"to":addr,"port":p,"text":t}) and writes what it receives on stdout.
_PROBER = r"""
import json, os, select, socket, sys
socks = []
for a, p in json.loads(sys.argv[1]):
    s = socket.socket(socket.AF_INET6 if ":" in a else socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a, p))
    socks.append(s)
print("ready", flush=True)
buf = b""
while True:
    r, _, _ = select.select([0] + socks, [], [])
    for f in r:
        if f == 0:
            # Split here: a buffered reader would hide a second line from select().
            chunk = os.read(0, 65536)
            if not chunk:
                sys.exit(0)
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                c = json.loads(line)
                socks[c["i"]].sendto(c["text"].encode(), (c["to"], c["port"]))
        else:
            data, src = f.recvfrom(2048)
            a, p = src[:2]
            print(json.dumps({"from": a, "port": p, "text": data.decode()}), flush=True)
"""


def _filtering(srv, cli, mapped, sockets, wait):
    """Which of the servers' three sockets `sockets` (the one the LAN sent to, the same
    address on another port, another address) reach the LAN's socket at `mapped`."""
    result = {}
    for key, index in zip(("from_same_endpoint", "from_same_address_other_port",
                           "from_other_address"), sockets):
        srv.send(index, mapped[0], mapped[1], key)
        got = cli.recv(wait)
        result[key] = bool(got and got["text"] == key)
    return result


class _Prober:
    def __init__(self, prefix, binds):
        self.proc = subprocess.Popen(prefix + [PY, "-c", _PROBER, json.dumps(binds)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self._buf = b""
        if self.recv_line(10) != b"ready":
            raise RuntimeError("prober did not start")

    def send(self, i, to, port, text):
        self.proc.stdin.write(json.dumps({"i": i, "to": to, "port": port, "text": text})
                              + "\n")
        self.proc.stdin.flush()

    def recv_line(self, timeout):
        # Lines are split here, not by a buffered reader: select() sees only the pipe.
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buf:
            r, _, _ = select.select([self.proc.stdout], [], [],
                                    max(deadline - time.monotonic(), 0))
            chunk = os.read(self.proc.stdout.fileno(), 65536) if r else b""
            if not chunk:
                return None
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line

    def recv(self, timeout):
        line = self.recv_line(timeout)
        return json.loads(line) if line else None

    def close(self):
        end_process(self.proc)


# What each behaviour must show to the probe.
EXPECTED = {
    "none": ("independent", True, True, True),
    "full-cone": ("independent", True, True, True),
    "address-restricted": ("independent", True, True, False),
    "port-restricted": ("independent", True, False, False),
    "symmetric": ("dependent", True, False, False),
}


# What probe_between() must show behind one router: hairpin hands the phone's datagram
# to the PC from the router's public address; without it nothing gets across; on one LAN
# it goes straight (and through the public address only with hairpin, which it has not).
EXPECTED_BETWEEN = {
    "hairpin": {"direct": False, "via_public": True, "via_public_from": "203.0.113.1"},
    "no-hairpin": {"direct": False, "via_public": False, "via_public_from": None},
    "one-lan": {"direct": True, "via_public": False, "via_public_from": None},
}

# What a stateful IPv6 firewall without NAT must show to probe6().
FIREWALL6 = {"mapping": "none", "from_same_endpoint": True,
             "from_same_address_other_port": False, "from_other_address": False}


def expected_probe(behaviour):
    m, a, b, c = EXPECTED[behaviour]
    return {"mapping": m, "from_same_endpoint": a, "from_same_address_other_port": b,
            "from_other_address": c}


if __name__ == "__main__":
    # Builds every behaviour on both sides once and each special cell, and prints what
    # the probes saw.
    for kw in ({"topology": "hairpin"}, {"topology": "no-hairpin"}, {"topology": "one-lan"}):
        lab = NatLab("port-restricted", "port-restricted", **kw).create()
        try:
            print(kw, lab.probe_between(), flush=True)
            lab.prove()
            print(kw, "ok", flush=True)
        finally:
            lab.close()
    for cell in (("none", "none", "only"), ("port-restricted", "port-restricted", "firewall")):
        lab = NatLab(cell[0], cell[1], ipv6=cell[2]).create()
        try:
            print(cell, lab.probe6("pc"), lab.probe6("phone"), flush=True)
            lab.prove()
            print(cell, "ok", flush=True)
        finally:
            lab.close()
    for b in BEHAVIOURS:
        lab = NatLab(b, b).create()
        try:
            for side in ("pc", "phone"):
                got = lab.probe(side)
                print(b, side, "ok" if got == expected_probe(b) else "WRONG", got, flush=True)
        finally:
            lab.close()
