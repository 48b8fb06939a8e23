"""A delayed path between two network namespaces of the benchmark's own.

The kernel here has no netem, so the delay comes from user space: in the far namespace a veth
from the near one ends on a bridge with tap A, a vde_switch hub serves tap A, and wirefilter
joins the hub to tap B, holding every frame for the delay in both directions; tap B sits on a
second bridge that carries the far namespace's address.

  near  10.250.0.1 (veth) ── far: [bridge: veth, tap A] ─ vde hub ─ wirefilter ─ [bridge:
  tap B] 10.250.0.2

The addresses exist only on that link, inside the two namespaces, and nothing is routed
anywhere else: each namespace has its loopback and the link, no default route.
"""

import os
import subprocess
import time

NEAR_ADDR = "10.250.0.1"
FAR_ADDR = "10.250.0.2"


def ip(*argv):
    r = subprocess.run(["ip", *argv], stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    if r.returncode != 0:
        raise RuntimeError(f"ip {' '.join(argv)}: {r.stderr.decode(errors='replace').strip()}")


class DelayedPath:
    def __init__(self, procs, workdir, oneway_ms, cores=None):
        self.procs = procs
        self.cores = cores  # where the hub and the filter run
        self.dir = workdir
        self.oneway_ms = oneway_ms
        tag = f"pfb{os.getpid() % 100000}"
        self.near = tag + "n"
        self.far = tag + "f"
        self.made = []
        self.helpers = []

    def inside(self, ns, argv):
        """argv run in the namespace `ns`."""
        return ["ip", "netns", "exec", ns] + list(argv)

    def setup(self):
        for ns in (self.near, self.far):
            ip("netns", "add", ns)
            self.made.append(ns)
            ip("-n", ns, "link", "set", "lo", "up")
        far = ["-n", self.far]
        ip("link", "add", "pfnear", "netns", self.near, "type", "veth", "peer", "name", "pfwire",
           "netns", self.far)
        ip(*far, "link", "add", "pfbra", "type", "bridge")
        ip(*far, "link", "add", "pfbrb", "type", "bridge")
        ip(*far, "tuntap", "add", "pftapa", "mode", "tap")
        ip(*far, "tuntap", "add", "pftapb", "mode", "tap")
        ip(*far, "link", "set", "pfwire", "master", "pfbra")
        ip(*far, "link", "set", "pftapa", "master", "pfbra")
        ip(*far, "link", "set", "pftapb", "master", "pfbrb")
        for dev in ("pfwire", "pftapa", "pftapb", "pfbra", "pfbrb"):
            ip(*far, "link", "set", dev, "up")
        ip("-n", self.near, "link", "set", "pfnear", "up")
        ip("-n", self.near, "addr", "add", NEAR_ADDR + "/30", "dev", "pfnear")
        ip(*far, "addr", "add", FAR_ADDR + "/30", "dev", "pfbrb")
        sock = os.path.join(self.dir, "vde")
        # Both read commands on standard input and end at its end: a pipe that stays open
        # keeps them; each runs in a process group of its own, which stop() ends.
        self.helpers.append(self.procs.start(
            self.inside(self.far, ["sh", "-c", f"sleep infinity | exec vde_switch --hub "
                                   f"--tap pftapa --sock {sock}"]),
            cores=self.cores, log=os.path.join(self.dir, "vde_switch.log")))
        end = time.monotonic() + 10
        while not os.path.exists(os.path.join(sock, "ctl")) and time.monotonic() < end:
            time.sleep(0.05)
        self.helpers.append(self.procs.start(
            self.inside(self.far, ["sh", "-c", f"sleep infinity | exec wirefilter -v "
                                   f"{sock}:tap://pftapb -d {self.oneway_ms}"]),
            cores=self.cores, log=os.path.join(self.dir, "wirefilter.log")))
        self.wait_path()

    def wait_path(self, timeout=15.0):
        """Waits until a ping crosses the link, then measures its round trip: at least the
        delay both ways, or the path is not what it should be."""
        end = time.monotonic() + timeout
        while not self.ping(1):
            if time.monotonic() > end:
                raise RuntimeError(f"no answer across the delayed path after {timeout}s")
            time.sleep(0.2)
        # The link may carry a few packets before wirefilter delays both ways: measure again
        # for a while before calling the path wrong.
        for _ in range(5):
            self.rtt_ms = self.ping(5)
            if self.rtt_ms is not None and self.rtt_ms >= 1.9 * self.oneway_ms:
                return
            time.sleep(1.0)
        raise RuntimeError(f"the delayed path answers in {self.rtt_ms} ms")

    def ping(self, count):
        """The average round trip of `count` pings from near to far in ms; None when one is
        lost."""
        r = subprocess.run(self.inside(self.near, ["ping", "-n", "-q", "-c", str(count), "-i",
                                                   "0.2", "-W", "2", FAR_ADDR]),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        out = r.stdout.decode(errors="replace")
        if r.returncode != 0 or "rtt" not in out:
            return None
        # "rtt min/avg/max/mdev = 50.1/50.3/50.6/0.2 ms"
        return float(out.rsplit("=", 1)[1].split("/")[1])

    def teardown(self):
        for p in reversed(self.helpers):
            self.procs.stop(p, grace=2.0)
        self.helpers = []
        for ns in reversed(self.made):
            try:
                ip("netns", "del", ns)
            except RuntimeError:
                pass
        self.made = []
