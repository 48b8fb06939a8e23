"""The contestants: portForward builds and the peer forwarders, each with its configuration.

Every forwarder listens on 127.0.0.1 and forwards to one target; it runs on the first k of
the run's forwarder cores (taskset), in a working directory of its own that holds its
configuration and its output.
"""

import os

from procs import NetnsProcs, wait_listening

PEERS = ["haproxy", "nginx", "socat", "rinetd"]
ALL_CONTESTANTS = ["direct", "portForward"] + PEERS
NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"


def haproxy_config(k, lp, th, tp):
    return f"""global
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
"""


def nginx_config(k, d, lp, th, tp):
    return f"""load_module {NGINX_STREAM_MODULE};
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
"""


def start_forwarder(bench, name, tp, k, th="127.0.0.1", netns=None):
    """Starts contestant `name` forwarding 127.0.0.1:lp to th:tp on k of the bench's forwarder
    cores and waits for it to listen; returns (process, lp), or (None, tp) for direct.
    bench.binaries maps the names of portForward builds to their paths; `netns` wraps a
    command to run it in a network namespace of the run's own."""
    if name == "direct":
        return None, tp
    lp = bench.ports.take()
    cores = bench.fwd_cores[:k]
    d = bench.workdir(name)
    log = os.path.join(d, "out.log")
    procs = bench.procs
    if netns is not None:
        procs = NetnsProcs(bench.procs, netns)
    if name in bench.binaries:
        with open(os.path.join(d, "portForward.conf"), "w") as f:
            f.write(f"127.0.0.1:{lp} {th}:{tp}\n")
        p = procs.start([bench.binaries[name]], cwd=d, cores=cores, log=log)
    elif name == "haproxy":
        conf = os.path.join(d, "haproxy.cfg")
        with open(conf, "w") as f:
            f.write(haproxy_config(k, lp, th, tp))
        p = procs.start(["haproxy", "-db", "-f", conf], cwd=d, cores=cores, log=log)
    elif name == "nginx":
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_config(k, d, lp, th, tp))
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
