#!/usr/bin/python3
"""Idle connections for the scale scenario.

  hold.py serve PORT COUNTFILE      accept on 127.0.0.1:PORT and hold every connection,
                                    keeping the number accepted in COUNTFILE (8 bytes)
  hold.py open PORT N COUNTFILE     open N connections to 127.0.0.1:PORT and hold them;
                                    waits for COUNTFILE to catch up so a slow acceptor's
                                    backlog never overflows

Neither side ever sends a byte. Both run until they are killed (open gives up on its own
after --deadline seconds).
"""

import mmap
import resource
import socket
import struct
import sys
import time


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def count_map(path, create):
    if create:
        with open(path, "wb") as f:
            f.write(b"\0" * 8)
    f = open(path, "r+b")
    return mmap.mmap(f.fileno(), 8)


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
    elif len(sys.argv) in (5, 6) and sys.argv[1] == "open":
        deadline = float(sys.argv[5]) if len(sys.argv) == 6 else 120.0
        open_all(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], deadline)
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
