#!/usr/bin/python3
"""Idle connections for the scale scenario.

  hold.py serve PORT COUNTFILE      accept on 127.0.0.1:PORT and hold every connection,
                                    keeping the number accepted in COUNTFILE (8 bytes)
  hold.py open PORT N COUNTFILE     open N connections to 127.0.0.1:PORT and hold them;
                                    waits for COUNTFILE to catch up so a slow acceptor's
                                    backlog never overflows
  hold.py release PORT COUNTFILE    as serve, but closes each connection whose peer has
                                    closed; COUNTFILE holds the number accepted, then the
                                    number still open (8 bytes each)

Neither side ever sends a byte. All run until they are killed (open gives up on its own
after --deadline seconds). With release as the target, ending the openers ends the relays
they held through a forwarder, so one forwarder can be measured with and without them.
"""

import mmap
import select
import resource
import socket
import struct
import sys
import time


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def count_map(path, create, size=8):
    if create:
        with open(path, "wb") as f:
            f.write(b"\0" * size)
    f = open(path, "r+b")
    return mmap.mmap(f.fileno(), size)


def serve(port, path):
    raise_fd_limit()
    counter = count_map(path, True)
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("127.0.0.1", port))
    lst.listen(4096)
    held = []
    while True:
        try:
            conn, _ = lst.accept()
        except OSError:
            time.sleep(0.01)  # descriptors ran out: keep what is held
            continue
        held.append(conn)
        counter[0:8] = struct.pack("<q", len(held))


def release(port, path):
    raise_fd_limit()
    counter = count_map(path, True, 16)
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("127.0.0.1", port))
    lst.listen(4096)
    lst.setblocking(False)
    ep = select.epoll()
    ep.register(lst.fileno(), select.EPOLLIN)
    held = {}
    accepted = 0
    while True:
        for fd, _ in ep.poll(1.0, 1024):
            if fd == lst.fileno():
                while True:
                    try:
                        conn, _ = lst.accept()
                    except BlockingIOError:
                        break
                    except OSError:
                        time.sleep(0.01)  # descriptors ran out: keep what is held
                        break
                    conn.setblocking(False)
                    held[conn.fileno()] = conn
                    ep.register(conn.fileno(), select.EPOLLIN | select.EPOLLRDHUP)
                    accepted += 1
                continue
            conn = held.get(fd)
            if conn is None:
                continue
            try:
                data = conn.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                # The peer closed (or reset): so does this side.
                ep.unregister(fd)
                del held[fd]
                conn.close()
        counter[0:16] = struct.pack("<qq", accepted, len(held))


def read_counts(path):
    """(accepted, open) of a release target's COUNTFILE."""
    with open(path, "rb") as f:
        return struct.unpack("<qq", f.read(16))


def open_all(port, n, path, deadline_s):
    raise_fd_limit()
    counter = count_map(path, False)
    deadline = time.monotonic() + deadline_s
    held = []
    failures = 0
    # Connections allowed ahead of what the target has seen: below the smallest listen
    # backlog among the forwarders (rinetd: 128), so no SYN is dropped and retried.
    window = 100
    while len(held) < n and time.monotonic() < deadline:
        seen = struct.unpack("<q", counter[0:8])[0]
        if len(held) - seen >= window:
            time.sleep(0.001)
            continue
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            failures += 1
            if failures > 100:
                break
            time.sleep(0.05)
            continue
        held.append(s)
    print(f"opened {len(held)} failures {failures}", flush=True)
    while True:
        time.sleep(3600)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "serve":
        serve(int(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "release":
        release(int(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) in (5, 6) and sys.argv[1] == "open":
        deadline = float(sys.argv[5]) if len(sys.argv) == 6 else 120.0
        open_all(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], deadline)
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
