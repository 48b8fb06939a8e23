"""Processes, ports and what processes hold, for the comparison.

Every process a run starts is the leader of a group of its own, so it and whatever it forks
are ended by the group's id. Ports are taken once each, below the ephemeral range. The
footprint, processor time and kernel socket memory of a group or a port are read from /proc
and ss.
"""

import os
import random
import signal
import socket
import subprocess
import time


# ---------------------------------------------------------------- processes


class Procs:
    """Every process group this run started, so each can be ended by its id."""

    def __init__(self):
        self.live = []

    def start(self, argv, cwd=None, cores=None, log=None, stdin=subprocess.DEVNULL):
        if cores is not None:
            argv = ["taskset", "-c", ",".join(map(str, cores))] + argv
        out = open(log, "ab") if log else subprocess.DEVNULL
        p = subprocess.Popen(argv, cwd=cwd, stdin=stdin, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=True)
        if log:
            out.close()
        self.live.append(p)
        return p

    def stop(self, p, grace=5.0):
        if p not in self.live:
            return
        self.live.remove(p)
        if p.poll() is None:
            signal_group(p, signal.SIGTERM, grace)
        # Whatever is left of the group (forked children) goes too.
        signal_group(p, signal.SIGKILL, grace)
        wait_group_gone(p.pid, grace)

    def stop_all(self):
        for p in list(reversed(self.live)):
            self.stop(p, grace=2.0)


def signal_group(p, sig, grace):
    """Sends `sig` to the process group of `p` and waits up to `grace` seconds for `p`."""
    try:
        os.killpg(p.pid, sig)
    except ProcessLookupError:
        pass
    try:
        p.wait(grace)
    except subprocess.TimeoutExpired:
        pass


def group_members(pgid):
    pids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # fields[0] is the state; pgrp is the third field after the command.
        if int(fields[2]) == pgid and fields[0] != "Z":
            pids.append(int(d))
    return pids


def wait_group_gone(pgid, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end and group_members(pgid):
        time.sleep(0.05)


def listening(port, host="127.0.0.1", pid=None):
    """Whether something listens on host:port, in this process's network namespace or in that
    of process `pid`."""
    want = f"{socket.inet_aton(host)[::-1].hex().upper()}:{port:04X}"
    try:
        with open(f"/proc/{pid}/net/tcp" if pid else "/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                if parts[1] == want and parts[3] == "0A":
                    return True
    except OSError:
        pass
    return False


def wait_listening(port, p, timeout=15.0, host="127.0.0.1", own_netns=False):
    """Waits for a listener on host:port; with own_netns, in the network namespace of `p`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if listening(port, host, p.pid if own_netns else None):
            return
        if p is not None and p.poll() is not None:
            raise RuntimeError(f"process {p.args} ended with {p.returncode} before listening")
        time.sleep(0.02)
    raise RuntimeError(f"nothing listens on {host}:{port} after {timeout}s")


class NetnsProcs:
    """Starts processes through `procs`, each in the network namespace that `wrap` puts its
    command in."""

    def __init__(self, procs, wrap):
        self.procs = procs
        self.wrap = wrap

    def start(self, argv, **kw):
        return self.procs.start(self.wrap(argv), **kw)


class Ports:
    """Free ports below the ephemeral range, each used once in a run."""

    def __init__(self):
        try:
            with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
                low = int(f.read().split()[0])
        except OSError:
            low = 32768
        self.low = 10000
        self.high = max(self.low + 2000, low - 1)
        self.used = set()

    def take(self):
        for _ in range(1000):
            port = random.randint(self.low, self.high)
            if port in self.used:
                continue
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            finally:
                s.close()
            self.used.add(port)
            return port
        raise RuntimeError("no free port")


# ---------------------------------------------------------------- memory and descriptors


def proc_kb(pid, path, key):
    try:
        with open(f"/proc/{pid}/{path}") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pgid):
    """Processor time (user + system) of every process of a group, children that have ended
    included (socat forks one per connection)."""
    total = 0
    for p in group_members(pgid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # utime, stime, cutime, cstime are fields 14-17 of stat, 12-15 after the command.
        total += sum(int(x) for x in fields[11:15])
    return total / CLOCK_TICKS


def context_switches(pgid):
    """(voluntary, involuntary) context switches of every thread of every process of a group
    (threads and children that have ended are not counted)."""
    vol = invol = 0
    for p in group_members(pgid):
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{p}/task/{t}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            vol += int(line.split()[1])
                        elif line.startswith("nonvoluntary_ctxt_switches:"):
                            invol += int(line.split()[1])
            except OSError:
                continue
    return vol, invol


def footprint(pgid):
    """RSS, PSS (kB) and descriptors summed over every process of a group."""
    pids = group_members(pgid)
    rss = sum(proc_kb(p, "status", "VmRSS") for p in pids)
    pss = sum(proc_kb(p, "smaps_rollup", "Pss") for p in pids)
    fds = sum(fd_count(p) for p in pids)
    threads = sum(proc_kb(p, "status", "Threads") for p in pids)
    return {"procs": len(pids), "rss_kb": rss, "pss_kb": pss, "fds": fds, "threads": threads}


# ---------------------------------------------------------------- kernel socket memory


def sockstat_pages():
    """The kernel's TCP memory in pages, machine-wide (/proc/net/sockstat, "TCP: ... mem N")."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                words = line.split()
                return int(words[words.index("mem") + 1])
    raise RuntimeError("no TCP line in /proc/net/sockstat")


def socket_memory(tp, lp):
    """Kernel memory charged to the connected sockets on ports tp (the target's) and lp (a
    forwarder's listen port; None when clients go straight to the target), in bytes, by whose
    socket it is: "target", "forwarder" or "client". Each socket's charge is what it holds
    received, what it has queued to send and what it has reserved (ss's skmem r + w + f)."""
    ports = [tp] + ([lp] if lp is not None else [])
    flt = " or ".join(f"sport = :{p} or dport = :{p}" for p in ports)
    out = subprocess.run(["ss", "-tmnHO", "state", "connected", f"( {flt} )"],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=60, check=True)
    roles = {"target": 0, "forwarder": 0, "client": 0} if lp else {"target": 0, "client": 0}
    for line in out.stdout.decode(errors="replace").splitlines():
        words = line.split()
        if "skmem:(" not in line or len(words) < 5:
            continue
        local = int(words[3].rsplit(":", 1)[1])
        peer = int(words[4].rsplit(":", 1)[1])
        if local == tp:
            role = "target"
        elif peer == tp:
            role = "forwarder" if lp else "client"
        elif local == lp:
            role = "forwarder"
        else:
            role = "client"
        mem = line.split("skmem:(", 1)[1].split(")", 1)[0]
        fields = {}
        for item in mem.split(","):
            key = item.rstrip("0123456789")
            fields[key] = int(item[len(key):] or 0)
        roles[role] += fields.get("r", 0) + fields.get("w", 0) + fields.get("f", 0)
    return roles

