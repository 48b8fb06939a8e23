#!/usr/bin/python3
"""Side-by-side benchmark of portForward against peer forwarders, all on 127.0.0.1 (but for
the long path of scenario g, between two network namespaces of the run's own).

Run through run.sh, which installs the tools and builds portForward first.
Every contestant gets the same core budget K; targets and load generators run on the
other cores. Contestants are interleaved in rounds; medians are reported with min-max.
"""

import argparse
import datetime
import os
import resource
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ beside the scripts
# The parts, each in a module of its own: procs (process groups, ports, footprints), peers
# (the contestants), scenarios (loads, measurements, rounds), stats, report and chart.
import peers  # noqa: E402
import report  # noqa: E402
import scenarios  # noqa: E402


class Stop(Exception):
    pass


def on_signal(signum, _frame):
    raise Stop(f"signal {signum}")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="1 round, shorter runs")
    ap.add_argument("--rounds", type=int)
    ap.add_argument("--contestants", default=",".join(peers.ALL_CONTESTANTS))
    ap.add_argument("--scenarios", default=",".join(scenarios.SCENARIOS))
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
        return report.from_json(args.from_json, args.out)

    args.rounds = args.rounds or (1 if args.quick else 3)
    args.seconds = 2 if args.quick else 5
    # (d): requests per redis-benchmark test (PING, SET, GET)
    args.redis_requests = 20000 if args.quick else 80000
    args.redis_tests = [t for t, _ in scenarios.REDIS_TESTS]
    # (s): pipelined PING requests of the saturated loop's run
    args.saturated_requests = 1000000 if args.quick else 3000000
    args.pause = 0.5
    args.far_seconds = 4 if args.quick else 6
    args.contestants = [c for c in args.contestants.split(",") if c]
    for extra in args.extra:
        args.contestants.append(extra.split("=", 1)[0])
    args.scenarios = [s for s in args.scenarios.split(",") if s]
    for s in args.scenarios:
        if s not in scenarios.SCENARIOS:
            ap.error(f"unknown scenario {s}")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # Each relay costs a forwarder two descriptors; keep some for everything else.
    args.relays = min(2000 if args.quick else 9800, (hard - 400) // 2)
    # (h): the idle relays beside the load, the rules, and the PING requests of each run
    args.h_idle = [min(1000, (hard - 400) // 2), min(9000, (hard - 400) // 2)]
    args.h_rules = [1, 100, min(1000, (hard - 400) // 8)]
    args.h_requests = 30000 if args.quick else 50000
    args.h_cycles = 1 if args.quick else 2

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    bench = scenarios.Bench(args)
    try:
        print(f"K = {bench.k}; forwarder cores {report.cores_text(bench.fwd_cores)}, targets "
              f"{report.cores_text(bench.target_cores)}, clients "
              f"{report.cores_text(bench.client_cores)}; "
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
            "pf_commit": args.pf_label or report.git_commit(REPO),
            "versions": report.tool_versions(),
            "command": args.command,
            "load": f"{load_before:.1f} at the start, {os.getloadavg()[0]:.1f} at the end",
        }
        stem = f"{now.strftime('%Y-%m-%d')}-{len(bench.cpus)}cores-{kernel}"
        if args.quick:
            stem += "-quick"
        if args.tag:
            stem += "-" + args.tag
        os.makedirs(args.out, exist_ok=True)
        report.save(os.path.join(args.out, stem + ".json"), meta, bench, elapsed, results,
                    failures)
        # A full run (every standard contestant and scenario; extra builds beside them are
        # welcome) becomes the latest.
        full = (not args.quick and not args.tag
                and all(c in args.contestants for c in peers.ALL_CONTESTANTS)
                and args.scenarios == scenarios.SCENARIOS)
        report.render(bench, results, failures, elapsed, meta, args.out, stem, full, bench.tmp)
        return 1 if failures else 0
    except Stop as e:
        print(f"stopped: {e}", file=sys.stderr)
        return 130
    finally:
        bench.cleanup()


if __name__ == "__main__":
    sys.exit(main())
