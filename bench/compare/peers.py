"""The contestants: portForward builds and the peer forwarders, each with its configuration.

Every forwarder listens on 127.0.0.1 and forwards to one target; it runs on the first k of
the run's forwarder cores (taskset), in a working directory of its own that holds its
configuration and its output.
"""

import os
import resource

from procs import NetnsProcs, wait_listening

PEERS = ["haproxy", "nginx", "socat", "rinetd"]
ALL_CONTESTANTS = ["direct", "portForward"] + PEERS
NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"


def haproxy_config(k, rules):
    """`rules`: (listen port, target host, target port) each; a frontend per rule, a backend
    per target."""
    targets = list(dict.fromkeys((th, tp) for _, th, tp in rules))
    # haproxy refuses to start when two descriptors a connection and one a listener exceed
    # the limit it cannot raise: many rules take a little of the connections' room.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    maxconn = max(100, min(9950, (hard - len(rules) - 50) // 2))
    text = f"""global
  nbthread {k}
  maxconn {maxconn}
defaults
  mode tcp
  maxconn {maxconn}
  timeout connect 5s
  timeout client 1h
  timeout server 1h
"""
    for i, (lp, th, tp) in enumerate(rules):
        text += (f"frontend in{i}\n  bind 127.0.0.1:{lp}\n"
                 f"  default_backend out{targets.index((th, tp))}\n")
    for i, (th, tp) in enumerate(targets):
        text += f"backend out{i}\n  server target {th}:{tp}\n"
    return text


def nginx_config(k, d, rules):
    servers = "".join(f"""  server {{
    listen 127.0.0.1:{lp};
    proxy_pass {th}:{tp};
  }}
""" for lp, th, tp in rules)
    return f"""load_module {NGINX_STREAM_MODULE};
daemon off;
worker_processes {k};
worker_rlimit_nofile 20000;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 20000; }}
stream {{
{servers}}}
"""


def start_rules(bench, name, rules, k, procs=None):
    """Starts contestant `name` (portForward, haproxy or nginx, or socat and rinetd with one
    rule) with `rules`, (listen port on 127.0.0.1, target host, target port) each, on k of the
    bench's forwarder cores; returns the process at once, without waiting for it to listen."""
    cores = bench.fwd_cores[:k]
    d = bench.workdir(name)
    log = os.path.join(d, "out.log")
    procs = procs or bench.procs
    if name in bench.binaries:
        with open(os.path.join(d, "portForward.conf"), "w") as f:
            f.write("".join(f"127.0.0.1:{lp} {th}:{tp}\n" for lp, th, tp in rules))
        return procs.start([bench.binaries[name]], cwd=d, cores=cores, log=log)
    if name == "haproxy":
        conf = os.path.join(d, "haproxy.cfg")
        with open(conf, "w") as f:
            f.write(haproxy_config(k, rules))
        return procs.start(["haproxy", "-db", "-f", conf], cwd=d, cores=cores, log=log)
    if name == "nginx":
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_config(k, d, rules))
        return procs.start(["nginx", "-p", d, "-e", f"{d}/error.log", "-c", conf], cwd=d,
                           cores=cores, log=log)
    if len(rules) != 1:
        raise RuntimeError(f"{name} takes one rule here")
    lp, th, tp = rules[0]
    if name == "socat":
        return procs.start(
            ["socat", f"TCP-LISTEN:{lp},bind=127.0.0.1,reuseaddr,fork,backlog=4096",
             f"TCP:{th}:{tp}"], cwd=d, cores=cores, log=log)
    if name == "rinetd":
        conf = os.path.join(d, "rinetd.conf")
        with open(conf, "w") as f:
            f.write(f"127.0.0.1 {lp} {th} {tp}\n")
        return procs.start(["rinetd", "-f", "-c", conf], cwd=d, cores=cores, log=log)
    raise RuntimeError(f"unknown contestant {name}")


def start_forwarder(bench, name, tp, k, th="127.0.0.1", netns=None):
    """Starts contestant `name` forwarding 127.0.0.1:lp to th:tp on k of the bench's forwarder
    cores and waits for it to listen; returns (process, lp), or (None, tp) for direct.
    bench.binaries maps the names of portForward builds to their paths; `netns` wraps a
    command to run it in a network namespace of the run's own."""
    if name == "direct":
        return None, tp
    lp = bench.ports.take()
    procs = NetnsProcs(bench.procs, netns) if netns is not None else None
    p = start_rules(bench, name, [(lp, th, tp)], k, procs)
    wait_listening(lp, p, own_netns=netns is not None)
    return p, lp
