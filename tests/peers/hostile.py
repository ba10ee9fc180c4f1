#!/usr/bin/python3
"""A bad network on a link the test owns (netns.Namespaces): random loss, a fixed delay
and total blackouts, all on UDP and all on the input hook, so a lost packet vanishes on
the wire instead of failing its sender's `sendto`.

Each namespace that takes part gets one nftables table, "lxhostile", whose input chain
drops `loss` percent of the UDP that arrives (numgen random); an iptables NFQUEUE rule on
INPUT (this kernel has xtables' NFQUEUE target but not nftables' own queue statement;
its filter chain runs after the loss table) hands the rest to nfq_delay
(tests/peers/nfq_delay.c, built here on first use), which clocks packets out at 100
Mbit/s (a bottleneck, so that a sender's window does not arrive as one burst) and holds
each `delay_ms` before letting it through unchanged. Addresses are untouched, so ICE
sees the real ones. A blackout is a drop-everything rule in a table of its own.

With the bridge's namespace and the phone's both taking part, every packet between the
bridge and a browser crosses exactly one input hook; so does every packet between two
browser peers in the phone's namespace (local traffic passes input once). Both paths
therefore see the same loss and delay per packet, each way.
"""
import hashlib
import os
import pathlib
import subprocess
import tempfile
import time

from netns import kill_pids, nft

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE / "nfq_delay.c"
QUEUE = 7
# mDNS stays untouched: a name lookup lost here would only test the resolver's retries.
MATCH = "meta l4proto udp udp dport != 5353 udp sport != 5353"


def build_delay_tool(out_dir=None):
    """Compiles nfq_delay.c once per source version into `out_dir` (a directory under
    the temp dir by default) and returns the binary's path."""
    digest = hashlib.sha256(SOURCE.read_bytes()).hexdigest()[:12]
    out_dir = pathlib.Path(out_dir or tempfile.gettempdir()) / "lx-nfq-delay"
    out_dir.mkdir(parents=True, exist_ok=True)
    binary = out_dir / f"nfq_delay-{digest}"
    if not binary.exists():
        tmp = binary.with_suffix(f".{os.getpid()}")
        subprocess.run(["cc", "-O2", "-Wall", "-o", str(tmp), str(SOURCE),
                        "-lnetfilter_queue", "-lnfnetlink"], check=True, timeout=120)
        os.replace(tmp, binary)
    return str(binary)


class HostileLink:
    """Loss and delay on the input hooks of `namespaces` (names of namespaces the caller
    made). `set(loss, delay_ms)` may be called again to change them; `blackout()` and
    `restore()` cut and restore everything; `close()` removes the rules and ends the
    delay processes (deleting the namespaces would end them too)."""

    def __init__(self, namespaces, delay_tool=None):
        self.namespaces = list(namespaces)
        self.delay_tool = delay_tool
        self.loss = 0
        self.delay_ms = 0
        self._procs = {}

    def set(self, loss=0, delay_ms=0):
        if delay_ms and not self.delay_tool:
            self.delay_tool = build_delay_tool()
        for ns in self.namespaces:
            if delay_ms != self.delay_ms or (delay_ms and ns not in self._procs):
                self._stop_delay(ns)
                if delay_ms:
                    self._start_delay(ns, delay_ms)
            rules = []
            if loss:
                rules.append(f"  {MATCH} numgen random mod 100 < {int(loss)} drop")
            text = (f"table inet lxhostile\ndelete table inet lxhostile\n"
                    "table inet lxhostile {\n"
                    " chain input { type filter hook input priority -200; policy accept;\n"
                    + "".join(r + "\n" for r in rules) + " }\n}\n")
            nft(ns, text)
        self.loss, self.delay_ms = loss, delay_ms
        return self

    @staticmethod
    def _queue_rule(ns, op):
        # Without a reader the kernel drops queued packets ("--queue-bypass" would pass
        # them undelayed instead): the reader is up before the rule exists.
        for tool in ("iptables", "ip6tables"):
            subprocess.run(["ip", "netns", "exec", ns, tool, "-w", op, "INPUT", "-p", "udp",
                            "!", "--dport", "5353", "!", "--sport", "5353", "-j", "NFQUEUE",
                            "--queue-num", str(QUEUE)], check=True, timeout=30)

    def _start_delay(self, ns, delay_ms):
        proc = subprocess.Popen(["ip", "netns", "exec", ns, self.delay_tool, "-q", str(QUEUE),
                                 "-d", str(int(delay_ms))], stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
        line = proc.stdout.readline()
        if line.strip() != b"ready":
            kill_pids([proc.pid])
            raise RuntimeError(f"nfq_delay in {ns} did not start")
        self._procs[ns] = proc
        self._queue_rule(ns, "-A")

    def _stop_delay(self, ns):
        proc = self._procs.pop(ns, None)
        if proc:
            # Its queue rule goes first, or packets would meet a queue without a reader.
            self._queue_rule(ns, "-D")
            kill_pids([proc.pid])
            proc.stdout.close()

    def blackout(self):
        """Every packet between the namespaces disappears, UDP and the rest (a table of
        its own, ahead of the loss and delay rules); traffic within one stays."""
        for ns in self.namespaces:
            nft(ns, "table inet lxblackout {\n"
                    " chain input { type filter hook input priority -300; policy accept;\n"
                    "  iifname != \"lo\" drop\n"
                    " }\n}\n")
        return time.monotonic()

    def restore(self):
        for ns in self.namespaces:
            nft(ns, "table inet lxblackout\ndelete table inet lxblackout\n")
        return time.monotonic()

    def close(self):
        for ns in list(self._procs):
            try:
                self._stop_delay(ns)
            except subprocess.CalledProcessError:
                pass  # the namespace is already gone
