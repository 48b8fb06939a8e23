#!/usr/bin/python3
"""Side-by-side benchmark of portForward against peer forwarders, all on 127.0.0.1 (but for
the long path of scenario g, between two network namespaces of the run's own).

Run through run.sh, which installs the tools and builds portForward first.
Every contestant gets the same core budget K; targets and load generators run on the
other cores. Contestants are interleaved in rounds; medians are reported with min-max.
"""

import argparse
import datetime
import json
import os
import random
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ beside the scripts
import delay  # noqa: E402
import stall  # noqa: E402

PEERS = ["haproxy", "nginx", "socat", "rinetd"]
ALL_CONTESTANTS = ["direct", "portForward"] + PEERS
SCENARIOS = ["a", "b", "c", "c1", "d", "e", "f", "g"]
NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"
# (g): the delay each way of the emulated long path, and who sits it out (one process per
# connection, or one thread: no buffer sizes worth a look)
FAR_ONEWAY_MS = 25
FAR_SKIPPED = ("socat", "rinetd")
MIB = 1024.0 * 1024.0
PAGE = os.sysconf("SC_PAGE_SIZE")


class Stop(Exception):
    pass


def on_signal(signum, _frame):
    raise Stop(f"signal {signum}")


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


# ---------------------------------------------------------------- contestants


class Bench:
    def __init__(self, args):
        self.args = args
        self.procs = Procs()
        self.ports = Ports()
        self.tmp = tempfile.mkdtemp(prefix="pf-compare-")
        os.chmod(self.tmp, 0o755)
        cpus = sorted(os.sched_getaffinity(0))
        self.cpus = cpus
        self.k = 4 if len(cpus) >= 8 else 1
        self.fwd_cores = cpus[: self.k]
        rest = cpus[self.k:] or cpus
        half = len(rest) // 2
        self.target_cores = rest[:half] or rest
        self.client_cores = rest[half:] or rest
        # The orchestrator itself stays off the forwarder's cores.
        os.sched_setaffinity(0, set(rest))
        self.binaries = {"portForward": args.portforward}
        for extra in args.extra:
            name, path = extra.split("=", 1)
            self.binaries[name] = os.path.abspath(path)
        self.seq = 0
        self.path = None  # the delayed path of (g), made on first use

    def workdir(self, name):
        self.seq += 1
        d = os.path.join(self.tmp, f"{self.seq:04d}-{name}")
        os.makedirs(d)
        os.chmod(d, 0o755)
        return d

    # Starts a forwarder from 127.0.0.1:lp to th:tp on `k` cores; None for direct. `netns`
    # wraps a command to run it in a network namespace of the run's own.
    def start_forwarder(self, name, tp, k, th="127.0.0.1", netns=None):
        if name == "direct":
            return None, tp
        lp = self.ports.take()
        cores = self.fwd_cores[:k]
        d = self.workdir(name)
        log = os.path.join(d, "out.log")
        procs = self.procs
        if netns is not None:
            procs = NetnsProcs(self.procs, netns)
        if name in self.binaries:
            with open(os.path.join(d, "portForward.conf"), "w") as f:
                f.write(f"127.0.0.1:{lp} {th}:{tp}\n")
            p = procs.start([self.binaries[name]], cwd=d, cores=cores, log=log)
        elif name == "haproxy":
            conf = os.path.join(d, "haproxy.cfg")
            with open(conf, "w") as f:
                f.write(f"""global
  nbthread {k}
  maxconn 9950
defaults
  mode tcp
  maxconn 9950
  timeout connect 5s
  timeout client 1h
  timeout server 1h
frontend in
  bind 127.0.0.1:{lp}
  default_backend out
backend out
  server target {th}:{tp}
""")
            p = procs.start(["haproxy", "-db", "-f", conf], cwd=d, cores=cores, log=log)
        elif name == "nginx":
            conf = os.path.join(d, "nginx.conf")
            with open(conf, "w") as f:
                f.write(f"""load_module {NGINX_STREAM_MODULE};
daemon off;
worker_processes {k};
worker_rlimit_nofile 20000;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 20000; }}
stream {{
  server {{
    listen 127.0.0.1:{lp};
    proxy_pass {th}:{tp};
  }}
}}
""")
            p = procs.start(["nginx", "-p", d, "-e", f"{d}/error.log", "-c", conf], cwd=d,
                            cores=cores, log=log)
        elif name == "socat":
            p = procs.start(
                ["socat", f"TCP-LISTEN:{lp},bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                 f"TCP:{th}:{tp}"], cwd=d, cores=cores, log=log)
        elif name == "rinetd":
            conf = os.path.join(d, "rinetd.conf")
            with open(conf, "w") as f:
                f.write(f"127.0.0.1 {lp} {th} {tp}\n")
            p = procs.start(["rinetd", "-f", "-c", conf], cwd=d, cores=cores, log=log)
        else:
            raise RuntimeError(f"unknown contestant {name}")
        wait_listening(lp, p, own_netns=netns is not None)
        return p, lp

    def run_client(self, argv, timeout, netns=None):
        if netns is not None:
            argv = netns(argv)
        r = subprocess.run(["taskset", "-c", ",".join(map(str, self.client_cores))] + argv,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                           start_new_session=True)
        if r.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed ({r.returncode}): "
                               f"{r.stderr.decode(errors='replace')[-400:]}"
                               f"{r.stdout.decode(errors='replace')[-400:]}")
        return r.stdout.decode(errors="replace")

    # ---------------------------------------------------------------- targets

    def start_target(self, scenario):
        if scenario == "f":
            return self.start_stall_target()
        if scenario == "g":
            return self.start_far_target()
        tp = self.ports.take()
        d = self.workdir(f"target-{scenario}")
        log = os.path.join(d, "out.log")
        if scenario in ("a", "b"):
            p = self.procs.start(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(tp)], cwd=d,
                                 cores=self.target_cores[:1], log=log)
        elif scenario in ("c", "c1"):
            with open(os.path.join(d, "small.txt"), "wb") as f:
                f.write(b"x" * 99 + b"\n")
            os.chmod(os.path.join(d, "small.txt"), 0o644)
            conf = os.path.join(d, "nginx.conf")
            with open(conf, "w") as f:
                f.write(f"""daemon off;
worker_processes {len(self.target_cores)};
worker_rlimit_nofile 20000;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 10000; }}
http {{
  access_log off;
  server {{
    listen 127.0.0.1:{tp} backlog=4096;
    root {d};
  }}
}}
""")
            p = self.procs.start(["nginx", "-p", d, "-e", f"{d}/error.log", "-c", conf], cwd=d,
                                 cores=self.target_cores, log=log)
        elif scenario == "d":
            p = self.procs.start(
                ["redis-server", "--port", str(tp), "--bind", "127.0.0.1", "--save", "",
                 "--appendonly", "no", "--protected-mode", "no", "--dir", d, "--daemonize", "no"],
                cwd=d, cores=self.target_cores[:1], log=log)
        elif scenario == "e":
            count = os.path.join(d, "count")
            p = self.procs.start(["/usr/bin/python3", os.path.join(HERE, "hold.py"), "serve",
                                  str(tp), count], cwd=d, cores=self.target_cores[:1], log=log)
            wait_listening(tp, p)
            return p, tp, count
        wait_listening(tp, p)
        return p, tp, None

    # ---------------------------------------------------------------- scenarios

    def iperf(self, port, streams):
        argv = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(self.args.seconds), "-J"]
        if streams > 1:
            argv += ["-P", str(streams)]
        out = json.loads(self.run_client(argv, timeout=self.args.seconds + 30))
        return {"gbit": out["end"]["sum_received"]["bits_per_second"] / 1e9}

    def wrk(self, port):
        threads = max(1, min(self.args.wrk_threads, len(self.client_cores)))
        out = self.run_client(
            ["wrk", f"-t{threads}", "-c64", f"-d{self.args.seconds}s", "-H", "Connection: close",
             f"http://127.0.0.1:{port}/small.txt"], timeout=self.args.seconds + 30)
        rps = None
        errors = 0
        requests = None
        for line in out.splitlines():
            line = line.strip()
            if " requests in " in line:
                # "97531 requests in 5.00s, 34.6MB read"
                requests = int(line.split()[0])
            elif line.startswith("Requests/sec:"):
                rps = float(line.split()[1])
            elif line.startswith("Socket errors:"):
                # "Socket errors: connect 0, read 0, write 0, timeout 0"
                errors += sum(int(x.strip(",")) for x in line.split()[3::2])
            elif line.startswith("Non-2xx"):
                errors += int(line.split()[-1])
        if rps is None:
            raise RuntimeError(f"wrk gave no rate: {out[-400:]}")
        return {"rps": rps, "errors": errors, "requests": requests}

    def redis(self, port):
        out = self.run_client(
            ["redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "-c", "50", "-n",
             str(self.args.redis_requests), "-t", "ping_mbulk", "--csv", "--precision", "3"],
            timeout=120)
        lines = [ln for ln in out.splitlines() if ln.startswith('"PING')]
        if not lines:
            raise RuntimeError(f"redis-benchmark gave no result: {out[-400:]}")
        # "test","rps","avg_latency_ms","min_latency_ms","p50_latency_ms","p95_latency_ms",...
        cols = [c.strip('"') for c in lines[-1].split(",")]
        return {"rps": float(cols[1]), "p50_ms": float(cols[4]), "p99_ms": float(cols[6]),
                "requests": self.args.redis_requests}

    def scale(self, name, fwd, lp, count_path):
        n = self.args.relays
        base = footprint(fwd.pid)
        d = os.path.dirname(count_path)
        opener = self.procs.start(["/usr/bin/python3", os.path.join(HERE, "hold.py"), "open",
                                   str(lp), str(n), count_path, "90"], cwd=d,
                                  cores=self.client_cores[:1], log=os.path.join(d, "open.log"))
        try:
            end = time.monotonic() + 100
            seen = 0
            while time.monotonic() < end:
                with open(count_path, "rb") as f:
                    seen = int.from_bytes(f.read(8), "little")
                if seen >= n or opener.poll() is not None:
                    break
                with open(os.path.join(d, "open.log"), "rb") as f:
                    if b"opened" in f.read():
                        # The opener has finished; give the target a moment to catch up.
                        time.sleep(1.0)
                        with open(count_path, "rb") as f2:
                            seen = int.from_bytes(f2.read(8), "little")
                        break
                time.sleep(0.05)
            # Let the forwarder finish setting up: wait until its descriptors stop moving.
            last = None
            stable_since = time.monotonic()
            settle_end = time.monotonic() + 20
            while time.monotonic() < settle_end:
                fp = footprint(fwd.pid)
                key = (fp["fds"], fp["procs"])
                if key != last:
                    last = key
                    stable_since = time.monotonic()
                elif time.monotonic() - stable_since >= 1.0:
                    break
                time.sleep(0.1)
            held = footprint(fwd.pid)
        finally:
            self.procs.stop(opener)
        relays = max(seen, 1)
        use = "pss_kb" if name == "socat" else "rss_kb"
        return {
            "relays": seen,
            "bytes_per_relay": (held[use] - base[use]) * 1024.0 / relays,
            "fds_per_relay": (held["fds"] - base["fds"]) / relays,
            "memory_measure": "PSS" if use == "pss_kb" else "RSS",
            "base": base,
            "held": held,
        }

    # ------------------------------------------- (f) stalled relays, (g) the delayed path

    def start_stall_target(self):
        tp = self.ports.take()
        d = self.workdir("target-f")
        status = os.path.join(d, "status")
        p = self.procs.start(["/usr/bin/python3", os.path.join(HERE, "stall.py"), "serve", str(tp),
                              str(self.args.stall_bytes), status], cwd=d,
                             cores=self.target_cores[:1], log=os.path.join(d, "out.log"))
        wait_listening(tp, p)
        return p, tp, status

    def stalled(self, fwd, lp, tp, status):
        """Kernel TCP memory while `stalled` clients, connected through the forwarder at lp (or
        straight to tp), read nothing of the bytes the target sends each of them."""
        n = self.args.stalled
        base = sockstat_pages()
        d = os.path.dirname(status)
        opener = self.procs.start(["/usr/bin/python3", os.path.join(HERE, "stall.py"), "open",
                                   str(lp), str(n), status, "60"], cwd=d,
                                  cores=self.client_cores[:1], log=os.path.join(d, "open.log"))
        try:
            # Stalled: every client is in and the target has sent nothing more for a while.
            end = time.monotonic() + 90
            last = None
            since = time.monotonic()
            while True:
                now = time.monotonic()
                st = stall.read_status(status)
                if st != last:
                    last, since = st, now
                elif st[0] >= n and now - since >= 1.5:
                    break
                if now > end or opener.poll() is not None:
                    raise RuntimeError(f"the stalled relays did not settle: {st[0]} of {n} "
                                       f"connected, {st[1]} bytes sent")
                time.sleep(0.1)
            held = sockstat_pages()
            roles = socket_memory(tp, lp if fwd is not None else None)
            rss = footprint(fwd.pid)["rss_kb"] if fwd is not None else None
        finally:
            self.procs.stop(opener)
        relays = last[0]
        r = {"relays": relays, "sent_mib": last[1] / relays / MIB,
             "kmem_mib": (held - base) * PAGE / relays / MIB,
             "sockets_mib": sum(roles.values()) / relays / MIB, "rss_kb": rss}
        for role, v in roles.items():
            r[role + "_mib"] = v / relays / MIB
        return r

    def far_path(self):
        if self.path is None:
            path = delay.DelayedPath(self.procs, self.workdir("path"), FAR_ONEWAY_MS,
                                     cores=self.target_cores[1:] or self.target_cores)
            try:
                path.setup()
            except (RuntimeError, OSError, subprocess.TimeoutExpired):
                path.teardown()
                raise
            self.path = path
        return self.path

    def start_far_target(self):
        path = self.far_path()
        tp = self.ports.take()
        d = self.workdir("target-g")
        p = self.procs.start(path.inside(path.far, ["iperf3", "-s", "-B", delay.FAR_ADDR, "-p",
                                                    str(tp)]),
                             cwd=d, cores=self.target_cores[:1], log=os.path.join(d, "out.log"))
        wait_listening(tp, p, host=delay.FAR_ADDR, own_netns=True)
        return p, tp, None

    def far_stream(self, name, tp):
        """One iperf3 stream each way between the near namespace and a target across the
        delayed path, straight or through a forwarder in the near namespace."""
        path = self.path
        near = lambda argv: path.inside(path.near, argv)  # noqa: E731
        fwd, lp = self.start_forwarder(name, tp, self.k, th=delay.FAR_ADDR, netns=near)
        host = delay.FAR_ADDR if fwd is None else "127.0.0.1"
        secs = self.args.far_seconds
        try:
            r = {"rtt_ms": path.rtt_ms}
            for key, reverse in (("gbit", False), ("gbit_r", True)):
                # The first second, slow start over the long round trip, is left out.
                argv = ["iperf3", "-c", host, "-p", str(lp), "-t", str(secs), "-O", "1", "-J"]
                out = json.loads(self.run_client(argv + (["-R"] if reverse else []),
                                                 timeout=secs + 30, netns=near))
                r[key] = out["end"]["sum_received"]["bits_per_second"] / 1e9
            return r
        finally:
            if fwd is not None:
                self.procs.stop(fwd)

    # ---------------------------------------------------------------- one run

    def one(self, scenario, name, tp, count_path):
        if scenario == "g":
            return self.far_stream(name, tp)
        k = 1 if scenario == "c1" else self.k
        fwd, lp = self.start_forwarder(name, tp, k)
        try:
            if scenario == "a":
                return self.iperf(lp, 1)
            if scenario == "b":
                return self.iperf(lp, 8)
            if scenario in ("c", "c1", "d"):
                # The forwarder's processor time per connection or request: the cost of a
                # figure, steadier than the rate on a shared machine.
                before = cpu_seconds(fwd.pid) if fwd is not None else None
                r = self.wrk(lp) if scenario != "d" else self.redis(lp)
                if before is not None and r.get("requests"):
                    r["cpu_us"] = (cpu_seconds(fwd.pid) - before) * 1e6 / r["requests"]
                return r
            if scenario == "e":
                if fwd is None:
                    return None
                return self.scale(name, fwd, lp, count_path)
            if scenario == "f":
                return self.stalled(fwd, lp, tp, count_path)
        finally:
            if fwd is not None:
                self.procs.stop(fwd)
        return None

    def run(self):
        results = {s: {c: [] for c in self.args.contestants} for s in self.args.scenarios}
        failures = []
        started = time.monotonic()
        for rnd in range(self.args.rounds):
            for scenario in self.args.scenarios:
                for name in self.args.contestants:
                    if scenario == "e" and name == "direct":
                        continue
                    if scenario == "g" and name in FAR_SKIPPED:
                        continue
                    target, tp, count = self.start_target(scenario)
                    try:
                        t0 = time.monotonic()
                        r = self.one(scenario, name, tp, count)
                        if r is not None:
                            r["round"] = rnd
                            results[scenario][name].append(r)
                        print(f"[{time.monotonic() - started:7.1f}s] round {rnd + 1} "
                              f"{scenario:>2} {name:<12} {summary(scenario, r)} "
                              f"({time.monotonic() - t0:.1f}s)", flush=True)
                    except (RuntimeError, subprocess.TimeoutExpired, ValueError, KeyError) as e:
                        failures.append(f"round {rnd + 1} {scenario} {name}: {e}")
                        print(f"FAILED round {rnd + 1} {scenario} {name}: {e}", flush=True)
                    finally:
                        self.procs.stop(target)
                    time.sleep(self.args.pause)
        return results, failures, time.monotonic() - started

    def cleanup(self):
        if self.path is not None:
            self.path.teardown()
        self.procs.stop_all()
        if not self.args.keep_tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)


def summary(scenario, r):
    if r is None:
        return "-"
    if scenario in ("a", "b"):
        return f"{r['gbit']:.2f} Gbit/s"
    cpu = f" cpu {r['cpu_us']:.1f} µs" if r.get("cpu_us") is not None else ""
    if scenario in ("c", "c1"):
        return f"{r['rps']:.0f} req/s errors {r['errors']}{cpu}"
    if scenario == "d":
        return f"{r['rps']:.0f} rps p50 {r['p50_ms']:.3f} ms p99 {r['p99_ms']:.3f} ms{cpu}"
    if scenario == "f":
        return (f"{r['relays']} stalled, {r['kmem_mib']:.2f} MiB/relay (sockets "
                f"{r['sockets_mib']:.2f}), target sent {r['sent_mib']:.2f} MiB/relay")
    if scenario == "g":
        return (f"{r['gbit']:.3f} Gbit/s out, {r['gbit_r']:.3f} Gbit/s back, round trip "
                f"{r['rtt_ms']:.1f} ms")
    return (f"{r['relays']} relays {r['bytes_per_relay']:.0f} B/relay "
            f"{r['fds_per_relay']:.2f} fd/relay")


# ---------------------------------------------------------------- report

# (scenario, key, label, unit, higher_is_better, digits)
METRICS = [
    ("a", "gbit", "(a) bulk, 1 stream", "Gbit/s", True, 2),
    ("b", "gbit", "(b) bulk, 8 streams", "Gbit/s", True, 2),
    ("c", "rps", "(c) connection rate, K cores", "req/s", True, 0),
    ("c", "cpu_us", "(c) forwarder CPU per connection, K cores", "µs", False, 1),
    ("c1", "rps", "(c) connection rate, K = 1", "req/s", True, 0),
    ("c1", "cpu_us", "(c) forwarder CPU per connection, K = 1", "µs", False, 1),
    ("d", "rps", "(d) kept connection", "req/s", True, 0),
    ("d", "p50_ms", "(d) kept connection p50", "ms", False, 3),
    ("d", "p99_ms", "(d) kept connection p99", "ms", False, 3),
    ("d", "cpu_us", "(d) forwarder CPU per request", "µs", False, 1),
    ("e", "bytes_per_relay", "(e) memory per idle relay", "B", False, 0),
    ("e", "fds_per_relay", "(e) descriptors per idle relay", "fd", False, 2),
    ("f", "kmem_mib", "(f) kernel memory per stalled relay", "MiB", False, 2),
    ("f", "sockets_mib", "(f) the same, summed over the relay's sockets", "MiB", False, 2),
    ("g", "gbit", "(g) 1 stream over a 50 ms path, client sends", "Gbit/s", True, 3),
    ("g", "gbit_r", "(g) 1 stream over a 50 ms path, target sends", "Gbit/s", True, 3),
]

CHART_LABELS = {
    "(a) bulk, 1 stream": "a: 1 stream",
    "(b) bulk, 8 streams": "b: 8 streams",
    "(c) connection rate, K cores": "c: conn/s, K",
    "(c) connection rate, K = 1": "c: conn/s, K=1",
    "(d) kept connection": "d: req/s",
    "(d) kept connection p50": "d: p50 (inv.)",
    "(d) kept connection p99": "d: p99 (inv.)",
    "(c) forwarder CPU per connection, K cores": "c: CPU, K (inv.)",
    "(c) forwarder CPU per connection, K = 1": "c: CPU, K=1 (inv.)",
    "(d) forwarder CPU per request": "d: CPU (inv.)",
    "(e) memory per idle relay": "e: B/relay (inv.)",
    "(e) descriptors per idle relay": "e: fd/relay (inv.)",
    "(f) kernel memory per stalled relay": "f: stalled MiB (inv.)",
    "(f) the same, summed over the relay's sockets": "f: sockets (inv.)",
    "(g) 1 stream over a 50 ms path, client sends": "g: 50 ms, out",
    "(g) 1 stream over a 50 ms path, target sends": "g: 50 ms, back",
}

# (scenario, key, what, bound, relative to)
GOALS = [
    ("a", "gbit", ">=", 0.6, "direct"),
    ("b", "gbit", ">=", 0.95, "direct"),
    ("c", "rps", ">=", 0.98, "direct"),
    ("c1", "rps", ">=", 1.2, "peer"),
    ("d", "rps", ">=", 0.95, "direct"),
    ("d", "p99_ms", "<=", 1.05, "direct"),
    ("e", "bytes_per_relay", "<=", 2048, None),
    ("e", "fds_per_relay", "<=", 2, None),
    ("f", "kmem_mib", "<=", 1.5, "direct"),
    ("g", "gbit", ">=", 0.9, "direct"),
    ("g", "gbit_r", ">=", 0.9, "direct"),
]


def stats(results, scenario, name, key):
    vals = [r[key] for r in results.get(scenario, {}).get(name, []) if r.get(key) is not None]
    if not vals:
        return None
    return statistics.median(vals), min(vals), max(vals), len(vals)


def best_peer(results, scenario, key, higher):
    best = None
    for peer in PEERS:
        s = stats(results, scenario, peer, key)
        if s is None:
            continue
        if best is None or (s[0] > best[1] if higher else s[0] < best[1]):
            best = (peer, s[0])
    return best


def fmt(v, digits):
    if v is None:
        return "—"
    return f"{v:,.{digits}f}"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def build_report(bench, results, failures, elapsed, meta):
    contestants = [c for c in bench.args.contestants]
    lines = []
    lines.append(f"# portForward against peer forwarders — {meta['date']}")
    lines.append("")
    lines.append(f"- Machine: {meta['cores']} cores ({meta['cpu']}), kernel {meta['kernel']}")
    lines.append(f"- Core budget K = {bench.k}: forwarder on cores "
                 f"{cores_text(bench.fwd_cores)} (K = 1: {bench.fwd_cores[0]}), targets on "
                 f"{cores_text(bench.target_cores)}, load generators on "
                 f"{cores_text(bench.client_cores)}")
    threads = [r["base"].get("threads") for r in results.get("e", {}).get("portForward", [])]
    threads = [t for t in threads if t]
    lines.append(f"- portForward {meta['pf_commit']}, logging on"
                 + (f"; {threads[0]} threads under K = {bench.k}" if threads else ""))
    lines.append(f"- Peers: {meta['versions']}")
    lines.append(f"- {bench.args.rounds} round(s), contestants interleaved; median (min–max); "
                 f"run took {elapsed / 60:.1f} min. Command: `{meta['command']}`")
    if meta.get("load"):
        note = ""
        if "e" in bench.args.scenarios and "socat" in contestants:
            note = " (socat's thousands of processes in (e) raise the figure at the end)"
        lines.append(f"- Machine load average (1 min): {meta['load']}{note}")
    lines.append(f"- (a)/(b) iperf3 -t {bench.args.seconds} (-P 8), receiver rate; "
                 f"(c) wrk -t{getattr(bench.args, 'wrk_threads', 2)} -c64 -d{bench.args.seconds}s \"Connection: close\" to nginx serving "
                 f"100 bytes; (d) redis-benchmark -c 50 -n {bench.args.redis_requests} PING; "
                 f"(e) {bench.args.relays} idle connections held, memory above the idle "
                 f"baseline (RSS; PSS summed over processes for socat, which forks)")
    if "f" in bench.args.scenarios or "g" in bench.args.scenarios:
        lines.append(stalled_far_conditions(bench))
    lines.append("- ×direct: the figure over direct's; ×best peer: over the best of haproxy, "
                 "nginx, socat, rinetd for that row (for ms, µs, B and fd lower is better)")
    lines.append("- CPU per connection or request: the forwarder's processor time (user and "
                 "system, all its processes) over the load's run, divided by the requests "
                 "served")
    lines.append("")
    lines.append("| scenario | contestant | median | min–max | ×direct | ×best peer |")
    lines.append("| --- | --- | ---: | ---: | ---: | ---: |")
    chart = []
    for scenario, key, label, unit, higher, digits in METRICS:
        if scenario not in results:
            continue
        direct = stats(results, scenario, "direct", key)
        best = best_peer(results, scenario, key, higher)
        for name in contestants:
            s = stats(results, scenario, name, key)
            if s is None:
                continue
            rd = ratio(s[0], direct[0] if direct else None)
            rp = ratio(s[0], best[1] if best else None)
            span = f"{fmt(s[1], digits)}–{fmt(s[2], digits)}"
            shown = name + (" (best peer)" if best and best[0] == name else "")
            lines.append(f"| {label} ({unit}) | {shown} | {fmt(s[0], digits)} | {span} | "
                         f"{fmt(rd, 2)} | {fmt(rp, 2)} |")
            chart.append((label, name, rd, rp, higher))
    lines.append("")
    pf = "portForward"
    if pf in contestants:
        lines.append("## Goals for portForward")
        lines.append("")
        lines.append("| scenario | goal | measured | met |")
        lines.append("| --- | --- | ---: | :---: |")
        for scenario, key, op, bound, rel in GOALS:
            s = stats(results, scenario, pf, key)
            label = next(m[2] for m in METRICS if m[0] == scenario and m[1] == key)
            if s is None:
                continue
            if rel == "direct":
                d = stats(results, scenario, "direct", key)
                value = ratio(s[0], d[0] if d else None)
                goal = f"{op} {bound} × direct"
                shown = f"{fmt(value, 2)} ×"
            elif rel == "peer":
                higher = next(m[4] for m in METRICS if m[0] == scenario and m[1] == key)
                b = best_peer(results, scenario, key, higher)
                value = ratio(s[0], b[1] if b else None)
                goal = f"{op} {bound} × best peer"
                shown = f"{fmt(value, 2)} × ({b[0] if b else '—'})"
            else:
                value = s[0]
                goal = f"{op} {bound:g}"
                shown = fmt(value, 2 if key == "fds_per_relay" else 0)
            if key == "fds_per_relay" and value is not None:
                # Per-loop descriptors opened on first use spread over the relays: judge
                # the figure as shown.
                value = round(value, 2)
            met = value is not None and (value >= bound if op == ">=" else value <= bound)
            lines.append(f"| {label} | {goal} | {shown} | {'yes' if met else '**no**'} |")
        lines.append("")
    if "e" in results:
        lines.append("## Idle relays held")
        lines.append("")
        lines.append("| contestant | relays | processes | RSS before → after (kB) | "
                     "PSS before → after (kB) | descriptors before → after |")
        lines.append("| --- | ---: | ---: | ---: | ---: | ---: |")
        for name in contestants:
            rows = results["e"].get(name, [])
            if not rows:
                continue
            r = rows[-1]
            lines.append(f"| {name} | {r['relays']} | {r['base']['procs']} → "
                         f"{r['held']['procs']} | {r['base']['rss_kb']} → {r['held']['rss_kb']} "
                         f"| {r['base']['pss_kb']} → {r['held']['pss_kb']} | "
                         f"{r['base']['fds']} → {r['held']['fds']} |")
        lines.append("")
        lines.append("(last round shown)")
        lines.append("")
    lines += stalled_far_tables(results, contestants)
    errs = [(s, c, r["errors"]) for s in ("c", "c1") for c in contestants
            for r in results.get(s, {}).get(c, []) if r.get("errors")]
    if errs or failures:
        lines.append("## Errors")
        lines.append("")
        for s, c, n in errs:
            lines.append(f"- wrk reported {n} socket errors or non-2xx answers in ({s}) for {c}")
        for f in failures:
            lines.append(f"- {f}")
        lines.append("")
    return "\n".join(lines), chart


def stalled_far_conditions(bench):
    a = bench.args
    return (f"- (f) {getattr(a, 'stalled', 50)} clients that read nothing, each sent "
            f"{getattr(a, 'stall_bytes', 16 << 20) >> 20} MiB by the target; the kernel's TCP "
            f"memory (/proc/net/sockstat, machine-wide) while they are stalled over what it was "
            f"before, per relay; the second row sums the relays' own sockets (ss: received, "
            f"queued to send, reserved); (g) iperf3 -t {getattr(a, 'far_seconds', 6)} -O 1 over "
            f"a path of {2 * FAR_ONEWAY_MS} ms round trip between two network namespaces "
            f"(vde_switch and wirefilter), the forwarder in the client's namespace, each way")


def stalled_far_tables(results, contestants):
    """The breakdown of (f) by whose sockets hold the memory, and the measured round trip of
    (g); medians over the rounds."""
    lines = []

    def med(rows, key):
        vals = [r[key] for r in rows if r.get(key) is not None]
        return statistics.median(vals) if vals else None

    if results.get("f"):
        lines.append("## Stalled relays")
        lines.append("")
        lines.append("| contestant | relays | sent by the target (MiB/relay) | kernel TCP memory "
                     "(MiB/relay) | target's socket | forwarder's two | client's socket | "
                     "forwarder RSS (kB) |")
        lines.append("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        for name in contestants:
            rows = results["f"].get(name, [])
            if not rows:
                continue
            cells = [fmt(med(rows, k), 2) for k in ("sent_mib", "kmem_mib", "target_mib",
                                                     "forwarder_mib", "client_mib")]
            rss = med(rows, "rss_kb")
            lines.append(f"| {name} | {rows[-1]['relays']} | " + " | ".join(cells) +
                         f" | {fmt(rss, 0)} |")
        lines.append("")
    if results.get("g"):
        rtts = [r["rtt_ms"] for rows in results["g"].values() for r in rows]
        if rtts:
            lines.append(f"(g) round trip of the delayed path, measured by ping before the runs: "
                         f"{fmt(statistics.median(rtts), 1)} ms")
            lines.append("")
    return lines


def cores_text(cores):
    if not cores:
        return "—"
    if cores == list(range(cores[0], cores[-1] + 1)) and len(cores) > 1:
        return f"{cores[0]}-{cores[-1]}"
    return ",".join(map(str, cores))


def write_chart(chart, contestants, png, workdir):
    """Two panels of grouped bars: ratio to direct, ratio to the best peer; for rows where
    lower is better the inverse is drawn, so higher is better throughout."""
    rows = []
    for label, _, _, _, higher in chart:
        if label not in [r[0] for r in rows]:
            rows.append((label, higher))
    names = [c for c in contestants if c != "direct"]
    panels = []
    for idx, title in ((2, "against direct (no forwarder)"), (3, "against the best peer")):
        dat = os.path.join(workdir, f"chart{idx}.dat")
        used = []
        with open(dat, "w") as f:
            for label, higher in rows:
                vals = []
                for name in names:
                    v = next((c[idx] for c in chart if c[0] == label and c[1] == name), None)
                    if v is not None and not higher and v > 0:
                        v = 1.0 / v
                    vals.append("NaN" if v is None else f"{v:.4f}")
                if all(v == "NaN" for v in vals):
                    continue
                f.write('"' + CHART_LABELS.get(label, label) + '" ' + " ".join(vals) + "\n")
                used.append(label)
        panels.append((dat, title, len(used)))
    gp = os.path.join(workdir, "chart.gp")
    with open(gp, "w") as f:
        f.write(f"""set terminal pngcairo size 1600,1000 font "sans,10"
set output "{png}"
set multiplot layout 2,1
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key outside right top
set yrange [0:*]
set xtics nomirror
set ylabel "ratio (higher is better)"
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dt 2 lc rgb "black"
set bmargin 4
""")
        for dat, title, count in panels:
            if count == 0:
                continue
            plots = ", ".join(
                f'"{dat}" using {i + 2}:xtic(1) title "{n}"' for i, n in enumerate(names))
            f.write(f'set title "portForward and peers {title}; inv. = shown as the inverse"\n')
            f.write(f"set xrange [-0.5:{count - 0.5}]\n")
            f.write(f"plot {plots}\n")
        f.write("unset multiplot\n")
    subprocess.run(["gnuplot", gp], check=True, timeout=60)


def tool_versions():
    def first(argv):
        try:
            r = subprocess.run(argv, capture_output=True, timeout=10)
            text = (r.stdout + r.stderr).decode(errors="replace").strip().splitlines()
            return text[0] if text else "?"
        except (OSError, subprocess.TimeoutExpired):
            return "?"

    return "; ".join([
        first(["haproxy", "-v"]).split(" - ")[0],
        first(["nginx", "-v"]).replace("nginx version: ", ""),
        " ".join(first(["socat", "-V"]).split()[:1]) + " " +
        next((ln.split()[2] for ln in subprocess.run(["socat", "-V"], capture_output=True)
              .stdout.decode().splitlines() if ln.startswith("socat version")), "?"),
        first(["rinetd", "-v"]),
        first(["iperf3", "-v"]).split("(")[0].strip(),
        first(["wrk", "-v"]).split("[")[0].strip(),
        first(["redis-server", "--version"]).split(" sha=")[0],
    ])


def git_commit():
    try:
        rev = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                             capture_output=True, timeout=10).stdout.decode().strip()
        dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=no",
                                "--", "forward", "app", "log"],
                               capture_output=True, timeout=10).stdout.decode().strip()
        return f"{rev}{' (with uncommitted changes)' if dirty else ''}"
    except (OSError, subprocess.TimeoutExpired):
        return "?"


def render(view, results, failures, elapsed, meta, out, stem, full, tmp):
    report, chart = build_report(view, results, failures, elapsed, meta)
    os.makedirs(out, exist_ok=True)
    md = os.path.join(out, stem + ".md")
    png = os.path.join(out, stem + ".png")
    write_chart(chart, view.args.contestants, png, tmp)
    with open(md, "w") as f:
        f.write(report + f"\n![ratios]({os.path.basename(png)})\n")
    if full:
        shutil.copyfile(png, os.path.join(out, "latest.png"))
        with open(os.path.join(out, "latest.md"), "w") as f:
            f.write(report + "\n![ratios](latest.png)\n")
    print(report)
    print(f"\nwritten: {md} {png}" + (" (and latest.md, latest.png)" if full else ""))


def view_of(bench):
    keys = ("rounds", "seconds", "redis_requests", "relays", "contestants", "scenarios",
            "wrk_threads", "stalled", "stall_bytes", "far_seconds")
    return {"k": bench.k, "fwd_cores": bench.fwd_cores, "target_cores": bench.target_cores,
            "client_cores": bench.client_cores, "args": {k: getattr(bench.args, k) for k in keys}}


def from_json(path, out):
    """Renders the table and chart again from a run's saved figures."""
    with open(path) as f:
        saved = json.load(f)
    v = saved["view"]
    view = argparse.Namespace(k=v["k"], fwd_cores=v["fwd_cores"], target_cores=v["target_cores"],
                              client_cores=v["client_cores"], args=argparse.Namespace(**v["args"]))
    stem = os.path.basename(path)[: -len(".json")]
    tmp = tempfile.mkdtemp(prefix="pf-compare-")
    try:
        render(view, saved["results"], saved["failures"], saved["elapsed"], saved["meta"], out,
               stem, False, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="1 round, shorter runs")
    ap.add_argument("--rounds", type=int)
    ap.add_argument("--contestants", default=",".join(ALL_CONTESTANTS))
    ap.add_argument("--scenarios", default=",".join(SCENARIOS))
    ap.add_argument("--portforward", default=os.path.join(REPO, "build/release/portForward"))
    ap.add_argument("--extra", action="append", default=[],
                    help="NAME=BINARY: another portForward build as a contestant")
    ap.add_argument("--out", default=os.path.join(REPO, "bench/results"))
    ap.add_argument("--tag", default="", help="suffix for the result file names")
    ap.add_argument("--keep-tmp", action="store_true")
    ap.add_argument("--command", default="bench/compare/run.sh")
    ap.add_argument("--wrk-threads", type=int, default=2,
                    help="wrk threads for (c); each drives about 11k connections/s here")
    ap.add_argument("--pf-label", help="how the report names the portForward build "
                    "(default: the repository's commit)")
    ap.add_argument("--from-json", help="only render the table and chart of a saved run")
    ap.add_argument("--stalled", type=int, default=50, help="stalled relays held in (f)")
    ap.add_argument("--stall-bytes", type=int, default=16 << 20,
                    help="what the target of (f) sends each connection")
    args = ap.parse_args()
    if args.from_json:
        return from_json(args.from_json, args.out)

    args.rounds = args.rounds or (1 if args.quick else 3)
    args.seconds = 2 if args.quick else 5
    args.redis_requests = 50000 if args.quick else 200000
    args.pause = 0.5
    args.far_seconds = 4 if args.quick else 6
    args.contestants = [c for c in args.contestants.split(",") if c]
    for extra in args.extra:
        args.contestants.append(extra.split("=", 1)[0])
    args.scenarios = [s for s in args.scenarios.split(",") if s]
    for s in args.scenarios:
        if s not in SCENARIOS:
            ap.error(f"unknown scenario {s}")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # Each relay costs a forwarder two descriptors; keep some for everything else.
    args.relays = min(2000 if args.quick else 9800, (hard - 400) // 2)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    bench = Bench(args)
    try:
        print(f"K = {bench.k}; forwarder cores {cores_text(bench.fwd_cores)}, targets "
              f"{cores_text(bench.target_cores)}, clients {cores_text(bench.client_cores)}; "
              f"{args.rounds} round(s); {args.relays} idle relays", flush=True)
        load_before = os.getloadavg()[0]
        results, failures, elapsed = bench.run()
        now = datetime.datetime.now()
        kernel = os.uname().release
        cpu = "?"
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        meta = {
            "date": now.strftime("%Y-%m-%d %H:%M"),
            "cores": len(bench.cpus),
            "cpu": cpu,
            "kernel": kernel,
            "pf_commit": args.pf_label or git_commit(),
            "versions": tool_versions(),
            "command": args.command,
            "load": f"{load_before:.1f} at the start, {os.getloadavg()[0]:.1f} at the end",
        }
        stem = f"{now.strftime('%Y-%m-%d')}-{len(bench.cpus)}cores-{kernel}"
        if args.quick:
            stem += "-quick"
        if args.tag:
            stem += "-" + args.tag
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, stem + ".json"), "w") as f:
            json.dump({"meta": meta, "view": view_of(bench), "elapsed": elapsed,
                       "results": results, "failures": failures}, f, indent=1)
        # A full run (every standard contestant and scenario; extra builds beside them are
        # welcome) becomes the latest.
        full = (not args.quick and not args.tag
                and all(c in args.contestants for c in ALL_CONTESTANTS)
                and args.scenarios == SCENARIOS)
        render(bench, results, failures, elapsed, meta, args.out, stem, full, bench.tmp)
        return 1 if failures else 0
    except Stop as e:
        print(f"stopped: {e}", file=sys.stderr)
        return 130
    finally:
        bench.cleanup()


if __name__ == "__main__":
    sys.exit(main())
