#!/usr/bin/env python3
"""Three portForward instances behind two nftables balancers with keepalived, in network
namespaces of the test's own.

  balancer_test.py BINARY [--figures FILE]

Builds, on a bridge of its own (in a switch namespace), 3 forwarder hosts, 2 balancers, a
target host and a client host, with static ARP entries and 10.77.0.0/24 addresses that exist
only inside those namespaces. The balancers run the recipe of deploy/balancer as it is (its
paths moved into the test's folder), the rule change runs deploy/pf-rolling-change. Checks:
  - spread: 3000 short connections through the virtual address, counted in each instance's
    log, within 15 % of an even share;
  - an instance killed (-9) under a steady load of new connections: connections fail only
    within three check intervals of the kill, the long transfers through the other instances
    stay intact, the restarted instance is back in the map within three check intervals;
  - a rule change drained through every instance in turn: no connection fails, every long
    transfer is intact, no balancer sends a new connection to an instance out of its map;
  - the master balancer's link goes down: the backup takes the virtual address, new
    connections work again.
Prints the figures (and writes them as JSON to FILE): the spread, the failure window on an
instance's death, the failover time, connections per second through the balancer and straight
to one instance. Exits 77 (skipped) with the reason where the machine gives no network
namespaces or no nftables NAT. Every step has a deadline; namespaces and processes (found by
their namespace, ended by pid) are removed at the end, on failure too.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
RECIPE = os.path.join(REPO, "deploy")
SKIP = 77

TARGET = "10.77.0.20"
CLIENT = "10.77.0.30"
TARGET_PORTS = (7000, 7001)
RULES_BEFORE = f":9000 {TARGET}:7000\n"
RULES_AFTER = f"# the new rules: the same listen port, another target port\n:9000 {TARGET}:7001\n"
NS_PATTERN = re.compile(r"^pfd(\d+)-")


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def sh(*cmd, timeout=30, check=True, input=None):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, input=input)
    if check and r.returncode != 0:
        raise Failure(f"{' '.join(cmd)}: exit {r.returncode}: {r.stderr.strip()}")
    return r


def wait_for(what, deadline, probe, every=0.05):
    """Polls probe() until it returns something true, within deadline seconds."""
    end = time.monotonic() + deadline
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure(f"{what}: not within {deadline} s")
        time.sleep(every)


def recipe_settings():
    """The addresses and intervals the recipe's files give; the test's network follows them."""
    conf = os.path.join(RECIPE, "balancer", "portforward-lb.conf")
    out = sh("bash", "-c", 'source "$1" && echo "$VIP|$BACKENDS|$PORTS|$CHECK_PORT"', "-",
             conf).stdout.strip()
    vip, backends, ports, check_port = out.split("|")
    ka = open(os.path.join(RECIPE, "balancer", "keepalived.conf")).read()
    srcs = dict(re.findall(r"^@(lb\d)\s+unicast_src_ip\s+(\S+)", ka, re.M))
    router_id = int(re.search(r"virtual_router_id\s+(\d+)", ka).group(1))
    interval = float(re.search(r"vrrp_script.*?interval\s+([\d.]+)", ka, re.S).group(1))
    return {"vip": vip, "backends": backends.split(), "port": int(ports.split()[0]),
            "check_port": int(check_port), "balancers": srcs, "router_id": router_id,
            "interval": interval}


class Lab:
    """The namespaces, their links and the processes in them."""

    def __init__(self, root):
        self.root = root
        self.prefix = f"pfd{os.getpid()}-"
        self.hosts = {}  # name -> address
        self.children = []

    def ns(self, host):
        return self.prefix + host

    def on(self, host, *cmd, **kw):
        return sh("ip", "netns", "exec", self.ns(host), *cmd, **kw)

    def dir(self, host):
        return os.path.join(self.root, host)

    def build(self, hosts):
        sw = self.ns("sw")
        sh("ip", "netns", "add", sw)
        sh("ip", "-n", sw, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", sw, "link", "set", "br0", "up")
        macs = {}
        for name, addr in hosts.items():
            ns = self.ns(name)
            sh("ip", "netns", "add", ns)
            self.hosts[name] = addr
            os.makedirs(self.dir(name), exist_ok=True)
            sh("ip", "link", "add", "eth0", "netns", ns, "type", "veth", "peer", "name",
               "p-" + name, "netns", sw)
            sh("ip", "-n", sw, "link", "set", "p-" + name, "master", "br0", "up")
            sh("ip", "-n", ns, "addr", "add", addr + "/24", "dev", "eth0")
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "-n", ns, "link", "set", "eth0", "up")
            link = json.loads(sh("ip", "-n", ns, "-j", "link", "show", "dev", "eth0").stdout)
            macs[addr] = link[0]["address"]
        for name in hosts:
            for addr, mac in macs.items():
                if addr != hosts[name]:
                    sh("ip", "-n", self.ns(name), "neigh", "replace", addr, "lladdr", mac,
                       "dev", "eth0", "nud", "permanent")

    def spawn(self, host, cmd, name, pipe=True):
        """Starts cmd on host; its standard output is a pipe to read, or goes to the file that
        takes its standard error."""
        out = open(os.path.join(self.dir(host), name + ".out"), "w")
        p = subprocess.Popen(["ip", "netns", "exec", self.ns(host), *cmd],
                             stdout=subprocess.PIPE if pipe else out, stderr=out, text=True)
        self.children.append(p)
        return p

    def namespaces(self):
        return [n for n in os.listdir("/run/netns") if n.startswith(self.prefix)]

    def cleanup(self):
        for p in self.children:
            if p.poll() is None:
                p.kill()
        sweep(self.namespaces())
        for p in self.children:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass


def sweep(names):
    """Ends every process in the named namespaces, by pid, then removes the namespaces."""
    inodes = set()
    for n in names:
        try:
            inodes.add(os.stat("/run/netns/" + n).st_ino)
        except OSError:
            pass
    for _ in range(50):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.stat(f"/proc/{pid}/ns/net").st_ino in inodes and int(pid) != os.getpid():
                    found.append(int(pid))
            except OSError:
                pass
        if not found:
            break
        for pid in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
    # the switch last: its links go with the hosts
    for n in sorted(names, key=lambda n: n.endswith("-sw")):
        sh("ip", "netns", "del", n, check=False)


def sweep_leftovers(base):
    """Namespaces and folders of earlier runs whose test process is gone (killed by a time-out)."""
    if os.path.isdir("/run/netns"):
        dead = {}
        for n in os.listdir("/run/netns"):
            m = NS_PATTERN.match(n)
            if m and not os.path.exists(f"/proc/{m.group(1)}"):
                dead.setdefault(m.group(1), []).append(n)
        for names in dead.values():
            sweep(names)
    for d in os.listdir(base):
        m = NS_PATTERN.match(d)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            shutil.rmtree(os.path.join(base, d), ignore_errors=True)


def preflight():
    if os.geteuid() != 0:
        raise Skip("needs root for network namespaces, nftables and keepalived")
    r = subprocess.run(["bash", os.path.join(REPO, "scripts", "install-deps.sh"), "--only",
                        "keepalived", "nftables", "iproute2", "util-linux", "python3"])
    if r.returncode != 0:
        raise Failure("scripts/install-deps.sh could not install keepalived and nftables")
    probe = f"pfd{os.getpid()}-probe"
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode != 0:
        raise Skip("this machine gives no network namespaces (ip netns add: "
                   + r.stderr.strip() + ")")
    try:
        r = subprocess.run(
            ["ip", "netns", "exec", probe, "nft", "-f", "-"], capture_output=True, text=True,
            input="table ip p {\nchain c {\ntype nat hook prerouting priority dstnat;\n"
            "dnat to numgen random mod 1 map { 0 : 10.77.0.1 }\n}\n}\n")
        # the kernel's refusal skips; anything else is the test's own fault
        if r.returncode != 0 and re.search(r"Could not process|not supported", r.stderr):
            raise Skip("no nftables NAT in a network namespace here (nft: "
                       + r.stderr.strip() + ")")
        if r.returncode != 0:
            raise Failure("nft: " + r.stderr.strip())
    finally:
        subprocess.run(["ip", "netns", "del", probe])


class Reader:
    """A child's standard output, line by line, read in a thread."""

    def __init__(self, proc):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, args=(proc,), daemon=True)
        self.thread.start()

    def _run(self, proc):
        for line in proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_line(self, prefix, deadline):
        end = time.monotonic() + deadline
        with self.cond:
            while True:
                for line in self.lines:
                    if line is None:
                        raise Failure(f"ended before printing {prefix!r}")
                    if line.startswith(prefix):
                        return line
                if not self.cond.wait(timeout=max(0.0, end - time.monotonic())):
                    if time.monotonic() > end:
                        raise Failure(f"no {prefix!r} line within {deadline} s")


class Load:
    """A load client on the client host: its output lines as they come, its result at the end."""

    def __init__(self, proc):
        self.proc = proc
        self.reader = Reader(proc)

    def wait_line(self, prefix, deadline=20):
        return self.reader.wait_line(prefix, deadline)

    def result(self, deadline=60):
        """Stops the client (SIGTERM) unless it has ended, and returns its JSON result."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=deadline)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Failure(f"a load client did not finish within {deadline} s")
        self.reader.thread.join(timeout=10)
        lines = [line for line in self.reader.lines if line]
        if self.proc.returncode != 0 or not lines:
            raise Failure(f"a load client failed (exit {self.proc.returncode})")
        return json.loads(lines[-1])


class Test:
    def __init__(self, binary, root):
        self.binary = binary
        self.s = recipe_settings()
        self.lab = Lab(root)
        self.figures = {}
        self.failures = []
        self.interval = self.s["interval"]
        lbs = self.s["balancers"]
        self.addr = {"lb1": lbs["lb1"], "lb2": lbs["lb2"], "target": TARGET, "client": CLIENT}
        self.instances = ["f1", "f2", "f3"]
        for name, a in zip(self.instances, self.s["backends"]):
            self.addr[name] = a
        self.host_of = {a: h for h, a in self.addr.items()}
        self.vmac = "00:00:5e:00:01:%02x" % self.s["router_id"]
        # for on_host.sh, in every command the test runs
        os.environ.update(PF_TEST_ROOT=root, PF_TEST_NS_PREFIX=self.lab.prefix)
        self.check_cmd = os.path.join(self.lab.root, "pf-lb-check")

    def check(self, ok, text):
        log(("ok    " if ok else "FAIL  ") + text)
        if not ok:
            self.failures.append(text)

    # --- the hosts

    def setup(self):
        lab = self.lab
        lab.build(self.addr)
        # clients use the virtual address at the VRRP MAC, wherever the master is
        for h in ("client", *self.instances, "target"):
            sh("ip", "-n", lab.ns(h), "neigh", "replace", self.s["vip"], "lladdr", self.vmac,
               "dev", "eth0", "nud", "permanent")
        t = lab.spawn("target", [sys.executable, os.path.join(HERE, "target.py"),
                                 *map(str, TARGET_PORTS)], "target")
        Reader(t).wait_line("listening", 20)
        for h in self.instances:
            self.restart_instance(h, RULES_BEFORE)
        for h in self.instances:
            wait_for(f"{h} listening", 20, lambda h=h: self.listening(h))
        # keepalived runs scripts only from a path that no other user may change
        shutil.copy(os.path.join(RECIPE, "balancer", "pf-lb-check"), self.check_cmd)
        os.chmod(self.check_cmd, 0o755)
        ka = open(os.path.join(RECIPE, "balancer", "keepalived.conf")).read()
        base = open(os.path.join(RECIPE, "balancer", "portforward-lb.conf")).read()
        for lb in ("lb1", "lb2"):
            d = lab.dir(lb)
            conf = os.path.join(d, "portforward-lb.conf")
            with open(conf, "w") as f:
                f.write(base.replace("/var/lib/portforward-lb", os.path.join(d, "state")))
            with open(os.path.join(d, "keepalived.conf"), "w") as f:
                f.write(ka.replace('"/usr/local/sbin/pf-lb-check"',
                                   f'"{self.check_cmd} -c {conf}"'))
            lab.on(lb, "sysctl", "-qw", "net.ipv4.ip_forward=1")
            self.counting_table(lb)
        for lb in ("lb1", "lb2"):
            d = lab.dir(lb)
            lab.spawn(lb, ["keepalived", "-n", "-l", "-D", "-G", "-P", "-i", lb,
                           "-f", os.path.join(d, "keepalived.conf"),
                           "-p", os.path.join(d, "keepalived.pid"),
                           "-r", os.path.join(d, "vrrp.pid")], "keepalived", pipe=False)
        self.master = wait_for("a master holding the virtual address", 30, self.holder)
        for lb in ("lb1", "lb2"):
            wait_for(f"every instance in {lb}'s map", 30,
                     lambda lb=lb: len(self.members(lb)) == 3)
        log(f"master {self.master}, maps full")

    def counting_table(self, lb):
        """New connections the balancer sends to each instance, counted in a table of the
        test's own: a NAT chain sees only the first packet of a connection."""
        rules = "".join(
            f"counter to_{h} {{ }}\n" for h in self.instances) + "chain count {\n" \
            "type nat hook postrouting priority srcnat - 10; policy accept;\n" + "".join(
            f"ct status dnat ip daddr {self.addr[h]} counter name to_{h}\n"
            for h in self.instances) + "}\n"
        self.lab.on(lb, "nft", "-f", "-", input=f"table ip pf_test {{\n{rules}}}\n")

    def counters(self, lb):
        out = json.loads(self.lab.on(lb, "nft", "-j", "list", "counters", "table", "ip",
                                     "pf_test").stdout)
        return {c["counter"]["name"][3:]: c["counter"]["packets"]
                for c in out["nftables"] if "counter" in c}

    def members(self, lb):
        r = self.lab.on(lb, self.check_cmd, "-c",
                        os.path.join(self.lab.dir(lb), "portforward-lb.conf"), "members",
                        check=False)
        return {self.host_of.get(a, a) for a in r.stdout.split()}

    def holder(self):
        for lb in ("lb1", "lb2"):
            r = self.lab.on(lb, "ip", "-4", "-br", "addr", "show", check=False)
            if re.search(rf"\b{re.escape(self.s['vip'])}/", r.stdout):
                return lb
        return None

    def listening(self, host, pid=None):
        r = self.lab.on(host, "ss", "-Hltnp", f"sport = :{self.s['port']}", check=False)
        return r.stdout.strip() and (pid is None or f"pid={pid}," in r.stdout)

    def pid(self, host):
        return int(open(os.path.join(self.lab.dir(host), "pid")).read())

    def restart_instance(self, host, rules):
        sh(os.path.join(HERE, "on_host.sh"), host, self.restart_cmd(), input=rules, timeout=30)

    def restart_cmd(self):
        return f'{os.path.join(HERE, "restart_instance.sh")} "$PF_TEST_HOST_DIR" {self.binary}'

    def new_connections(self, host):
        with open(os.path.join(self.lab.dir(host), "portForward.log"), encoding="utf-8") as f:
            return sum("新连接:" in line for line in f)

    def load(self, *args):
        return Load(self.lab.spawn(
            "client", [sys.executable, os.path.join(HERE, "load.py"), *args], "load-" + args[0]))

    def burst(self, addr, count=3000, concurrency=32):
        load = self.load("burst", addr, str(self.s["port"]), str(count), str(concurrency))
        wait_for("a burst of connections", 120, lambda: load.proc.poll() is not None, every=0.1)
        return load.result()

    # --- the checks

    def spread(self):
        vip, port = self.s["vip"], self.s["port"]
        before = {h: self.new_connections(h) for h in self.instances}
        r = self.burst(vip)
        after = {h: self.new_connections(h) for h in self.instances}
        counts = {h: after[h] - before[h] for h in self.instances}
        even = sum(counts.values()) / 3
        worst = max(abs(n - even) / even for n in counts.values())
        self.check(r["failed"] == 0, f"3000 connections through {vip}:{port}: "
                   f"{r['failed']} failed {r['errors']}")
        self.check(worst <= 0.15, f"spread {counts} (health checks included), "
                   f"{worst * 100:.1f} % off an even share at most")
        self.figures["spread"] = {"per_instance": counts, "worst_off_even": round(worst, 4)}
        # the same load straight to one instance, then both once more, side by side
        rates = {"balancer": [3000 / r["seconds"]], "one_instance": []}
        busy = {"balancer": [r["client_cpu_seconds"] / r["seconds"]], "one_instance": []}
        for addr, key in ((self.addr["f1"], "one_instance"), (vip, "balancer"),
                          (self.addr["f1"], "one_instance")):
            r = self.burst(addr)
            self.check(r["failed"] == 0, f"3000 connections to {addr}: {r['failed']} failed")
            rates[key].append(3000 / r["seconds"])
            busy[key].append(r["client_cpu_seconds"] / r["seconds"])
        self.figures["connections_per_second"] = {
            k: round(sum(v) / len(v)) for k, v in rates.items()}
        # the share of a core the load client used: near 1, the client set the pace
        self.figures["client_core_share"] = {
            k: round(sum(v) / len(v), 2) for k, v in busy.items()}
        log(f"connections per second: {self.figures['connections_per_second']}, "
            f"client's share of a core: {self.figures['client_core_share']}")

    def instance_dies(self):
        vip, port = self.s["vip"], str(self.s["port"])
        limit = 3 * self.interval
        peers = ",".join(self.addr[h] for h in self.instances)
        hold = self.load("hold", vip, port, peers, "2", "30", "90")
        ready = hold.wait_line("ready", 30)
        log("long transfers " + ready)
        steady = self.load("steady", vip, port, "100", "60")
        steady.wait_line("started")
        time.sleep(1.0)  # a second of load before the kill
        victim = "f2"
        t_kill = time.monotonic()
        os.kill(self.pid(victim), signal.SIGKILL)
        wait_for(f"{victim} out of both maps", 10,
                 lambda: all(victim not in self.members(lb) for lb in ("lb1", "lb2")))
        t_out = time.monotonic()
        time.sleep(1.0)  # load on the two instances left
        self.restart_instance(victim, RULES_BEFORE)
        t_restart = time.monotonic()
        wait_for(f"{victim} back in both maps", 10,
                 lambda: all(victim in self.members(lb) for lb in ("lb1", "lb2")))
        t_back = time.monotonic()
        time.sleep(1.0)  # load on all three again
        conns = steady.result()["conns"]
        transfers = hold.result()["transfers"]

        failed = [c for c in conns if not c[2]]
        late = [c for c in failed if c[1] < t_kill or c[0] > t_kill + limit]
        window = max((c[0] for c in failed), default=t_kill) - t_kill
        self.check(not late, f"{len(failed)} of {len(conns)} connections failed, all within "
                   f"{limit:.0f} s of the kill (last one started {window:.2f} s after it); "
                   f"outside: {late[:3]}")
        survivors = [t for t in transfers if t["peer"] != self.addr[victim]]
        cut = [t for t in survivors if not t["ok"]]
        self.check(len(survivors) >= 4 and not cut,
                   f"{len(survivors)} long transfers through the other instances intact "
                   f"({sum(t['bytes'] for t in survivors) >> 20} MiB each way); broken: "
                   f"{[t['error'] for t in cut][:3]}")
        self.check(t_back - t_restart <= limit,
                   f"{victim} back in the map {t_back - t_restart:.2f} s after its restart")
        self.figures["instance_death"] = {
            "failed_connections": len(failed), "connections": len(conns),
            "failure_window_s": round(window, 3), "out_of_map_s": round(t_out - t_kill, 3),
            "back_in_map_s": round(t_back - t_restart, 3),
            "transfers_through_victim_cut": sum(not t["ok"] for t in transfers
                                                if t["peer"] == self.addr[victim])}

    def drained_change(self):
        vip, port = self.s["vip"], str(self.s["port"])
        rules = os.path.join(self.lab.root, "rules-after.conf")
        with open(rules, "w") as f:
            f.write(RULES_AFTER)
        cycle = self.load("cycle", vip, port, "9", "3", "120")
        cycle.wait_line("ready", 30)
        steady = self.load("steady", vip, port, "50", "120")
        steady.wait_line("started")
        snapshot = "; ".join(
            f"ip netns exec {self.lab.ns(lb)} nft -j list counters table ip pf_test"
            for lb in ("lb1", "lb2"))
        env = dict(os.environ, PF_TEST_BEFORE_RESTART=snapshot)
        cmd = [os.path.join(RECIPE, "pf-rolling-change"), "--via",
               os.path.join(HERE, "on_host.sh"), "--balancer", "lb1", "--balancer", "lb2",
               "--lb-cmd", self.check_cmd, "--deadline", "30", "--restart", self.restart_cmd(),
               "--pid", 'cat "$PF_TEST_HOST_DIR/pid"', rules,
               *(f"{h}={self.addr[h]}" for h in self.instances)]
        t0 = time.monotonic()
        change = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, env=env)
        self.lab.children.append(change)
        reader = Reader(change)
        at_drain = {}
        lines = []
        end = t0 + 150
        while not lines or lines[-1] is not None:
            with reader.cond:
                reader.cond.wait_for(lambda: len(reader.lines) > len(lines),
                                     timeout=max(0.0, end - time.monotonic()))
                new = reader.lines[len(lines):]
            if not new and time.monotonic() > end:
                raise Failure("pf-rolling-change did not finish within 150 s")
            for line in new:
                lines.append(line)
                if line is None:
                    break
                log("  " + line)
                # the counts the moment the instance is out of every map
                m = re.search(r" (f\d): out of the map", line)
                if m:
                    h = m.group(1)
                    at_drain[h] = {lb: self.counters(lb)[h] for lb in ("lb1", "lb2")}
        lines.pop()
        rc = change.wait(timeout=30)
        seconds = time.monotonic() - t0
        time.sleep(1.0)  # load on the new rules
        conns = steady.result()["conns"]
        transfers = cycle.result()["transfers"]
        self.check(rc == 0, f"pf-rolling-change exit {rc} after {seconds:.1f} s")

        for h in self.instances:
            text = open(os.path.join(self.lab.dir(h), "before-restart")).read()
            at_restart = [{c["counter"]["name"][3:]: c["counter"]["packets"]
                           for c in json.loads(doc)["nftables"] if "counter" in c}[h]
                          for doc in text.split("\n") if doc.strip()][-2:]
            drained = [at_drain.get(h, {}).get(lb) for lb in ("lb1", "lb2")]
            self.check(drained == at_restart,
                       f"{h}: new connections sent to it by lb1, lb2 when it left the map "
                       f"{drained}, when it was restarted {at_restart}")
        failed = [c for c in conns if not c[2]]
        self.check(conns and not failed, f"{len(conns)} short connections during the change, "
                   f"{len(failed)} failed {[c[3] for c in failed][:3]}")
        broken = [t for t in transfers if not t["ok"]]
        self.check(len(transfers) >= 12 and not broken,
                   f"{len(transfers)} long transfers during the change intact; broken: "
                   f"{[(t['peer'], t['error']) for t in broken][:3]}")
        waited = [int(m.group(1)) for m in
                  (re.search(r": (\d+) connections open", line) for line in lines) if m]
        self.check(any(waited), f"relays open at each drain: {waited}")
        r = self.burst(vip, count=300, concurrency=16)
        answers = r["answers"]
        on_new = {self.host_of[a.split()[0]] for a in answers if a.endswith(" 7001")}
        self.check(r["failed"] == 0 and all(a.endswith(" 7001") for a in answers)
                   and on_new == set(self.instances),
                   f"after the change every instance relays by the new rules: {answers}")
        self.figures["drained_change"] = {
            "seconds": round(seconds, 1), "connections_open_at_drain": waited,
            "transfers": len(transfers), "short_connections": len(conns)}

    def balancer_dies(self):
        vip, port = self.s["vip"], str(self.s["port"])
        master = self.holder()
        backup = "lb2" if master == "lb1" else "lb1"
        steady = self.load("steady", vip, port, "100", "60")
        steady.wait_line("started")
        time.sleep(1.0)  # a second of load before the failure
        t_down = time.monotonic()
        self.lab.on(master, "ip", "link", "set", "eth0", "down")
        wait_for(f"{backup} holding {vip}", 20, lambda: self.holder() == backup, every=0.02)
        t_vip = time.monotonic()
        time.sleep(2.0)  # load through the new master
        conns = steady.result()["conns"]
        # begun after the failure and answered well before the backup held the address: a
        # balancer without the address translated it
        early = [c for c in conns if c[2] and c[0] > t_down + 0.05 and c[1] < t_vip - 0.2]
        self.check(not early, f"no connection got through while no balancer held {vip}: "
                   f"{len(early)} did")
        after = [c for c in conns if c[0] > t_vip + 0.5]
        failed_after = [c for c in after if not c[2]]
        failed = [c for c in conns if not c[2]]
        outage = max((c[0] for c in failed), default=t_down) - t_down
        self.check(len(after) >= 50 and not failed_after,
                   f"{backup} took {vip} {t_vip - t_down:.2f} s after {master}'s link went "
                   f"down; {len(after)} connections after that, {len(failed_after)} failed")
        self.figures["balancer_failover"] = {
            "vip_moved_s": round(t_vip - t_down, 3), "failed_connections": len(failed),
            "last_failed_started_s": round(outage, 3)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--figures")
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    base = os.path.dirname(os.path.abspath(args.figures)) if args.figures else tempfile.gettempdir()
    os.makedirs(base, exist_ok=True)
    try:
        preflight()
    except Skip as e:
        print(f"SKIPPED: {e}", flush=True)
        return SKIP
    except Failure as e:
        print(f"FAIL  {e}", flush=True)
        return 1
    sweep_leftovers(base)
    root = tempfile.mkdtemp(prefix=f"pfd{os.getpid()}-", dir=base)
    test = Test(binary, root)
    # a time-out's SIGTERM runs the clean-up too
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("balancer_test.py: terminated"))
    start = time.monotonic()
    try:
        step = time.monotonic()
        test.setup()
        test.figures["setup_s"] = round(time.monotonic() - step, 1)
        for name in ("spread", "instance_dies", "drained_change", "balancer_dies"):
            log(f"== {name}")
            step = time.monotonic()
            getattr(test, name)()
            test.figures[name + "_s"] = round(time.monotonic() - step, 1)
    except Failure as e:
        test.failures.append(str(e))
        log(f"FAIL  {e}")
    finally:
        test.lab.cleanup()
        keep = test.failures and os.environ.get("PF_TEST_KEEP")
        if not keep:
            shutil.rmtree(root, ignore_errors=True)
    test.figures["total_s"] = round(time.monotonic() - start, 1)
    print("figures: " + json.dumps(test.figures), flush=True)
    if args.figures:
        with open(args.figures, "w") as f:
            json.dump(test.figures, f, indent=1)
    if test.failures:
        print(f"{len(test.failures)} check(s) failed:", *test.failures, sep="\n  ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
