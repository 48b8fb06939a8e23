#!/usr/bin/env python3
"""Records the log of the forwarder under a bounded load, as the template of the benchmark's log.

Four rules on loopback in a network namespace of the run's own: two to an echo server, one to a
port where nothing listens (refused) and one to a server that resets after its answer (a copy
failure). CONNECTIONS clients, 8 at a time, mostly short exchanges, some held for a moment.

    unshare -n python3 bench/stats/load.py build/release/portForward WORKDIR [CONNECTIONS]
"""
import os
import socket
import struct
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor


def server(port, reset):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(128)

    def serve(c):
        with c:
            data = c.recv(65536)
            while data:
                c.sendall(data)
                if reset:
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                data = c.recv(65536)

    def loop():
        while True:
            c, _ = s.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def client(i):
    port = [5001, 5001, 5001, 5002, 5002, 5003, 5004][i % 7]
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            c.sendall(b"request %d\n" % i * (1 + i % 5))
            if i % 11 == 0:
                time.sleep(0.05 * (i % 7))
            c.shutdown(socket.SHUT_WR)
            while c.recv(65536):
                pass
    except OSError:
        pass


def main():
    binary, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "portForward.conf"), "w") as f:
        f.write("127.0.0.1:5001 127.0.0.1:7001\n127.0.0.1:5002 127.0.0.1:7002\n"
                "127.0.0.1:5003 127.0.0.1:7009\n127.0.0.1:5004 127.0.0.1:7004\n")
    server(7001, False)
    server(7002, False)
    server(7004, True)
    fwd = subprocess.Popen([binary], cwd=work, stdout=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", 5001), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(client, range(count)))
    time.sleep(1)
    fwd.kill()
    fwd.wait()


if __name__ == "__main__":
    main()
