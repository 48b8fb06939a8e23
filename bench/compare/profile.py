#!/usr/bin/python3
"""Where a portForward build spends its time and memory, under the benchmark's loads.

  profile.py perf SCENARIO BINARY [--k K]   perf samples (cpu-clock, frame-pointer call
                                            graphs) of the forwarder during scenario a, b,
                                            c or d; prints the top functions
  profile.py syscalls CONTESTANT [BINARY]   system calls per connection of scenario c (at
                                            --k cores, default 1), counted by strace, for
                                            portForward (BINARY) or a peer
  profile.py heap BINARY [--relays N]       heaptrack of the forwarder while N idle relays
                                            are held; prints the peak consumers

Build BINARY with -g -fno-omit-frame-pointer for readable call graphs. Everything runs on
127.0.0.1, with the core split of bench.py. Needs linux-perf, strace and heaptrack.
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ beside the scripts
from procs import group_members, wait_listening  # noqa: E402
from scenarios import Bench, Cost  # noqa: E402


def options(extra):
    return argparse.Namespace(portforward=extra.binary, extra=[], keep_tmp=extra.keep_tmp,
                              seconds=extra.seconds, redis_requests=extra.redis_requests,
                              relays=extra.relays, wrk_threads=extra.wrk_threads)


def perf(args):
    b = Bench(options(args))
    out = os.path.abspath(args.out or f"perf-{args.scenario}.data")
    try:
        target, tp, _ = b.start_target(args.scenario)
        k = args.k or b.k
        fwd, lp = b.start_forwarder("portForward", tp, k)
        rec = b.procs.start(["perf", "record", "-e", "cpu-clock", "-F", "1999", "-g",
                             "--call-graph", "fp", "-p", str(fwd.pid), "-o", out],
                            log=out + ".log")
        time.sleep(0.5)
        if args.scenario in ("a", "b"):
            r = b.iperf(lp, 1 if args.scenario == "a" else 8)
        elif args.scenario == "c":
            r = b.wrk(lp)
        else:
            r = b.redis(lp)
        print(f"load: {r}", flush=True)
        os.kill(rec.pid, 2)  # perf writes its file on SIGINT
        rec.wait(30)
        b.procs.stop(rec)
        b.procs.stop(fwd)
        b.procs.stop(target)
        for sort, children in (("symbol", False), ("symbol", True)):
            argv = ["perf", "report", "-i", out, "--stdio", "--sort", sort, "-g", "none",
                    "--percent-limit", "1.5"]
            argv.append("--children" if children else "--no-children")
            rep = subprocess.run(argv, capture_output=True, timeout=300).stdout.decode(
                errors="replace")
            print(f"==== {'inclusive' if children else 'self'} time by function ====")
            print("\n".join(ln for ln in rep.splitlines() if ln and not ln.startswith("#")))
    finally:
        b.cleanup()


def syscalls(args):
    b = Bench(options(args))
    try:
        target, tp, _ = b.start_target("c")
        fwd, lp = b.start_forwarder(args.contestant, tp, args.k or 1)
        # First the processor time per connection, untraced.
        with Cost(fwd) as cost:
            r = b.wrk(lp)
        n = r["requests"]
        print(f"{args.contestant}: {n} connections untraced, {cost.cpu / n * 1e6:.1f} µs and "
              f"{cost.vcs / n:.3f} voluntary context switches per connection")
        t = b.traced(fwd, lp)
        b.procs.stop(fwd)
        b.procs.stop(target)
        print(f"{args.contestant}: {t['requests']} connections traced")
        for name, per in t["syscalls"].items():
            if per >= 0.05:
                print(f"  {name:16} {per:6.2f} per connection")
        print(f"  {'all':16} {t['syscalls_conn']:6.2f} per connection")
    finally:
        b.cleanup()


def heap(args):
    b = Bench(options(args))
    out = os.path.abspath(args.out or "heap")
    try:
        target, tp, count = b.start_target("e")
        lp = b.ports.take()
        d = b.workdir("heap")
        with open(os.path.join(d, "portForward.conf"), "w") as f:
            f.write(f"127.0.0.1:{lp} 127.0.0.1:{tp}\n")
        fwd = b.procs.start(["heaptrack", "-o", out, args.binary], cwd=d, cores=b.fwd_cores,
                            log=os.path.join(d, "out.log"))
        wait_listening(lp, fwd, timeout=60)
        # heaptrack runs the program as its child, in the same process group.
        r = b.scale("portForward", fwd, lp, count)
        # The group holds heaptrack's own processes too: only the relay count means much here.
        print(f"held: {r['relays']} relays", flush=True)
        time.sleep(2)
        # End the program alone, so heaptrack's interpreter can finish its file.
        for pid in group_members(fwd.pid):
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
            except OSError:
                continue
            if os.path.samefile(exe, args.binary):
                os.kill(pid, 15)
        try:
            fwd.wait(120)
        except subprocess.TimeoutExpired:
            pass
        b.procs.stop(fwd, grace=20)
        b.procs.stop(target)
        files = [f for f in os.listdir(os.path.dirname(out))
                 if f.startswith(os.path.basename(out)) and (".zst" in f or ".gz" in f)]
        data = sorted((os.path.join(os.path.dirname(out), f) for f in files),
                      key=os.path.getmtime)[-1]
        rep = subprocess.run(["heaptrack_print", "-f", data, "--print-peaks", "1",
                              "--print-allocators", "0", "--print-leaks", "0",
                              "--print-temporary", "0", "--peak-limit", "25",
                              "--sub-peak-limit", "4"],
                             capture_output=True, timeout=300).stdout.decode(errors="replace")
        print(rep)
    finally:
        b.cleanup()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", choices=["perf", "syscalls", "heap"])
    ap.add_argument("rest", nargs="+")
    ap.add_argument("--k", type=int)
    ap.add_argument("--relays", type=int, default=2000)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--redis-requests", type=int, default=200000)
    ap.add_argument("--wrk-threads", type=int, default=2)
    ap.add_argument("--out")
    ap.add_argument("--keep-tmp", action="store_true")
    args = ap.parse_args()
    # The tools, the peers and the load generators, as the comparison installs them.
    subprocess.run(["bash", os.path.join(REPO, "scripts", "install-deps.sh"), "--only",
                    "haproxy", "nginx", "libnginx-mod-stream", "socat", "rinetd", "iperf3", "wrk",
                    "redis-server", "redis-tools", "linux-perf", "strace", "heaptrack"],
                   check=True, stdout=subprocess.DEVNULL)
    if args.what == "perf":
        args.scenario, args.binary = args.rest
        if args.scenario not in ("a", "b", "c", "d"):
            ap.error("scenario is one of a, b, c, d")
        perf(args)
    elif args.what == "syscalls":
        args.contestant = args.rest[0]
        args.binary = os.path.abspath(args.rest[1]) if len(args.rest) > 1 else None
        syscalls(args)
    else:
        (args.binary,) = args.rest
        heap(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
