"""The scenarios of the comparison: each one's target, load and measurement, and the rounds.

  (a), (b)   iperf3, one stream and eight
  (c), (c1)  wrk, a new connection per request, at K cores and at one
  (d)        redis-benchmark over kept connections: PING, SET and GET, each a run of its own
  (e)        idle relays held (hold.py)
  (f)        stalled relays, and the kernel's TCP memory they hold (stall.py)
  (g)        one stream each way over a delayed path between two network namespaces
             (delay.py)
  (h)        how the cost per request of (d)'s PING grows with idle relays and with rules,
             and the start-up time with 1000 rules (grow.py)
  (s)        a saturated loop: K = 1, 100 kept connections, PING pipelined 16 deep, so that
             the forwarder never waits for work; its processor time per request
  (t)        system calls per connection of (c) at K = 1, counted by strace -c over one run
             (first round only: the count does not drift, and tracing is slow)

Every contestant gets the same core budget K; targets and load generators run on the other
cores. A forwarder's processor time over a load's run gives its cost per connection or
request, and its context switches (voluntary: it waited for work; involuntary: it was
preempted) per connection or request show how often it is woken.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import delay
import grow
import peers
import stall
from procs import Ports, Procs, context_switches, cpu_seconds, footprint, group_members, sockstat_pages, socket_memory, \
    wait_listening

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = ["a", "b", "c", "c1", "d", "e", "f", "g", "h", "s", "t"]
# (g): the delay each way of the emulated long path, and who sits it out (one process per
# connection, or one thread: no buffer sizes worth a look)
FAR_ONEWAY_MS = 25
FAR_SKIPPED = ("socat", "rinetd")
# (d): redis-benchmark's tests, each run on its own, and the prefix of its figures' keys
REDIS_TESTS = [("ping_mbulk", ""), ("set", "set_"), ("get", "get_")]
# (s): kept connections and pipelining depth of the saturated loop
SATURATED_CLIENTS = 100
SATURATED_PIPELINE = 16
MIB = 1024.0 * 1024.0
PAGE = os.sysconf("SC_PAGE_SIZE")


class Cost:
    """The processor time and context switches of a forwarder's process group over a block
    (nothing for direct, which has none)."""

    def __init__(self, fwd):
        self.fwd = fwd
        self.cpu = 0.0
        self.vcs = self.ivcs = 0

    def __enter__(self):
        if self.fwd is not None:
            self.cpu0 = cpu_seconds(self.fwd.pid)
            self.vcs0, self.ivcs0 = context_switches(self.fwd.pid)
        return self

    def __exit__(self, *exc):
        if self.fwd is not None and exc[0] is None:
            self.cpu = cpu_seconds(self.fwd.pid) - self.cpu0
            vcs, ivcs = context_switches(self.fwd.pid)
            self.vcs, self.ivcs = vcs - self.vcs0, ivcs - self.ivcs0
        return False

    def per(self, r, n, unit):
        """Adds cpu_us, vcs_UNIT and ivcs_UNIT per `n` connections or requests to `r`."""
        if self.fwd is None or not n:
            return
        r["cpu_us"] = self.cpu * 1e6 / n
        r["vcs_" + unit] = self.vcs / n
        r["ivcs_" + unit] = self.ivcs / n


class Bench:
    """One run of the comparison: the core split, the processes and ports it uses, each
    scenario's target, load and measurement, and the rounds over scenarios and contestants."""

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
        self.rule_ports = {}  # (h): the listen ports of each count of rules (grow.py)

    def workdir(self, name):
        self.seq += 1
        d = os.path.join(self.tmp, f"{self.seq:04d}-{name}")
        os.makedirs(d)
        os.chmod(d, 0o755)
        return d

    def start_forwarder(self, name, tp, k, th="127.0.0.1", netns=None):
        """Contestant `name` from 127.0.0.1:lp to th:tp on k cores: (process, lp)."""
        return peers.start_forwarder(self, name, tp, k, th, netns)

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
        elif scenario in ("c", "c1", "t"):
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
        elif scenario in ("d", "h", "s"):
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

    def redis(self, port, test="ping_mbulk", requests=None, clients=50, pipeline=1):
        """One redis-benchmark run of `test` over `clients` kept connections, `pipeline`
        requests in flight on each: rate, p50 and p99."""
        n = requests or self.args.redis_requests
        out = self.run_client(
            ["redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "-c", str(clients), "-n",
             str(n), "-P", str(pipeline), "-t", test, "--csv", "--precision", "3"], timeout=120)
        # "test","rps","avg_latency_ms","min_latency_ms","p50_latency_ms","p95_latency_ms",...
        # "PING_MBULK","51150.89",...; the test's name, upper case, heads its line.
        want = '"' + test.upper()
        lines = [ln for ln in out.splitlines() if ln.startswith(want)]
        if not lines:
            raise RuntimeError(f"redis-benchmark gave no result for {test}: {out[-400:]}")
        cols = [c.strip('"') for c in lines[-1].split(",")]
        return {"rps": float(cols[1]), "p50_ms": float(cols[4]), "p99_ms": float(cols[6]),
                "requests": n}

    def redis_tests(self, fwd, lp):
        """(d): PING, SET and GET, each a redis-benchmark run of its own against the same
        forwarder, with the forwarder's processor time per request of each and over all.
        PING keeps the plain keys (rps, p50_ms, p99_ms, cpu_us); SET and GET are prefixed."""
        r = {"requests": self.args.redis_requests, "tests": [t for t, _ in REDIS_TESTS]}
        cpu_total = 0.0
        vcs_total = 0
        for test, prefix in REDIS_TESTS:
            with Cost(fwd) as cost:
                t = self.redis(lp, test)
            cost.per(t, t["requests"], "req")
            if fwd is not None:
                cpu_total += cost.cpu
                vcs_total += cost.vcs
            for key in ("rps", "p50_ms", "p99_ms", "cpu_us", "vcs_req", "ivcs_req"):
                if key in t:
                    r[prefix + key] = t[key]
        if fwd is not None:
            r["all_cpu_us"] = cpu_total * 1e6 / (r["requests"] * len(REDIS_TESTS))
            r["all_vcs_req"] = vcs_total / (r["requests"] * len(REDIS_TESTS))
        return r

    def saturated(self, fwd, lp):
        """(s): PING pipelined over many kept connections through a forwarder on one core,
        which then never waits for work: its processor time per request, and the share of its
        core it used (1.0: saturated)."""
        t0 = time.monotonic()
        with Cost(fwd) as cost:
            r = self.redis(lp, "ping_mbulk", self.args.saturated_requests,
                           SATURATED_CLIENTS, SATURATED_PIPELINE)
        cost.per(r, r["requests"], "req")
        if fwd is not None:
            r["busy"] = cost.cpu / (time.monotonic() - t0)
        return r

    def traced(self, fwd, lp):
        """(t): the system calls of the forwarder (every process and thread) over a run of (c)
        at K = 1, counted by strace -c, per connection."""
        if fwd is None:
            return None
        out = os.path.join(self.tmp, f"strace-{fwd.pid}.txt")
        pids = [str(p) for p in group_members(fwd.pid)]
        rec = self.procs.start(["strace", "-f", "-c", "-o", out]
                               + sum((["-p", p] for p in pids), []), log=out + ".log")
        time.sleep(1.0)  # attached
        try:
            r = self.wrk(lp)
        finally:
            os.kill(rec.pid, signal.SIGINT)  # strace writes its summary when it detaches
            try:
                rec.wait(30)
            except subprocess.TimeoutExpired:
                pass
            self.procs.stop(rec)
        calls = {}
        with open(out) as f:
            for line in f:
                w = line.split()
                # "% time  seconds  usecs/call  calls  [errors]  syscall"
                if len(w) >= 5 and w[0][0].isdigit() and w[-1] != "total":
                    calls[w[-1]] = int(w[3])
        n = r.get("requests") or 0
        if n == 0 or not calls:
            raise RuntimeError("strace counted nothing")
        r["syscalls_conn"] = sum(calls.values()) / n
        r["syscalls"] = {k: v / n for k, v in sorted(calls.items(), key=lambda kv: -kv[1])}
        return r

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
        if scenario == "h":
            return grow.Grow(self, name, tp).run()
        k = 1 if scenario in ("c1", "s", "t") else self.k
        fwd, lp = self.start_forwarder(name, tp, k)
        try:
            if scenario == "a":
                return self.iperf(lp, 1)
            if scenario == "b":
                return self.iperf(lp, 8)
            if scenario == "d":
                return self.redis_tests(fwd, lp)
            if scenario in ("c", "c1"):
                # The forwarder's processor time per connection or request: the cost of a
                # figure, steadier than the rate on a shared machine.
                with Cost(fwd) as cost:
                    r = self.wrk(lp)
                if r.get("requests"):
                    cost.per(r, r["requests"], "conn")
                return r
            if scenario == "s":
                return self.saturated(fwd, lp)
            if scenario == "t":
                return self.traced(fwd, lp)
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
                    if scenario == "h" and name in grow.SKIPPED:
                        continue
                    if scenario == "t" and (rnd > 0 or name == "direct"):
                        continue
                    try:
                        target, tp, count = self.start_target(scenario)
                    except (RuntimeError, subprocess.TimeoutExpired) as e:
                        # A target or path that cannot be set up costs this run, not the rest.
                        failures.append(f"round {rnd + 1} {scenario} {name}: {e}")
                        print(f"FAILED round {rnd + 1} {scenario} {name}: {e}", flush=True)
                        continue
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
    """A round's figures in one line of progress."""
    if r is None:
        return "-"
    if scenario in ("a", "b"):
        return f"{r['gbit']:.2f} Gbit/s"
    cpu = f" cpu {r['cpu_us']:.1f} µs" if r.get("cpu_us") is not None else ""
    if scenario in ("c", "c1"):
        vcs = f" vcs {r['vcs_conn']:.2f}" if r.get("vcs_conn") is not None else ""
        return f"{r['rps']:.0f} req/s errors {r['errors']}{cpu}{vcs}"
    if scenario == "s":
        vcs = f" vcs {r['vcs_req']:.3f} busy {r['busy']:.2f}" if r.get("busy") else ""
        return f"PING -P {SATURATED_PIPELINE} {r['rps']:.0f} rps{cpu}{vcs}"
    if scenario == "t":
        top = ", ".join(f"{k} {v:.2f}" for k, v in list(r["syscalls"].items())[:6])
        return f"{r['syscalls_conn']:.2f} system calls per connection ({top}, ...)"
    if scenario == "d":
        parts = []
        for test, prefix in REDIS_TESTS:
            if r.get(prefix + "rps") is None:
                continue
            c = r.get(prefix + "cpu_us")
            v = r.get(prefix + "vcs_req")
            parts.append(f"{test.split('_')[0].upper()} {r[prefix + 'rps']:.0f} rps p99 "
                         f"{r[prefix + 'p99_ms']:.3f} ms" + (f" cpu {c:.1f} µs" if c else "")
                         + (f" vcs {v:.2f}" if v is not None else ""))
        a = r.get("all_cpu_us")
        return "; ".join(parts) + (f"; cpu all {a:.1f} µs" if a else "")
    if scenario == "f":
        return (f"{r['relays']} stalled, {r['kmem_mib']:.2f} MiB/relay (sockets "
                f"{r['sockets_mib']:.2f}), target sent {r['sent_mib']:.2f} MiB/relay")
    if scenario == "h":
        return grow.summary(r)
    if scenario == "g":
        return (f"{r['gbit']:.3f} Gbit/s out, {r['gbit_r']:.3f} Gbit/s back, round trip "
                f"{r['rtt_ms']:.1f} ms")
    return (f"{r['relays']} relays {r['bytes_per_relay']:.0f} B/relay "
            f"{r['fds_per_relay']:.2f} fd/relay")

