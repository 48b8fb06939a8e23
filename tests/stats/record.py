#!/usr/bin/env python3
"""Records the logs of a real run of portForward for the analyser's tests (tests/stats/data/).

Runs the forwarder on loopback inside a network namespace of its own, with rules that succeed
and rules that fail in every way a connect can (refused, timed out, no such host, abandoned,
a forwarding loop, a malformed address), a listen that fails, a target that resets mid-transfer
and slow relays. The log is rotated twice with copytruncate (the second copy compressed), the
forwarder is killed with relays open and started again under a low descriptor limit, so that
accepts fail. Prints what the clients did, which the analyser's report must agree with.

    unshare -n python3 tests/stats/record.py build/release/portForward tests/stats/data

The phases stand SPREAD seconds apart (a third argument, 40 by default), so that the report's
periods of a minute have something to show.
"""
import gzip
import json
import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

ECHO, RESET, SLOW, HOLE, BUSY = 7001, 7002, 7003, 7004, 7005
RULES = [
    ("127.0.0.1:6001", "127.0.0.1:7001"),  # echo
    ("127.0.0.1:6002", "127.0.0.1:7009"),  # refused: nothing listens
    ("127.0.0.1:6003", "bad\thost:80"),  # no such host: a control byte is never looked up
    ("127.0.0.1:6004", "127.0.0.1:7004"),  # a full backlog: connects time out
    ("127.0.0.1:6005", "127.0.0.1:6005"),  # forwarding loop
    ("127.0.0.1:7005", "127.0.0.1:7001"),  # listen fails: in use
    ("127.0.0.1:6006", "127.0.0.1:7002"),  # the target resets mid-transfer
    ("127.0.0.1:6007", "127.0.0.1:7003"),  # slow relays
    ("127.0.0.1:6008", "127.0.0.1"),  # no port: other
]


def serve(port, handler, backlog=64, accept=True):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(backlog)
    if accept:
        def loop():
            while True:
                c, _ = s.accept()
                threading.Thread(target=handler, args=(c,), daemon=True).start()
        threading.Thread(target=loop, daemon=True).start()
    return s


def echo(c):
    while True:
        data = c.recv(65536)
        if not data:
            break
        c.sendall(data)
    c.close()


def reset(c):
    c.recv(65536)
    c.sendall(b"x" * 1000)
    time.sleep(0.2)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


def slow(c):
    time.sleep(1.5)
    echo(c)


def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"port {port} never listened")


def exchange(port, payload=b"hello " * 20):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
        c.sendall(payload)
        c.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            d = c.recv(65536)
            if not d:
                break
            got += d
        return got


def refused_kind(port):
    """A connection whose connect the forwarder fails: the client sees its connection closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
        c.sendall(b"ping")
        try:
            while c.recv(65536):
                pass
        except ConnectionResetError:
            pass


def abandon(port):
    c = socket.create_connection(("127.0.0.1", port), timeout=30)
    time.sleep(0.5)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


def lines(path):
    with open(path, "rb") as f:
        return f.read().count(b"\n")


def wait_lines(path, n, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        if lines(path) >= n:
            return
        time.sleep(0.05)
    raise SystemExit(f"{path}: waited for {n} lines, have {lines(path)}")


def start(binary, work, nofile=None):
    def limit():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    p = subprocess.Popen([binary], cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         preexec_fn=limit)
    wait_port(6001)
    return p


def copytruncate(log, to):
    shutil.copyfile(log, to)
    os.truncate(log, 0)


def main():
    binary, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    spread = float(sys.argv[3]) if len(sys.argv) > 3 else 40.0
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # Connects to the full backlog give up after 1 s and 2 s instead of two minutes.
    with open("/proc/sys/net/ipv4/tcp_syn_retries", "w") as f:
        f.write("1")
    work = os.path.join(out, "run")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    log = os.path.join(work, "portForward.log")
    with open(os.path.join(work, "portForward.conf"), "w") as f:
        f.write("# recorded run of the analyser's tests\n")
        for listen, target in RULES:
            f.write(f"{listen} {target}\n")

    serve(ECHO, echo)
    serve(RESET, reset)
    serve(SLOW, slow)
    hole = serve(HOLE, None, backlog=0, accept=False)
    # Fill the backlog: further handshakes to it are dropped.
    fillers = [socket.create_connection(("127.0.0.1", HOLE), timeout=5)]
    busy = serve(BUSY, echo)
    did = {}

    def count(rule, what, n=1):
        did.setdefault(rule, {}).setdefault(what, 0)
        did[rule][what] += n

    fwd = start(binary, work)
    base = lines(log)
    for _ in range(10):
        assert exchange(6001) == b"hello " * 20
        count("6001", "completed")
    time.sleep(spread)
    for _ in range(3):
        refused_kind(6002)
        count("6002", "refused")
    for _ in range(2):
        refused_kind(6003)
        count("6003", "no_such_host")
    ts = [threading.Thread(target=refused_kind, args=(6004,)) for _ in range(2)]
    for t in ts:
        t.start()
    abandon(6004)
    count("6004", "abandoned")
    for t in ts:
        t.join()
    count("6004", "timed_out", 2)
    refused_kind(6005)
    count("6005", "forwarding_loop")
    for _ in range(3):
        try:
            exchange(6006)
        except ConnectionResetError:
            pass
        count("6006", "copy_failures")
    ts = [threading.Thread(target=exchange, args=(6007,)) for _ in range(2)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    count("6007", "completed", 2)
    refused_kind(6008)
    count("6008", "other")
    time.sleep(1)
    copytruncate(log, os.path.join(work, "portForward.log.2"))

    time.sleep(spread)
    for _ in range(5):
        exchange(6001)
        count("6001", "completed")
    time.sleep(0.5)
    copytruncate(log, os.path.join(work, "portForward.log.1"))
    with open(os.path.join(work, "portForward.log.2"), "rb") as f, \
            gzip.open(os.path.join(work, "portForward.log.2.gz"), "wb") as g:
        g.write(f.read())
    os.remove(os.path.join(work, "portForward.log.2"))

    time.sleep(spread)
    for _ in range(3):
        exchange(6001)
        count("6001", "completed")
    held = [socket.create_connection(("127.0.0.1", 6001), timeout=5) for _ in range(2)]
    for h in held:
        h.sendall(b"x")
        h.recv(10)
    count("6001", "cut_by_restart", 2)
    time.sleep(0.5)
    fwd.kill()
    fwd.wait()
    for h in held:
        h.close()

    # Again, short of descriptors: accepts fail while the clients hold them.
    fwd = start(binary, work, nofile=48)
    crowd = []
    for _ in range(60):
        try:
            crowd.append(socket.create_connection(("127.0.0.1", 6001), timeout=5))
        except OSError:
            break
    time.sleep(2)
    for c in crowd:
        c.close()
    time.sleep(spread)
    for _ in range(4):
        exchange(6001)
        count("6001", "completed")
    refused_kind(6002)
    count("6002", "refused")
    time.sleep(1)
    fwd.kill()
    fwd.wait()
    count("all", "crowd", len(crowd))
    for f in fillers:
        f.close()
    hole.close()
    busy.close()
    print(json.dumps(did, indent=1, sort_keys=True))


if __name__ == "__main__":
    main()
