"""Scenario (h): how a forwarder's cost grows with idle relays and with rules, and how long it
takes to start with many rules.

- Idle relays: one forwarder process with two rules, the load's (to redis) and one whose
  relays are held idle (to a hold.py release target). The PING load of (d) is measured with
  0 idle relays, with the first count opened beside it, with them closed again, with the
  second count, closed again, and so back (0, 1000, 0, 9000, 0, 9000, 0, 1000, 0): the
  0-relay runs on either side of a count are its baseline, so the machine's drift over the
  sequence cancels out.
- Rules: processes with 1, 100 and 1000 rules run side by side (every rule to the same
  target, the load on the first); the load alternates between the 1-rule process and each
  other one (1, 100, 1, 1000, 1, 1000, 1, 100, 1), and each run is set against the 1-rule
  runs around it. Each
  process's descriptors and memory are read before any load.
- Start-up: from starting the process with the most rules to the moment every one of its
  ports completes a connect (polled with non-blocking connects, bounded).
"""

import os
import select
import socket
import statistics
import time

import hold
import peers
from procs import cpu_seconds, footprint, wait_listening

HERE = os.path.dirname(os.path.abspath(__file__))
# Contestants not run in (h): socat would fork a process for each idle relay.
SKIPPED = ("socat", "rinetd")
STARTUP_TIMEOUT = 30.0
OPEN_TIMEOUT = 120.0
SETTLE_TIMEOUT = 30.0


def median_of(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def ratio(a, b):
    return a / b if a is not None and b else None


class Grow:
    """(h) for one contestant and one round, on a bench (scenarios.Bench) and a redis target
    on port tp."""

    def __init__(self, bench, name, tp):
        self.bench = bench
        self.args = bench.args
        self.name = name
        self.tp = tp

    def measure(self, fwd, lp):
        """The PING load over lp: rate, p99 and the forwarder's processor time per request."""
        before = cpu_seconds(fwd.pid) if fwd is not None else None
        r = self.bench.redis(lp, "ping_mbulk", self.args.h_requests)
        m = {"rps": r["rps"], "p99_ms": r["p99_ms"]}
        if before is not None:
            m["cpu_us"] = (cpu_seconds(fwd.pid) - before) * 1e6 / r["requests"]
        return m

    def run(self):
        r = {"idle_counts": [0] + list(self.args.h_idle), "rule_counts": list(self.args.h_rules)}
        r.update(self.idle_part())
        if self.name != "direct":
            r.update(self.rules_part())
        return r

    # ------------------------------------------------------------ idle relays beside the load

    def idle_part(self):
        b = self.bench
        d = b.workdir(f"h-idle-{self.name}")
        hp = b.ports.take()
        count = os.path.join(d, "count")
        target = b.procs.start(["/usr/bin/python3", os.path.join(HERE, "hold.py"), "release",
                                str(hp), count], cwd=d, cores=b.target_cores[-1:],
                               log=os.path.join(d, "release.log"))
        fwd = None
        openers = []
        try:
            wait_listening(hp, target)
            if self.name == "direct":
                lp, ip = self.tp, hp
            else:
                lp, ip = b.ports.take(), b.ports.take()
                fwd = peers.start_rules(b, self.name, [(lp, "127.0.0.1", self.tp),
                                                       (ip, "127.0.0.1", hp)], b.k)
                wait_listening(lp, fwd)
                wait_listening(ip, fwd)
            # 0, a count, 0, the next count, 0 ...: one forwarder process throughout.
            seq = []
            steps = alternation(0, self.args.h_idle, self.args.h_cycles)
            for n in steps:
                if n == 0:
                    for o in openers:
                        b.procs.stop(o)
                    openers = []
                held = self.reach(fwd, ip, count, n, openers, d)
                m = self.measure(fwd, lp)
                m.update(idle=n, held=held)
                if fwd is not None:
                    m["fds"] = footprint(fwd.pid)["fds"]
                seq.append(m)
                print(f"    h {self.name}: {held} idle relays: {m['rps']:.0f} rps"
                      + (f", cpu {m['cpu_us']:.1f} µs/request, {m['fds']} fds"
                         if fwd is not None else ""), flush=True)
        finally:
            for o in openers:
                b.procs.stop(o)
            if fwd is not None:
                b.procs.stop(fwd)
            b.procs.stop(target)
        out = {"idle_seq": seq}
        out.update(reduce(seq, "idle", 0, self.args.h_idle, ("cpu_us", "rps", "p99_ms", "fds",
                                                              "held")))
        return out

    def reach(self, fwd, ip, count, n, openers, d):
        """Opens idle relays through ip until the target holds n of them (or, with no opener
        left, waits for it to hold none), then for the forwarder's descriptors to settle;
        returns the number the target holds."""
        b = self.bench
        now_open = hold.read_counts(count)[1]
        log = None
        if n > now_open:
            log = os.path.join(d, f"open-{len(openers)}.log")
            openers.append(b.procs.start(
                ["/usr/bin/python3", os.path.join(HERE, "hold.py"), "open", str(ip),
                 str(n - now_open), count, str(OPEN_TIMEOUT)], cwd=d,
                cores=b.client_cores[:1], log=log))
        end = time.monotonic() + OPEN_TIMEOUT + 10
        while time.monotonic() < end:
            held = hold.read_counts(count)[1]
            if held == n:
                break
            if n > 0 and openers and openers[-1].poll() is not None:
                break
            if log is not None and os.path.exists(log):
                with open(log, "rb") as f:
                    if b"opened" in f.read():
                        # The opener is done; give the target a moment to catch up.
                        time.sleep(1.0)
                        break
            time.sleep(0.05)
        if fwd is not None:
            settle(fwd.pid)
        held = hold.read_counts(count)[1]
        if abs(held - n) > max(10, n // 100):
            raise RuntimeError(f"{self.name}: {held} idle relays held where {n} were wanted")
        return held

    # ------------------------------------------------------------ rules beside the load's

    def rule_ports(self, n):
        """The listen ports of the n-rule process: taken once a run and used again by every
        contestant and round (each forwarder has ended before the next starts, and all of them
        bind with SO_REUSEADDR), so that many rounds do not run out of ports."""
        pool = self.bench.rule_ports
        if n not in pool:
            pool[n] = [self.bench.ports.take() for _ in range(n)]
        return pool[n]

    def rules_part(self):
        b = self.bench
        counts = sorted(self.args.h_rules)
        procs = {}
        out = {}
        try:
            # The largest first, alone on the machine, for its start-up time.
            for n in reversed(counts):
                ports = self.rule_ports(n)
                rules = [(p, "127.0.0.1", self.tp) for p in ports]
                t0 = time.monotonic()
                p = peers.start_rules(b, self.name, rules, b.k)
                procs[n] = (p, ports[0])
                ready, up = ready_time(ports, t0, p)
                if up < n:
                    raise RuntimeError(f"{self.name} with {n} rules: {up} of {n} ports accept "
                                       f"after {STARTUP_TIMEOUT:.0f}s")
                if n == counts[-1]:
                    out["startup_ms"] = ready * 1e3
                    out["startup_rules"] = n
            for n, (p, _) in procs.items():
                settle(p.pid)
            for n, (p, _) in procs.items():
                fp = footprint(p.pid)
                out[f"rules{n}_fds"] = fp["fds"]
                out[f"rules{n}_rss_kb"] = fp["rss_kb"]
                out[f"rules{n}_procs"] = fp["procs"]
            low = counts[0]
            order = alternation(low, counts[1:], self.args.h_cycles)
            seq = []
            for n in order:
                p, lp = procs[n]
                m = self.measure(p, lp)
                m["rules"] = n
                seq.append(m)
                print(f"    h {self.name}: {n} rules: {m['rps']:.0f} rps, cpu "
                      f"{m['cpu_us']:.1f} µs/request", flush=True)
        finally:
            for p, _ in procs.values():
                b.procs.stop(p)
        out["rules_seq"] = seq
        out.update(reduce(seq, "rules", low, counts[1:], ("cpu_us", "rps", "p99_ms")))
        for tag, n in zip(TAGS, counts):
            out[f"rules_{tag}_fds"] = out[f"rules{n}_fds"]
            out[f"rules_{tag}_rss_kb"] = out[f"rules{n}_rss_kb"]
        return out


# The keys of a part's conditions: the baseline, then each count in turn.
TAGS = ("base", "lo", "hi")


def alternation(base, counts, cycles):
    """The conditions in the order measured: the baseline between any two others, each count
    once a cycle, the cycles in turn forwards and backwards (0, 1000, 0, 9000, 0, 9000, 0,
    1000, 0), so each count is measured early and late alike."""
    steps = [base]
    for c in range(cycles):
        for n in (counts if c % 2 == 0 else list(reversed(counts))):
            steps += [n, base]
    return steps


def reduce(seq, part, base, counts, keys):
    """A part's figures from its sequence of runs (each a dict whose `part` key names its
    condition): each condition's median of every key over its runs, as `{part}_{tag}_{key}`;
    and for each count, the median over its runs of the run's processor time (and rate) over
    the median of the two baseline runs on either side of it, as `{part}_{tag}_ratio`
    (`_rps_ratio`)."""
    key_of = "idle" if part == "idle" else "rules"
    out = {}
    for tag, n in zip(TAGS, [base] + list(counts)):
        runs = [m for m in seq if m[key_of] == n]
        for key in keys:
            out[f"{part}_{tag}_{key}"] = median_of([m.get(key) for m in runs])
        if n == base:
            continue
        cpu, rps = [], []
        for i, m in enumerate(seq):
            if m[key_of] != n:
                continue
            around = (seq[i - 1], seq[i + 1])
            cpu.append(ratio(m.get("cpu_us"), median_of([a.get("cpu_us") for a in around])))
            rps.append(ratio(m["rps"], median_of([a["rps"] for a in around])))
        out[f"{part}_{tag}_ratio"] = median_of(cpu)
        out[f"{part}_{tag}_rps_ratio"] = median_of(rps)
        out[f"{part}_{tag}_ratios"] = cpu
    return out


def settle(pid, quiet=1.0, timeout=SETTLE_TIMEOUT):
    """Waits until a process group's descriptors and processes stop moving for `quiet` s."""
    last = None
    since = time.monotonic()
    end = since + timeout
    while time.monotonic() < end:
        fp = footprint(pid)
        key = (fp["fds"], fp["procs"])
        if key != last:
            last, since = key, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
        time.sleep(0.1)


def ready_time(ports, t0, p, timeout=STARTUP_TIMEOUT):
    """Seconds from t0 until every port of `ports` on 127.0.0.1 has completed a connect, and
    how many did. Each pass tries the ports still pending at once with non-blocking connects
    and waits up to 50 ms for their outcome; a port that accepted once counts as up."""
    pending = set(ports)
    last = None
    end = t0 + timeout
    while pending and time.monotonic() < end:
        if p.poll() is not None:
            raise RuntimeError(f"{p.args} ended with {p.returncode} while starting")
        socks = {}
        poller = select.poll()
        for port in list(pending):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            if s.connect_ex(("127.0.0.1", port)) == 0:
                pending.discard(port)
                s.close()
                last = time.monotonic()
                continue
            socks[s.fileno()] = (s, port)
            poller.register(s.fileno(), select.POLLOUT)
        wait_end = time.monotonic() + 0.05
        while socks and time.monotonic() < wait_end:
            for fd, _ in poller.poll(max(1, int((wait_end - time.monotonic()) * 1000))):
                s, port = socks.pop(fd)
                poller.unregister(fd)
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    pending.discard(port)
                    last = time.monotonic()
                s.close()
        for s, _ in socks.values():
            s.close()
        if pending:
            time.sleep(0.005)
    up = len(ports) - len(pending)
    return ((last - t0) if last is not None else None), up


def summary(r):
    """A round's figures of (h) in one line of progress."""
    parts = []
    for tag, n in zip(("lo", "hi"), r["idle_counts"][1:]):
        if r.get(f"idle_{tag}_ratio") is not None:
            parts.append(f"{n} idle ×{r[f'idle_{tag}_ratio']:.3f}")
        else:
            parts.append(f"{n} idle {r[f'idle_{tag}_rps']:.0f} rps")
    for tag, n in zip(("lo", "hi"), r["rule_counts"][1:]):
        if r.get(f"rules_{tag}_ratio") is not None:
            parts.append(f"{n} rules ×{r[f'rules_{tag}_ratio']:.3f}")
    if r.get("startup_ms") is not None:
        parts.append(f"start-up {r['startup_ms']:.0f} ms")
    return ", ".join(parts)
