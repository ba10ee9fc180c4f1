#!/usr/bin/python3
"""Network namespaces that end-to-end tests make for themselves (as root), so that what a
phone and the bridge send stays on links the test owns: the plumbing (`ip`, `nft`, ending
what is left in a namespace) and NatNamespaces, a PC behind a port-restricted NAT with a
phone on the NAT's public side; Namespaces, a phone and the bridge on two ends of
one link, which the Chromium phone, the reference host's browser test and others share;
and LanNamespaces, the PC, the phone and a stranger on one shared LAN.
"""
import ipaddress
import json
import os
import re
import shutil
import signal
import subprocess
import time
import uuid


def ip(*args):
    r = subprocess.run(["ip", *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=30)
    if r.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {r.stderr.decode(errors='replace').strip()}")


def ns_pids(ns):
    r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True, timeout=30)
    return [int(p) for p in r.stdout.split()] if r.returncode == 0 else []


def ns_sh(ns, script):
    subprocess.run(["ip", "netns", "exec", ns, "sh", "-c", script], check=True, timeout=30)


def nft(ns, rules):
    """Loads an nftables ruleset text inside `ns`."""
    subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules, text=True,
                   check=True, timeout=30)


def nft_counter(ns, family, table, name):
    out = subprocess.run(["ip", "netns", "exec", ns, "nft", "list", "counter", family, table,
                          name], capture_output=True, text=True, check=True, timeout=30).stdout
    return int(re.search(r"packets (\d+)", out).group(1))


def kill_pids(pids, grace=3.0):
    """SIGTERM, then SIGKILL after `grace` seconds, each PID on its own."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        alive = []
        for pid in pids:
            try:
                os.kill(pid, sig)
                alive.append(pid)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while alive and time.monotonic() < deadline:
            alive = [p for p in alive if _alive(p)]
            if alive:
                time.sleep(0.05)
        if not alive:
            return
        pids = alive


def wait_link_running(ns, dev, timeout=10.0, ipv6=True):
    """Waits until `dev` in `ns` is operationally up (state UP, so IFF_RUNNING) and, with
    `ipv6` (False where IPv6 is disabled), has its IPv6 link-local address. "link set up"
    returns before that: the kernel's link watcher, which turns a veth end's carrier into
    its operational state, runs at most once a second, so a new end can stay "down" for
    up to a second (about 1 s here, read from sysfs). Chromium's mDNS responder takes the
    list of running interfaces once, as the browser starts; launched in that second it
    finds none, logs "mDNS responder manager failed to start" and does not try again
    when the link comes up, so the browser's ".local" host candidates are never answered
    for and no check towards them succeeds. (Asking for the one link, as below, also
    makes the kernel settle its state at once; where it does not, the loop waits.)"""
    deadline = time.monotonic() + timeout
    while True:
        link = subprocess.run(["ip", "-n", ns, "-o", "link", "show", "dev", dev],
                              capture_output=True, text=True, timeout=30).stdout
        ll = subprocess.run(["ip", "-n", ns, "-o", "-6", "addr", "show", "dev", dev,
                             "scope", "link"], capture_output=True, text=True,
                            timeout=30).stdout if ipv6 else ""
        # "state UP" is the operational state, which is what sets IFF_RUNNING. A tap has
        # none ("state UNKNOWN"): its carrier, LOWER_UP, is there once its file is open.
        running = " state UP " in link or (" state UNKNOWN " in link and "LOWER_UP" in link)
        if running and (not ipv6 or ll.strip() and "tentative" not in ll):
            return
        if time.monotonic() >= deadline:
            raise RuntimeError(f"{dev} in {ns} not running after {timeout} s: "
                               f"{link.strip()} / {ll.strip()}")
        time.sleep(0.02)


def delete_namespaces(names):
    """Ends every process still in each namespace, by PID (a browser's crash handler
    leaves its process group), then deletes them, last made first."""
    for ns in names:
        kill_pids(ns_pids(ns))
    for ns in reversed(names):
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL, timeout=30)


def _alive(pid):
    try:
        # Reaps our own children; for others it raises ChildProcessError.
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            return False
    except ChildProcessError:
        pass
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class NamespaceGroup:
    """What every group of namespaces below shares: the namespaces it made (`_created`,
    in the order made), a command prefix to run in one of them, and a close() that ends
    every process left in them, by PID, and deletes them."""

    def exec_prefix(self, ns):
        return ["ip", "netns", "exec", ns]

    def leftover_pids(self):
        return {ns: ns_pids(ns) for ns in self._created}

    def close(self):
        delete_namespaces(self._created)
        self._created = []


class Namespaces(NamespaceGroup):
    """Two network namespaces joined by a veth pair: "phone" for the browser, "bridge" for
    the bridge. Each has IPv4 and IPv6 (ULA) addresses on its end; the phone's default
    routes point at the bridge's end (without a default route Chromium gathers no host
    candidates), and the bridge's namespace forwards nothing, so no packet can leave.

    close() ends every process still in either namespace, by PID (Chromium's crash
    handler leaves the browser's process group), then deletes both."""

    def __init__(self):
        tag = uuid.uuid4().hex[:6]
        # A /24 of 10.213.0.0/16 per run keeps concurrent runs apart in the logs.
        net = int(tag[:2], 16)
        self.phone = f"lxcp-{tag}"
        self.bridge = f"lxcb-{tag}"
        self.phone_addr = f"10.213.{net}.2"
        self.bridge_addr = f"10.213.{net}.1"
        # Written as candidates write them (fd00:213:0::2 is fd00:213::2).
        self.phone_addr6 = str(ipaddress.IPv6Address(f"fd00:213:{net:x}::2"))
        self.bridge_addr6 = str(ipaddress.IPv6Address(f"fd00:213:{net:x}::1"))
        self.phone_dev, self.bridge_dev = "vp", "vb"
        self._created = []
        self._etc = f"/etc/netns/{self.phone}"

    def create(self):
        try:
            for ns in (self.bridge, self.phone):
                ip("netns", "add", ns)
                self._created.append(ns)
            for ns in (self.bridge, self.phone):
                # No duplicate address detection: IPv6 addresses are usable at once.
                for scope in ("all", "default"):
                    subprocess.run(["ip", "netns", "exec", ns, "sh", "-c",
                                    f"echo 0 > /proc/sys/net/ipv6/conf/{scope}/accept_dad"],
                                   check=True, timeout=30)
            self._make_link()
            for ns, dev, a4, a6 in ((self.bridge, self.bridge_dev, self.bridge_addr,
                                     self.bridge_addr6),
                                    (self.phone, self.phone_dev, self.phone_addr,
                                     self.phone_addr6)):
                ip("-n", ns, "addr", "add", f"{a4}/24", "dev", dev)
                ip("-n", ns, "addr", "add", f"{a6}/64", "dev", dev, "nodad")
                ip("-n", ns, "link", "set", "lo", "up")
                # A veth passes a segmented UDP send (GSO, as the bridge makes on Linux)
                # to its peer whole, so a fault rule on the far input hook would meet a
                # run of datagrams as one packet and drop them together. One segment per
                # packet makes the kernel cut it before the link, as a real NIC does
                # before the wire: loss falls on datagrams.
                ip("-n", ns, "link", "set", dev, "gso_max_segs", "1")
                ip("-n", ns, "link", "set", dev, "up")
            ip("-n", self.phone, "route", "add", "default", "via", self.bridge_addr)
            ip("-n", self.phone, "-6", "route", "add", "default", "via", self.bridge_addr6)
            for ns, dev in ((self.bridge, self.bridge_dev), (self.phone, self.phone_dev)):
                wait_link_running(ns, dev)
            self._watch_strays()
            os.makedirs(self._etc, exist_ok=True)
            with open(os.path.join(self._etc, "resolv.conf"), "w") as f:
                f.write("nameserver 127.0.0.1\n")
        except BaseException:
            self.close()
            raise
        return self

    def _make_link(self):
        # Made inside the bridge's namespace: no end of it ever exists in the machine's.
        ip("-n", self.bridge, "link", "add", self.bridge_dev, "type", "veth", "peer",
           "name", self.phone_dev, "netns", self.phone)

    def _watch_strays(self):
        """Counts, on the bridge's side of the link, every packet from the phone's side
        that is headed anywhere but the bridge's own addresses or link multicast, and
        every name lookup or TCP packet: the browser's own background traffic, which
        must never try to leave."""
        rules = ("table inet lxwatch {\n counter stray { }\n"
                 " chain pre { type filter hook prerouting priority -400; policy accept;\n"
                 f"  iifname \"{self.bridge_dev}\" udp dport 53 counter name \"stray\"\n"
                 f"  iifname \"{self.bridge_dev}\" meta l4proto tcp counter name \"stray\"\n"
                 f"  iifname \"{self.bridge_dev}\" ip daddr != {{ {self.bridge_addr}, "
                 "224.0.0.0/4 } counter name \"stray\"\n"
                 f"  iifname \"{self.bridge_dev}\" ip6 daddr != {{ {self.bridge_addr6}, "
                 "ff00::/8, fe80::/10 } counter name \"stray\"\n"
                 " }\n}\n")
        subprocess.run(["ip", "netns", "exec", self.bridge, "nft", "-f", "-"], input=rules,
                       text=True, check=True, timeout=30)

    def stray_packets(self):
        out = subprocess.run(["ip", "netns", "exec", self.bridge, "nft", "list", "counter",
                              "inet", "lxwatch", "stray"], capture_output=True, text=True,
                             check=True, timeout=30).stdout
        return int(re.search(r"packets (\d+)", out).group(1))

    def silence_phone(self):
        """Drops everything that reaches the bridge's namespace from the phone's side, on
        the input hook: the bridge hears nothing more, while the phone's own sends still
        succeed (a drop on its output hook would fail them with EPERM instead)."""
        rules = ("table inet lxsilence {\n"
                 " chain input { type filter hook input priority -300; policy accept;\n"
                 f"  ip saddr {self.phone_addr} drop\n"
                 f"  ip6 saddr {self.phone_addr6} drop\n"
                 f"  iifname \"{self.bridge_dev}\" drop\n"
                 " }\n}\n")
        subprocess.run(["ip", "netns", "exec", self.bridge, "nft", "-f", "-"], input=rules,
                       text=True, check=True, timeout=30)

    def unsilence_phone(self):
        subprocess.run(["ip", "netns", "exec", self.bridge, "nft", "delete", "table", "inet",
                        "lxsilence"], check=True, timeout=30)

    def close(self):
        super().close()
        shutil.rmtree(self._etc, ignore_errors=True)


class BottleneckNamespaces(Namespaces):
    """Namespaces whose link is a slow one: instead of a veth pair, a tap device at each
    end and bottleneck.py between them (a rate, a tail-drop FIFO of `queue_ms` of that
    rate and `delay_ms` each way), in both directions. The addresses, routes and the
    watch for stray packets are those of Namespaces. close() also ends the forwarder;
    its counters (frames passed and dropped each way) are then in `link_counters`."""

    FORWARDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bottleneck.py")

    def __init__(self, rate_mbit, queue_ms, delay_ms=10):
        super().__init__()
        self.rate_mbit, self.queue_ms, self.delay_ms = rate_mbit, queue_ms, delay_ms
        self.forwarder = None
        self.link_counters = None

    def _make_link(self):
        self.forwarder = subprocess.Popen(
            ["/usr/bin/python3", self.FORWARDER, self.bridge, self.bridge_dev, self.phone,
             self.phone_dev, "--rate-mbit", str(self.rate_mbit), "--queue-ms",
             str(self.queue_ms), "--delay-ms", str(self.delay_ms)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.forwarder.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError(f"bottleneck forwarder did not start: {line!r}")

    def close(self):
        if self.forwarder:
            try:
                # Closing its standard input (communicate does) tells it to stop.
                out, _ = self.forwarder.communicate(timeout=10)
                lines = out.strip().splitlines()
                self.link_counters = json.loads(lines[-1]) if lines else None
            except (subprocess.TimeoutExpired, ValueError):
                kill_pids([self.forwarder.pid])
            self.forwarder = None
        super().close()


class NatNamespaces(NamespaceGroup):
    """Three namespaces in a row, IPv4 only:

        pc (the bridge) 10.77.0.2 --- 10.77.0.1 nat 203.0.113.1 --- 203.0.113.2 phone

    "nat" is the PC side's home router: it masquerades the private network behind its one
    public address, and lets a packet in from the public side only when it answers a flow
    that the private side opened towards that very address and port (conntrack's
    filtering: endpoint-dependent, a port-restricted cone NAT). Everything else arriving
    on its public side, the phone's checks towards the PC's private address included, is
    dropped and counted (`refused()`); the Internet would not route those at all.

    No STUN server is reachable from "pc", so the bridge can learn no public address of
    its own: the phone can only reach it through a mapping that the bridge's own packets
    towards the phone opened.

    close() ends every process still in a namespace, by PID, then deletes all three."""

    def __init__(self):
        tag = uuid.uuid4().hex[:6]
        self.pc = f"lxnp-{tag}"
        self.nat = f"lxnn-{tag}"
        self.phone = f"lxnw-{tag}"
        self.pc_addr, self.nat_inner = "10.77.0.2", "10.77.0.1"
        self.nat_public, self.phone_addr = "203.0.113.1", "203.0.113.2"
        self._created = []

    def create(self):
        try:
            for ns in (self.pc, self.nat, self.phone):
                ip("netns", "add", ns)
                self._created.append(ns)
                # IPv4 only: no IPv6 address (link-local ones included) offers a way round
                # the NAT.
                ns_sh(ns, "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; "
                          "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6")
                ip("-n", ns, "link", "set", "lo", "up")
            # Each veth pair is made inside the router's namespace: no end of it ever
            # exists in the machine's own.
            ip("-n", self.nat, "link", "add", "lan", "type", "veth", "peer", "name", "uplink",
               "netns", self.pc)
            ip("-n", self.nat, "link", "add", "wan", "type", "veth", "peer", "name", "uplink",
               "netns", self.phone)
            for ns, dev, addr in ((self.pc, "uplink", self.pc_addr),
                                  (self.nat, "lan", self.nat_inner),
                                  (self.nat, "wan", self.nat_public),
                                  (self.phone, "uplink", self.phone_addr)):
                ip("-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
                ip("-n", ns, "link", "set", dev, "up")
            ip("-n", self.pc, "route", "add", "default", "via", self.nat_inner)
            ip("-n", self.phone, "route", "add", "default", "via", self.nat_public)
            ns_sh(self.nat, "echo 1 > /proc/sys/net/ipv4/ip_forward")
            nft(self.nat, "table ip lxnat {\n"
                " counter refused { }\n"
                " chain forward { type filter hook forward priority 0; policy drop;\n"
                "  iifname \"lan\" oifname \"wan\" accept\n"
                "  iifname \"wan\" oifname \"lan\" ct state established,related accept\n"
                "  counter name \"refused\" drop\n"
                " }\n"
                " chain input { type filter hook input priority 0; policy accept;\n"
                "  iifname \"wan\" ct state != established,related counter name \"refused\""
                " drop\n"
                " }\n"
                " chain postrouting { type nat hook postrouting priority 100;\n"
                "  oifname \"wan\" masquerade\n"
                " }\n"
                "}\n")
        except BaseException:
            self.close()
            raise
        return self

    def refused(self):
        """Packets from the public side that the NAT let through to nobody."""
        return nft_counter(self.nat, "ip", "lxnat", "refused")


class LanNamespaces(NamespaceGroup):
    """One LAN shared by the PC (the bridge), the phone and a stranger, IPv4 only:

        pc 10.214.N.1 --+
        phone 10.214.N.2 --+-- br0 (in "lan", a namespace of its own)
        stranger 10.214.N.3 --+

    br0 forgets every address it learns at once (ageing time 0), so it floods each
    unicast frame to every port, as a hub does and as a shared Wi-Fi lets every station
    hear: the stranger sees the phone's checks to the PC without being on their path.
    IPv6 is disabled everywhere, so no link-local route leads round the LAN's addresses.

    close() ends every process still in a namespace, by PID, then deletes all four."""

    def __init__(self):
        tag = uuid.uuid4().hex[:6]
        # A /24 of 10.214.0.0/16 per run keeps concurrent runs apart in the logs.
        net = int(tag[:2], 16)
        self.lan = f"lxls-{tag}"
        self.pc = f"lxlp-{tag}"
        self.phone = f"lxlw-{tag}"
        self.stranger = f"lxlx-{tag}"
        self.pc_addr = f"10.214.{net}.1"
        self.phone_addr = f"10.214.{net}.2"
        self.stranger_addr = f"10.214.{net}.3"
        # The device name each station's end of its cable carries.
        self.dev = "lan0"
        self._created = []

    def members(self):
        return ((self.pc, self.pc_addr, "p-pc"), (self.phone, self.phone_addr, "p-phone"),
                (self.stranger, self.stranger_addr, "p-stranger"))

    def create(self):
        try:
            for ns in (self.lan, self.pc, self.phone, self.stranger):
                ip("netns", "add", ns)
                self._created.append(ns)
                # Set before any device arrives: a device moved in takes the defaults.
                ns_sh(ns, "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; "
                          "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6")
                ip("-n", ns, "link", "set", "lo", "up")
            # No spanning tree and no forwarding delay: a port forwards once its link is
            # up, so wait_link_running below is all there is to wait for.
            ip("-n", self.lan, "link", "add", "br0", "type", "bridge", "stp_state", "0",
               "forward_delay", "0")
            ip("-n", self.lan, "link", "set", "br0", "type", "bridge", "ageing_time", "0")
            for ns, addr, port in self.members():
                # Made inside the LAN's namespace: no end of it ever exists in the
                # machine's own.
                ip("-n", self.lan, "link", "add", port, "type", "veth", "peer", "name",
                   self.dev, "netns", ns)
                ns_sh(self.lan, f"echo 1 > /proc/sys/net/ipv6/conf/{port}/disable_ipv6")
                ns_sh(ns, f"echo 1 > /proc/sys/net/ipv6/conf/{self.dev}/disable_ipv6")
                ip("-n", self.lan, "link", "set", port, "master", "br0")
                ip("-n", self.lan, "link", "set", port, "up")
                ip("-n", ns, "addr", "add", f"{addr}/24", "dev", self.dev)
                # As in Namespaces: a segmented UDP send is cut into datagrams before the
                # link, so what the stranger sniffs is what a wire would carry.
                ip("-n", ns, "link", "set", self.dev, "gso_max_segs", "1")
                ip("-n", ns, "link", "set", self.dev, "up")
            ip("-n", self.lan, "link", "set", "br0", "up")
            for ns, _, port in self.members():
                wait_link_running(self.lan, port, ipv6=False)
                wait_link_running(ns, self.dev, ipv6=False)
            wait_link_running(self.lan, "br0", ipv6=False)
        except BaseException:
            self.close()
            raise
        return self
