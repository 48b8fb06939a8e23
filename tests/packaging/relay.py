#!/usr/bin/env python3
"""Runs a packaged portForward on one loopback rule and checks what it relays and logs.

  relay.py --cwd DIR --conf FILE --log FILE --version V [--rotate CMD]
           [--started --output CMD] -- COMMAND...

Writes the rule "127.0.0.1:L 127.0.0.1:T" to FILE (appending, so a shipped rule file keeps
its comments), starts COMMAND in DIR, relays one echoed exchange through it and checks the
log FILE line by line: banner, version V, the rule, start-up complete, the tally, the new
connection and its duration line. With --rotate, CMD (a shell command) then rotates the
log, a second exchange is relayed, and the check is that the second exchange's lines begin
the emptied log at offset 0 while the rotated copy holds the first exchange's.
COMMAND is the forwarder, ended at the end, whose standard output is checked; with
--started, COMMAND starts the forwarder elsewhere (systemctl start) and must succeed, and
the output of the shell command --output (the service's journal) must come to hold the
forwarder's standard output lines.
Everything talks to 127.0.0.1 only; every wait has a deadline.
"""

import argparse
import glob
import gzip
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

DEADLINE = 20.0
LINE = re.compile(r'^time="(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)" level=(debug|info|error) msg=(.*)$')


def fail(text):
    print("relay.py: FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def echo_server():
    """A target on 127.0.0.1 that echoes each connection until the client's end."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)

    def serve(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)

    def loop():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return srv


def unquote(value):
    if not value.startswith('"'):
        return value
    if not value.endswith('"') or len(value) < 2:
        fail("badly quoted value: " + value)
    return re.sub(r'\\(.)', r'\1', value[1:-1])


def messages(path):
    """The (level, msg) pairs of the log, each line checked for the key=value form."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return []
    if b"\0" in raw:
        fail(f"{path} holds zero bytes")
    out = []
    for line in raw.decode("utf-8").splitlines():
        m = LINE.match(line)
        if not m:
            fail(f"{path}: line not in the log's form: {line!r}")
        out.append((m.group(2), unquote(m.group(3))))
    return out


def wait_for(path, skip, predicate, what):
    """Waits until the log's lines after the first SKIP satisfy PREDICATE; returns them."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        lines = messages(path)[skip:]
        if predicate(lines):
            return lines
        time.sleep(0.05)
    fail(f"no {what} in {path} within {DEADLINE:.0f} s; it holds: {messages(path)[skip:]}")


def exchange(port, payload):
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as c:
        c.sendall(payload)
        c.shutdown(socket.SHUT_WR)
        got = b""
        while data := c.recv(65536):
            got += data
    if got != payload:
        fail(f"relayed {len(got)} bytes back, sent {len(payload)}")


def relay_checks(a, lport, tport, remarks, before):
    """Relays through the running forwarder and checks its log (and the rotation)."""
    start = wait_for(a.log, before, lambda m: ("debug", "开启完成!") in m, "start-up line")
    want = [("debug", "端口转发软件开始运行!"), ("debug", "软件版本" + a.version),
            ("debug", "配置文件解析完成开始进行流量转发!!!"),
            ("debug", f"127.0.0.1:{lport}---->127.0.0.1:{tport}"), ("debug", "开启完成!")]
    if start[:len(want)] != want:
        fail(f"start of the log: {start}, expected {want}")

    payload = os.urandom(200_000)
    exchange(lport, payload)
    ended = lambda m: any(x.startswith(remarks + ",数据交换完毕,时间") for _, x in m)
    first = wait_for(a.log, before, ended, "duration line")
    if ("debug", "新连接: " + remarks) not in first:
        fail(f"no 新连接: line for {remarks}: {first}")
    if ("info", "当前连接总数:0") not in first:
        fail(f"no tally line: {first}")
    duration = [x for _, x in first if x.startswith(remarks + ",")][0]
    if not re.fullmatch(re.escape(remarks) + r",数据交换完毕,时间[0-9.e+-]+ 秒", duration):
        fail("duration line: " + duration)
    errors = [x for lvl, x in first if lvl == "error"]
    if errors:
        fail(f"error lines: {errors}")
    print(f"relay.py: relayed {len(payload)} bytes through {remarks}; "
          f"{len(first)} log lines as expected")

    if a.rotate:
        subprocess.run(a.rotate, shell=True, check=True)
        rotated = sorted(glob.glob(a.log + ".1*"))
        if not rotated:
            fail("the rotation left no " + a.log + ".1*")
        opener = gzip.open if rotated[0].endswith(".gz") else open
        with opener(rotated[0], "rb") as f:
            old = f.read().decode("utf-8")
        if old.count("\n") != before + len(first) or "新连接: " + remarks not in old:
            fail(f"{rotated[0]} holds {old.count(chr(10))} lines, the log had "
                 f"{before + len(first)}")
        if os.path.getsize(a.log) != 0:
            fail(f"{a.log} not emptied by the rotation")
        exchange(lport, b"after the rotation")
        after = [x for _, x in wait_for(a.log, 0, ended, "duration line after the rotation")]
        with open(a.log, "rb") as f:
            head = f.read(6)
        if head != b'time="':
            fail(f"{a.log} after the rotation begins with {head!r}")
        if after[0] != "新连接: " + remarks or not after[1].startswith(remarks + ","):
            fail(f"lines after the rotation: {after}")
        print(f"relay.py: rotated into {os.path.basename(rotated[0])} "
              f"({before + len(first)} lines); the next lines start the emptied log")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cwd", required=True)
    ap.add_argument("--conf", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--rotate")
    ap.add_argument("--started", action="store_true")
    ap.add_argument("--output")
    ap.add_argument("command", nargs="+")
    a = ap.parse_args()
    if a.started != (a.output is not None):
        ap.error("--started and --output go together")

    target = echo_server()
    tport = target.getsockname()[1]
    lport = free_port()
    rule = f"127.0.0.1:{lport} 127.0.0.1:{tport}"
    with open(a.conf, "a", encoding="utf-8") as f:
        f.write(rule + "\n")
    remarks = f"127.0.0.1:{lport} ----> 127.0.0.1:{tport}"

    # Lines of earlier runs, if the log holds any, are left out of the checks.
    before = len(messages(a.log))
    if a.started:
        started = subprocess.run(a.command, cwd=a.cwd, capture_output=True, timeout=DEADLINE)
        if started.returncode != 0:
            fail(f"{a.command} ended with status {started.returncode}: {started.stderr!r}")
        try:
            relay_checks(a, lport, tport, remarks, before)
        finally:
            target.close()
        end = time.monotonic() + DEADLINE
        while True:
            text = subprocess.run(a.output, shell=True, capture_output=True,
                                  timeout=DEADLINE).stdout.decode("utf-8", "replace")
            if "端口转发软件开始运行!\n" in text and f"{remarks}\n" in text:
                return
            if time.monotonic() > end:
                fail(f"the output of {a.output!r} lacks the banner or {remarks!r}: {text!r}")
            time.sleep(0.1)

    proc = subprocess.Popen(a.command, cwd=a.cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        relay_checks(a, lport, tport, remarks, before)
    finally:
        alive = proc.poll() is None
        if alive:
            os.killpg(proc.pid, signal.SIGTERM)
        out, err = proc.communicate(timeout=DEADLINE)
        target.close()
    if not alive:
        fail(f"the forwarder ended by itself, status {proc.returncode}, standard error {err!r}")
    if err:
        fail(f"standard error: {err!r}")
    text = out.decode("utf-8", "replace")
    if not text.startswith("端口转发软件开始运行!\n") or f"{remarks}\n" not in text:
        fail(f"standard output: {text!r}")


if __name__ == "__main__":
    main()
