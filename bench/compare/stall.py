#!/usr/bin/python3
"""Stalled relays for the kernel-memory scenario.

  stall.py serve PORT BYTES STATUSFILE   accept on 127.0.0.1:PORT and send BYTES to every
                                         connection as fast as it takes them, reading
                                         nothing; STATUSFILE (16 bytes) keeps the number of
                                         connections accepted and the bytes sent in all
  stall.py open PORT N STATUSFILE        open N connections to 127.0.0.1:PORT and hold them
                                         without reading a byte; waits for the target's count
                                         in STATUSFILE to catch up, so no backlog overflows

Both run until they are killed (open gives up on its own after --deadline seconds).
"""

import mmap
import resource
import selectors
import socket
import struct
import sys
import time

CHUNK = bytes(256 * 1024)


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def status_map(path, create):
    if create:
        with open(path, "wb") as f:
            f.write(b"\0" * 16)
    f = open(path, "r+b")
    return mmap.mmap(f.fileno(), 16)


def read_status(path):
    """(connections accepted, bytes sent) from a STATUSFILE."""
    with open(path, "rb") as f:
        return struct.unpack("<qq", f.read(16))


def serve(port, total, path):
    raise_fd_limit()
    status = status_map(path, True)
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("127.0.0.1", port))
    lst.listen(4096)
    lst.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(lst, selectors.EVENT_READ, None)
    left = {}
    accepted = 0
    sent = 0
    while True:
        for key, _ in sel.select(1.0):
            if key.data is None:
                try:
                    conn, _ = lst.accept()
                except OSError:
                    continue
                conn.setblocking(False)
                left[conn] = total
                accepted += 1
                sel.register(conn, selectors.EVENT_WRITE, True)
                continue
            conn = key.fileobj
            try:
                n = conn.send(CHUNK[: min(len(CHUNK), left[conn])])
            except BlockingIOError:
                continue
            except OSError:
                n = 0
                left[conn] = 0
            left[conn] -= n
            sent += n
            if left[conn] <= 0:
                # All sent: the connection is kept, unread and unwritten, until the end.
                sel.unregister(conn)
        status[0:16] = struct.pack("<qq", accepted, sent)


def open_all(port, n, path, deadline_s):
    raise_fd_limit()
    deadline = time.monotonic() + deadline_s
    held = []
    failures = 0
    window = 100  # below the smallest listen backlog among the forwarders
    while len(held) < n and time.monotonic() < deadline:
        if len(held) - read_status(path)[0] >= window:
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
    if len(sys.argv) == 5 and sys.argv[1] == "serve":
        serve(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) in (5, 6) and sys.argv[1] == "open":
        deadline = float(sys.argv[5]) if len(sys.argv) == 6 else 120.0
        open_all(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], deadline)
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
