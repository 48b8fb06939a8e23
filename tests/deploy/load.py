#!/usr/bin/env python3
"""Load clients of the balancer test, run on the client host. Each prints one JSON line with
its results last; times are time.monotonic(), the clock the test reads too.

  load.py burst ADDR PORT COUNT CONCURRENCY
      COUNT short connections, CONCURRENCY at a time:
      {"ok", "failed", "errors", "seconds", "client_cpu_seconds", "answers": {answer: count}}
  load.py steady ADDR PORT RATE MAX_SECONDS
      a new short connection every 1/RATE s until SIGTERM or MAX_SECONDS:
      {"conns": [[start, end, ok, answer or error], ...]}
  load.py hold ADDR PORT PEERS PER_PEER MAX_OPEN MAX_SECONDS
      opens long transfers until each address of PEERS (comma-separated) carries PER_PEER of
      them (MAX_OPEN at most), prints "ready", and keeps them going until SIGTERM or
      MAX_SECONDS: {"transfers": [...]}
  load.py cycle ADDR PORT WORKERS EACH_SECONDS MAX_SECONDS
      WORKERS transfers open at all times, each ending after about EACH_SECONDS and followed by
      a new one, until SIGTERM or MAX_SECONDS; prints "ready" once each worker has opened
      its first: {"transfers": [...]}

A short connection sends a line and its end, and expects the target's answer back
(tests/deploy/target.py): "ADDRESS PORT", the instance that relayed it and the target port its
rule names; results give that answer. A transfer sends pseudo-random bytes at a steady pace
for as long as it runs and reads them back; it is intact when the bytes back hash the same as
the bytes sent.
Every connect and read has a time-out, every loop a bound in count and time.
"""

import asyncio
import hashlib
import json
import random
import signal
import sys
import time

CONNECT_TIMEOUT = 2.0
ANSWER_TIMEOUT = 3.0
CHUNK = 16384
PACE = 0.02  # seconds between chunks: about 800 KB/s each way per transfer


async def short(addr, port):
    start = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(addr, port), CONNECT_TIMEOUT)
        try:
            writer.write(b"hi\n")
            writer.write_eof()
            answer = await asyncio.wait_for(reader.read(), ANSWER_TIMEOUT)
        finally:
            writer.close()
        if not answer.endswith(b"\n"):
            return [start, time.monotonic(), False, "no answer"]
        return [start, time.monotonic(), True, answer.decode().strip()]
    except (OSError, asyncio.TimeoutError) as e:
        return [start, time.monotonic(), False, type(e).__name__ + ": " + str(e)]


class Transfer:
    """One long hashed exchange through the balancer."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.sent = hashlib.sha256()
        self.back = hashlib.sha256()
        self.sent_bytes = 0
        self.back_bytes = 0
        self.record = {"peer": None, "start": time.monotonic(), "end": None, "ok": False,
                       "answer": None, "bytes": 0, "error": None}

    async def open(self, addr, port):
        try:
            self.reader, self.writer = await asyncio.wait_for(
                asyncio.open_connection(addr, port), CONNECT_TIMEOUT)
            self.writer.write(b"L\n")
            line = await asyncio.wait_for(self.reader.readline(), ANSWER_TIMEOUT)
            if not line.endswith(b"\n"):
                raise ConnectionError("no answer")
            self.record["answer"] = line.decode().strip()
            self.record["peer"] = self.record["answer"].split()[0]
            return True
        except (OSError, asyncio.TimeoutError) as e:
            self.fail(e)
            return False

    def fail(self, e):
        self.record["error"] = type(e).__name__ + ": " + str(e)
        self.record["end"] = time.monotonic()

    async def read_back(self):
        while data := await self.reader.read(65536):
            self.back.update(data)
            self.back_bytes += len(data)

    async def run(self, until):
        """Sends until the awaitable `until` is done, then ends its side and checks the echo."""
        back = asyncio.ensure_future(self.read_back())
        try:
            while not until.done():
                chunk = self.rng.randbytes(CHUNK)
                self.writer.write(chunk)
                self.sent.update(chunk)
                self.sent_bytes += len(chunk)
                await asyncio.wait_for(self.writer.drain(), ANSWER_TIMEOUT)
                if back.done():
                    break  # the far side ended early: the check below tells
                await asyncio.wait([until], timeout=PACE)
            if not back.done():
                self.writer.write_eof()
            await asyncio.wait_for(back, 10)
            self.record["ok"] = (self.back_bytes == self.sent_bytes
                                 and self.back.digest() == self.sent.digest())
            if not self.record["ok"]:
                self.record["error"] = f"sent {self.sent_bytes} bytes, {self.back_bytes} back"
            self.record["end"] = time.monotonic()
        except (OSError, asyncio.TimeoutError) as e:
            back.cancel()
            self.fail(e)
        finally:
            self.record["bytes"] = self.sent_bytes
            self.writer.close()
        return self.record


def stop_event(max_seconds):
    """A future done at SIGTERM or after max_seconds."""
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    done = lambda: stop.done() or stop.set_result(None)
    loop.add_signal_handler(signal.SIGTERM, done)
    loop.call_later(max_seconds, done)
    return stop


async def burst(addr, port, count, concurrency):
    gate = asyncio.Semaphore(concurrency)

    async def one():
        async with gate:
            return await short(addr, port)

    start, cpu = time.monotonic(), time.process_time()
    results = await asyncio.gather(*(one() for _ in range(count)))
    seconds, cpu = time.monotonic() - start, time.process_time() - cpu
    answers = {}
    for r in results:
        if r[2]:
            answers[r[3]] = answers.get(r[3], 0) + 1
    failed = [r[3] for r in results if not r[2]]
    return {"ok": count - len(failed), "failed": len(failed), "errors": failed[:5],
            "seconds": seconds, "client_cpu_seconds": cpu, "answers": answers}


async def steady(addr, port, rate, max_seconds):
    stop = stop_event(max_seconds)
    tasks = []
    start = time.monotonic()
    print("started", flush=True)
    while not stop.done() and len(tasks) < rate * max_seconds:
        tasks.append(asyncio.ensure_future(short(addr, port)))
        due = start + len(tasks) / rate
        await asyncio.wait([stop], timeout=max(0.0, due - time.monotonic()))
    return {"conns": await asyncio.gather(*tasks)}


async def hold(addr, port, peers, per_peer, max_open, max_seconds):
    stop = stop_event(max_seconds)
    want = {p: per_peer for p in peers}
    opened = []
    while any(n > 0 for n in want.values()) and len(opened) < max_open and not stop.done():
        t = Transfer(len(opened))
        opened.append(t)
        if await t.open(addr, port) and t.record["peer"] in want:
            want[t.record["peer"]] -= 1
    live = [t for t in opened if t.record["peer"]]
    runs = [asyncio.ensure_future(t.run(stop)) for t in live]
    counts = {p: sum(t.record["peer"] == p for t in live) for p in peers}
    print("ready " + json.dumps(counts), flush=True)
    await asyncio.gather(*runs)
    return {"transfers": [t.record for t in opened]}


async def cycle(addr, port, workers, each, max_seconds):
    stop = stop_event(max_seconds)
    records = []
    rng = random.Random(7)
    waiting = [workers]

    async def worker():
        first = True
        while not stop.done() and len(records) < 1000:
            t = Transfer(len(records))
            records.append(t.record)
            if not await t.open(addr, port):
                await asyncio.wait([stop], timeout=0.2)
                continue
            if first:
                first = False
                waiting[0] -= 1
                if not waiting[0]:
                    print("ready", flush=True)
            # each transfer ends a little apart from the others, or at the stop
            end = asyncio.ensure_future(asyncio.sleep(each * rng.uniform(0.5, 1.5)))
            until = asyncio.ensure_future(asyncio.wait([stop, end], return_when="FIRST_COMPLETED"))
            await t.run(until)
            end.cancel()

    await asyncio.gather(*(worker() for _ in range(workers)))
    return {"transfers": records}


def main(argv):
    mode, addr, port, *rest = argv
    port = int(port)
    if mode == "burst":
        out = burst(addr, port, int(rest[0]), int(rest[1]))
    elif mode == "steady":
        out = steady(addr, port, float(rest[0]), float(rest[1]))
    elif mode == "hold":
        out = hold(addr, port, rest[0].split(","), int(rest[1]), int(rest[2]), float(rest[3]))
    elif mode == "cycle":
        out = cycle(addr, port, int(rest[0]), float(rest[1]), float(rest[2]))
    else:
        sys.exit("load.py: unknown mode " + mode)
    print(json.dumps(asyncio.run(out)), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
