"""The report of a run: the Markdown tables (each figure's median, min-max and ratios,
portForward's goals, idle and stalled relays, errors), the chart beside them, and the JSON
file of the figures, from which both can be rendered again.
"""

import argparse
import json
import os
import shutil
import subprocess
import tempfile

from chart import write_chart
from grow import alternation
from scenarios import FAR_ONEWAY_MS
from peers import PEERS
from stats import best_peer, median, ratio, stats

# The peers the processor-time goals compare with (socat forks a process per connection).
LEANEST = ("rinetd", "nginx", "haproxy")


# (scenario, key, label, unit, higher_is_better, digits)
METRICS = [
    ("a", "gbit", "(a) bulk, 1 stream", "Gbit/s", True, 2),
    ("b", "gbit", "(b) bulk, 8 streams", "Gbit/s", True, 2),
    ("c", "rps", "(c) connection rate, K cores", "req/s", True, 0),
    ("c", "cpu_us", "(c) forwarder CPU per connection, K cores", "µs", False, 1),
    ("c1", "rps", "(c) connection rate, K = 1", "req/s", True, 0),
    ("c1", "cpu_us", "(c) forwarder CPU per connection, K = 1", "µs", False, 1),
    ("c", "vcs_conn", "(c) forwarder's voluntary context switches per connection, K cores", "",
     False, 3),
    ("c1", "vcs_conn", "(c) forwarder's voluntary context switches per connection, K = 1", "",
     False, 3),
    ("d", "rps", "(d) kept connection, PING", "req/s", True, 0),
    ("d", "p50_ms", "(d) kept connection, PING p50", "ms", False, 3),
    ("d", "p99_ms", "(d) kept connection, PING p99", "ms", False, 3),
    ("d", "cpu_us", "(d) forwarder CPU per request, PING", "µs", False, 1),
    ("d", "set_rps", "(d) kept connection, SET", "req/s", True, 0),
    ("d", "set_p99_ms", "(d) kept connection, SET p99", "ms", False, 3),
    ("d", "set_cpu_us", "(d) forwarder CPU per request, SET", "µs", False, 1),
    ("d", "get_rps", "(d) kept connection, GET", "req/s", True, 0),
    ("d", "get_p99_ms", "(d) kept connection, GET p99", "ms", False, 3),
    ("d", "get_cpu_us", "(d) forwarder CPU per request, GET", "µs", False, 1),
    ("d", "all_cpu_us", "(d) forwarder CPU per request, all three tests", "µs", False, 1),
    ("d", "all_vcs_req", "(d) forwarder's voluntary context switches per request", "", False,
     3),
    ("s", "rps", "(s) saturated loop, K = 1, pipelined PING", "req/s", True, 0),
    ("s", "cpu_us", "(s) forwarder CPU per request, saturated loop", "µs", False, 2),
    ("s", "vcs_req", "(s) forwarder's voluntary context switches per request", "", False, 4),
    ("s", "busy", "(s) forwarder's share of its core", "", True, 2),
    ("t", "syscalls_conn", "(t) forwarder's system calls per connection, (c) at K = 1", "",
     False, 2),
    ("e", "bytes_per_relay", "(e) memory per idle relay", "B", False, 0),
    ("e", "fds_per_relay", "(e) descriptors per idle relay", "fd", False, 2),
    ("f", "kmem_mib", "(f) kernel memory per stalled relay", "MiB", False, 2),
    ("f", "sockets_mib", "(f) the same, summed over the relay's sockets", "MiB", False, 2),
    ("g", "gbit", "(g) 1 stream over a 50 ms path, client sends", "Gbit/s", True, 3),
    ("g", "gbit_r", "(g) 1 stream over a 50 ms path, target sends", "Gbit/s", True, 3),
    ("h", "idle_lo_ratio", "(h) CPU per request, {idle_lo} idle relays beside, over 0", "×",
     False, 3),
    ("h", "idle_hi_ratio", "(h) CPU per request, {idle_hi} idle relays beside, over 0", "×",
     False, 3),
    ("h", "rules_lo_ratio", "(h) CPU per request, {rules_lo} rules, over 1", "×", False, 3),
    ("h", "rules_hi_ratio", "(h) CPU per request, {rules_hi} rules, over 1", "×", False, 3),
    ("h", "rules_hi_fds", "(h) descriptors held idle, {rules_hi} rules", "fd", False, 0),
    ("h", "startup_ms", "(h) start-up, {rules_hi} rules", "ms", False, 0),
]


# Rows shown without a ratio to the best peer
COUNTS_ONLY = ("vcs_conn", "vcs_req", "all_vcs_req")

# (scenario, key, what, bound, relative to)
GOALS = [
    ("a", "gbit", ">=", 0.6, "direct"),
    ("b", "gbit", ">=", 0.95, "direct"),
    ("c", "rps", ">=", 0.95, "direct"),
    ("c1", "rps", ">=", 1.2, "peer"),
    ("c", "cpu_us", "<=", 1.0, "leanest"),
    ("c1", "cpu_us", "<=", 1.0, "leanest"),
    ("d", "all_cpu_us", "<=", 1.0, "leanest"),
    ("d", "all_vcs_req", "<=", 0.3, None),
    ("s", "cpu_us", "<=", 0.9, "rinetd"),
    ("d", "rps", ">=", 0.9, "direct"),
    ("d", "p99_ms", "<=", 1.2, "direct"),
    ("d", "set_rps", ">=", 0.9, "direct"),
    ("d", "set_p99_ms", "<=", 1.2, "direct"),
    ("d", "get_rps", ">=", 0.9, "direct"),
    ("d", "get_p99_ms", "<=", 1.2, "direct"),
    ("e", "bytes_per_relay", "<=", 2048, None),
    ("e", "fds_per_relay", "<=", 2, None),
    ("f", "kmem_mib", "<=", 1.5, "direct"),
    ("g", "gbit", ">=", 0.9, "direct"),
    ("g", "gbit_r", ">=", 0.9, "direct"),
    ("h", "idle_hi_ratio", "<=", 1.1, None),
    ("h", "rules_hi_ratio", "<=", 1.1, None),
]


def grow_counts(args):
    """The conditions of (h), as the labels name them."""
    idle = getattr(args, "h_idle", None) or [1000, 9000]
    rules = getattr(args, "h_rules", None) or [1, 100, 1000]
    return {"idle_lo": idle[0], "idle_hi": idle[-1], "rules_base": rules[0],
            "rules_lo": rules[1], "rules_hi": rules[-1]}


def metric(scenario, key, args):
    """The METRICS row of a figure, its label filled in with the run's conditions."""
    m = next(m for m in METRICS if m[0] == scenario and m[1] == key)
    return (m[0], m[1], m[2].format(**grow_counts(args))) + m[3:]


def fmt(v, digits):
    if v is None:
        return "—"
    return f"{v:,.{digits}f}"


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
                 f"(c) wrk -t{getattr(bench.args, 'wrk_threads', 2)} -c64 "
                 f"-d{bench.args.seconds}s \"Connection: close\" to nginx serving "
                 f"100 bytes; (d) {redis_conditions(bench.args)}; "
                 f"(e) {bench.args.relays} idle connections held, memory above the idle "
                 f"baseline (RSS; PSS summed over processes for socat, which forks)")
    if "f" in bench.args.scenarios or "g" in bench.args.scenarios:
        lines.append(stalled_far_conditions(bench))
    if "h" in bench.args.scenarios:
        lines.append(grow_conditions(bench.args))
    lines.append("- ×direct: the figure over direct's; ×best peer: over the best of haproxy, "
                 "nginx, socat, rinetd for that row (for ms, µs, B and fd lower is better)")
    lines.append("- CPU per connection or request: the forwarder's processor time (user and "
                 "system, all its processes) over the load's run, divided by the requests "
                 "served")
    lines.append("")
    lines.append("| scenario | contestant | median | min–max | ×direct | ×best peer |")
    lines.append("| --- | --- | ---: | ---: | ---: | ---: |")
    chart = []
    for scenario, key, _, _, _, _ in METRICS:
        scenario, key, label, unit, higher, digits = metric(scenario, key, bench.args)
        if scenario not in results:
            continue
        direct = stats(results, scenario, "direct", key)
        best = best_peer(results, scenario, key, higher)
        for name in contestants:
            s = stats(results, scenario, name, key)
            if s is None:
                continue
            rd = ratio(s[0], direct[0] if direct else None)
            # Context switches near none make ratios meaningless: the counts speak alone.
            rp = None if key in COUNTS_ONLY else ratio(s[0], best[1] if best else None)
            span = f"{fmt(s[1], digits)}–{fmt(s[2], digits)}"
            shown = name + (" (best peer)" if best and best[0] == name else "")
            lines.append(f"| {label}{f' ({unit})' if unit else ''} | {shown} | {fmt(s[0], digits)} | {span} | "
                         f"{fmt(rd, 2)} | {fmt(rp, 2)} |")
            chart.append((label, name, rd, rp, higher))
    lines.append("")
    lines += per_instance(bench, results)
    lines += rate_cost_table(results, contestants)
    pf = "portForward"
    if pf in contestants:
        lines.append("## Goals for portForward")
        lines.append("")
        lines.append("| scenario | goal | measured | met |")
        lines.append("| --- | --- | ---: | :---: |")
        for scenario, key, op, bound, rel in GOALS:
            s = stats(results, scenario, pf, key)
            _, _, label, _, higher, digits = metric(scenario, key, bench.args)
            if s is None:
                continue
            if rel == "direct":
                d = stats(results, scenario, "direct", key)
                value = ratio(s[0], d[0] if d else None)
                goal = f"{op} {bound} × direct"
                shown = f"{fmt(value, 2)} ×"
            elif rel in ("peer", "leanest"):
                b = best_peer(results, scenario, key, higher, LEANEST if rel == "leanest"
                              else None)
                value = ratio(s[0], b[1] if b else None)
                goal = f"{op} {bound} × {'best' if rel == 'peer' else 'leanest'} peer"
                shown = f"{fmt(value, 2)} × ({b[0] if b else '—'})"
            elif rel in PEERS:
                b = stats(results, scenario, rel, key)
                value = ratio(s[0], b[0] if b else None)
                goal = f"{op} {bound} × {rel}"
                shown = f"{fmt(value, 2)} ×"
            else:
                value = s[0]
                goal = f"{op} {bound:g}"
                shown = fmt(value, digits)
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
    lines += grow_tables(bench.args, results, contestants)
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


# The rates that have a processor time beside them: (scenario, rate key, CPU key, heading)
RATE_COSTS = [
    ("c", "rps", "cpu_us", "(c) K cores"),
    ("c1", "rps", "cpu_us", "(c) K = 1"),
    ("d", "rps", "cpu_us", "(d) PING"),
    ("d", "set_rps", "set_cpu_us", "(d) SET"),
    ("d", "get_rps", "get_cpu_us", "(d) GET"),
    ("s", "rps", "cpu_us", "(s) saturated, K = 1"),
]


def rate_cost_table(results, contestants):
    """Each rate beside the forwarder's processor time per connection or request that came
    with it (medians over the rounds)."""
    cols = [c for c in RATE_COSTS if any(stats(results, c[0], n, c[1]) for n in contestants)]
    if not cols:
        return []
    traced = any(stats(results, "t", n, "syscalls_conn") for n in contestants)
    lines = ["## Rates and their processor time", "",
             "| contestant | " + " | ".join(c[3] for c in cols)
             + (" | (t) system calls per connection" if traced else "") + " |",
             "| --- |" + " ---: |" * (len(cols) + traced)]
    for name in contestants:
        cells = []
        for scenario, rate, cpu, _ in cols:
            r = stats(results, scenario, name, rate)
            c = stats(results, scenario, name, cpu)
            unit = "conn" if scenario in ("c", "c1") else "req"
            v = stats(results, scenario, name, cpu.replace("cpu_us", "vcs_" + unit))
            cells.append("—" if r is None else
                         f"{fmt(r[0], 0)}/s" + (f" · {fmt(c[0], 1)} µs" if c else "")
                         + (f" · {fmt(v[0], 2)} cs" if v else ""))
        if traced:
            t = stats(results, "t", name, "syscalls_conn")
            cells.append(fmt(t[0], 1) if t else "—")
        if any(c != "—" for c in cells):
            lines.append(f"| {name} | " + " | ".join(cells) + " |")
    lines += ["", "Connections or requests a second · the forwarder's processor time for each "
              "(user and system, over the load's run) · its voluntary context switches for each "
              "(times it waited for work, every thread counted); system calls per connection "
              "counted by strace -c over one run of (c) at K = 1.", ""]
    lines += syscall_table(results, contestants)
    return lines


def syscall_table(results, contestants):
    """The system calls of one connection of (c) at K = 1, call by call, for each contestant
    traced in (t)."""
    rows = {n: results.get("t", {}).get(n, []) for n in contestants}
    rows = {n: r[0]["syscalls"] for n, r in rows.items() if r and r[0].get("syscalls")}
    if not rows:
        return []
    names = sorted({k for calls in rows.values() for k, v in calls.items() if v >= 0.05},
                   key=lambda k: -max(calls.get(k, 0) for calls in rows.values()))
    lines = ["## System calls per connection, (c) at K = 1", "",
             "| call | " + " | ".join(rows) + " |", "| --- |" + " ---: |" * len(rows)]
    for k in names:
        lines.append(f"| {k} | " + " | ".join(fmt(calls.get(k), 2) for calls in rows.values())
                     + " |")
    lines.append("| all | " + " | ".join(fmt(sum(calls.values()), 2) for calls in rows.values())
                 + " |")
    lines.append("")
    return lines


def per_instance(bench, results, name="portForward"):
    """What one instance on K cores carried in this run, in one paragraph."""
    parts = []

    def med(scenario, key):
        s = stats(results, scenario, name, key)
        return s[0] if s else None

    at_direct = []

    def vs_direct(scenario, key):
        d = stats(results, scenario, "direct", key)
        v = ratio(med(scenario, key), d[0] if d else None)
        if v is None:
            return ""
        if v >= 0.95:
            at_direct.append(f"({scenario})")
        return f", {fmt(v, 2)} × direct"

    rps, cpu = med("c", "rps"), med("c", "cpu_us")
    if rps is not None:
        parts.append(f"{fmt(rps, 0)} new connections a second, each a request and its answer "
                     f"((c)" + (f", {fmt(cpu, 0)} µs of processor time each" if cpu else "")
                     + vs_direct("c", "rps") + ")")
    ping, pcpu = med("d", "rps"), med("d", "cpu_us")
    if ping is not None:
        parts.append(f"{fmt(ping, 0)} requests a second over 50 kept connections ((d) PING"
                     + (f", {fmt(pcpu, 1)} µs each" if pcpu else "") + vs_direct("d", "rps")
                     + ")")
    relays, per = med("e", "relays"), med("e", "bytes_per_relay")
    if relays is not None:
        parts.append(f"{fmt(relays, 0)} relays open at once ((e), idle, "
                     f"{fmt(per, 0)} B of memory each)")
    gbit = med("b", "gbit")
    if gbit is not None:
        parts.append(f"{fmt(gbit, 1)} Gbit/s over 8 streams ((b)" + vs_direct("b", "gbit") + ")")
    if not parts:
        return []
    text = (f"In this run one {name} process on K = {bench.k} cores carried "
            + "; ".join(parts[:-1]) + ("; and " if len(parts) > 1 else "") + parts[-1] + ".")
    if at_direct:
        text += (f" Where a figure is about direct's or more ({', '.join(at_direct)}), the load "
                 f"generator and the target, not the forwarder, set it.")
    if relays is not None:
        text += (" The relay count is what (e) opened, bounded by the descriptor limit (two "
                 "descriptors a relay), not a ceiling the forwarder reached.")
    return ["## Per instance", "", text, ""]


def redis_conditions(a):
    """How (d) ran: runs of PING, SET and GET of their own (earlier runs: PING alone)."""
    tests = getattr(a, "redis_tests", None)
    if not tests:
        return f"redis-benchmark -c 50 -n {a.redis_requests} PING"
    names = ", ".join(t.split("_")[0].upper() for t in tests)
    return (f"redis-benchmark -c 50 -n {a.redis_requests}, a run each of {names} "
            f"(-t {','.join(tests)}) against the same forwarder")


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
            cells = [fmt(median(rows, k), 2) for k in ("sent_mib", "kmem_mib", "target_mib",
                                                     "forwarder_mib", "client_mib")]
            rss = median(rows, "rss_kb")
            lines.append(f"| {name} | {rows[-1]['relays']} | " + " | ".join(cells) +
                         f" | {fmt(rss, 0)} |")
        lines.append("")
    if results.get("g"):
        rtt = median([r for rows in results["g"].values() for r in rows], "rtt_ms")
        if rtt is not None:
            lines.append(f"(g) round trip of the delayed path, measured by ping before the runs: "
                         f"{fmt(rtt, 1)} ms")
            lines.append("")
    return lines


def grow_conditions(a):
    c = grow_counts(a)
    cycles = getattr(a, "h_cycles", 1)
    idle = ", ".join(map(str, alternation(0, [c["idle_lo"], c["idle_hi"]], cycles)))
    rules = ", ".join(map(str, alternation(c["rules_base"], [c["rules_lo"], c["rules_hi"]],
                                           cycles)))
    return (f"- (h) the PING load of (d) (-n {getattr(a, 'h_requests', '?')} a run), its "
            f"forwarder's processor time per request: with idle relays held open beside it (on "
            f"a second rule) in the order {idle}, one forwarder process throughout; with rules "
            f"(the load on one, the others listening idle) in the order {rules}, a process for "
            f"each count, side by side; each run over the baseline runs on either side of it. "
            f"Start-up: from starting the {c['rules_hi']}-rule process to a completed connect "
            f"on each of its ports. socat and rinetd are not run in (h) (socat would fork a "
            f"process for each idle relay)")


def grow_tables(args, results, contestants):
    """(h) by condition: processor time per request, its ratio to the baseline, rate, and
    descriptors; start-up time. Medians over the rounds."""
    rows = results.get("h") or {}
    if not any(rows.values()):
        return []
    c = grow_counts(args)
    lines = ["## Cost as it grows (h)", ""]
    lines.append("| contestant | idle relays beside the load | held | CPU per request (µs) | "
                 "× 0 idle | req/s | req/s × 0 idle | req/s × direct | descriptors |")
    lines.append("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    direct = rows.get("direct", [])
    for name in contestants:
        runs = rows.get(name, [])
        if not runs:
            continue
        for tag, n in (("base", 0), ("lo", c["idle_lo"]), ("hi", c["idle_hi"])):
            held = median(runs, f"idle_{tag}_held")
            rps = median(runs, f"idle_{tag}_rps")
            rd = ratio(rps, median(direct, f"idle_{tag}_rps")) if direct else None
            lines.append(
                f"| {name} | {n:,} | {fmt(held, 0)} | {fmt(median(runs, f'idle_{tag}_cpu_us'), 1)}"
                f" | {ratio_cell(runs, f'idle_{tag}_ratio')} | {fmt(rps, 0)} | "
                f"{fmt(median(runs, f'idle_{tag}_rps_ratio'), 2)} | {fmt(rd, 2)} | "
                f"{fmt(median(runs, f'idle_{tag}_fds'), 0)} |")
    lines.append("")
    ruled = [n for n in contestants if any(r.get("rules_base_cpu_us") for r in rows.get(n, []))]
    if ruled:
        lines.append("| contestant | rules | CPU per request (µs) | × 1 rule | req/s | "
                     "req/s × 1 rule | descriptors idle | RSS idle (kB) | processes |")
        lines.append("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        for name in ruled:
            runs = rows[name]
            for tag in ("base", "lo", "hi"):
                n = c[f"rules_{tag}"]
                lines.append(
                    f"| {name} | {n:,} | {fmt(median(runs, f'rules_{tag}_cpu_us'), 1)} | "
                    f"{ratio_cell(runs, f'rules_{tag}_ratio')} | "
                    f"{fmt(median(runs, f'rules_{tag}_rps'), 0)} | "
                    f"{fmt(median(runs, f'rules_{tag}_rps_ratio'), 2)} | "
                    f"{fmt(median(runs, f'rules_{tag}_fds'), 0)} | "
                    f"{fmt(median(runs, f'rules_{tag}_rss_kb'), 0)} | "
                    f"{fmt(median(runs, 'rules' + str(n) + '_procs'), 0)} |")
        lines.append("")
        lines.append(f"| contestant | start-up, {c['rules_hi']:,} rules (ms) | min–max | "
                     f"rounds |")
        lines.append("| --- | ---: | ---: | ---: |")
        for name in ruled:
            vals = [r["startup_ms"] for r in rows[name] if r.get("startup_ms") is not None]
            if vals:
                lines.append(f"| {name} | {fmt(median(rows[name], 'startup_ms'), 0)} | "
                             f"{fmt(min(vals), 0)}–{fmt(max(vals), 0)} | {len(vals)} |")
        lines.append("")
    lines.append("× 0 idle, × 1 rule: each run's figure over the median of the baseline runs on "
                 "either side of it; the median over a round's runs, then over the rounds "
                 "(min–max over the rounds in brackets). The other figures are medians over "
                 "the rounds. held: relays the idle target holds open; descriptors: "
                 "/proc/PID/fd counted over every process of the contestant, while the relays "
                 "are held, or before any load for the rules. Start-up: every port polled with "
                 "non-blocking connects in passes of a few ms to tens of ms each.")
    lines.append("")
    return lines


def ratio_cell(runs, key):
    """Median (min–max) of a ratio over the rounds; "—" for a baseline."""
    vals = [r[key] for r in runs if r.get(key) is not None]
    if not vals:
        return "—"
    if len(vals) == 1:
        return fmt(vals[0], 3)
    return f"{fmt(median(runs, key), 3)} ({fmt(min(vals), 3)}–{fmt(max(vals), 3)})"


def cores_text(cores):
    """A list of cores as "0-3" when it runs without gaps, else "0,2,5"."""
    if not cores:
        return "—"
    if cores == list(range(cores[0], cores[-1] + 1)) and len(cores) > 1:
        return f"{cores[0]}-{cores[-1]}"
    return ",".join(map(str, cores))


def tool_versions():
    """The peers' and the load generators' versions, as the report names them."""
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


def git_commit(repo):
    """The repository's commit, and whether the program's sources differ from it."""
    try:
        rev = subprocess.run(["git", "-C", repo, "rev-parse", "--short", "HEAD"],
                             capture_output=True, timeout=10).stdout.decode().strip()
        dirty = subprocess.run(["git", "-C", repo, "status", "--porcelain", "--untracked-files=no",
                                "--", "forward", "app", "log"],
                               capture_output=True, timeout=10).stdout.decode().strip()
        return f"{rev}{' (with uncommitted changes)' if dirty else ''}"
    except (OSError, subprocess.TimeoutExpired):
        return "?"


def render(view, results, failures, elapsed, meta, out, stem, full, tmp):
    """Writes the table and chart as out/stem.md and .png (and as latest.md and .png when
    `full`), and prints the table."""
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


def save(path, meta, bench, elapsed, results, failures):
    """The JSON file of a run: what it measured and what its report needs beside."""
    with open(path, "w") as f:
        json.dump({"meta": meta, "view": view_of(bench), "elapsed": elapsed,
                   "results": results, "failures": failures}, f, indent=1)


def view_of(bench):
    """The parts of the run that the report shows, as the JSON file keeps them."""
    keys = ("rounds", "seconds", "redis_requests", "redis_tests", "h_idle", "h_rules",
            "h_requests", "h_cycles", "relays", "contestants", "scenarios",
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
