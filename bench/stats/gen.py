#!/usr/bin/env python3
"""Writes a large log from a recorded one: the recording replayed over and over, one day of
replays at a time, varied as a month of a real forwarder varies.

Each replay moves on in time, takes one of RULES variants of the recorded rules (the listen
port shifted), and gets fresh relay durations (a long-tailed spread) and byte counts. A day is
built once and written again for each further day with its date changed.

    python3 bench/stats/gen.py TEMPLATE.log OUT.log SIZE_GB [RULES]
"""
import random
import re
import sys
from datetime import date, timedelta

STAMP = re.compile(rb'^time="(\d{4}-\d\d-\d\d) (\d\d):(\d\d):(\d\d)" ')
PORT = re.compile(rb"127\.0\.0\.1:(5\d\d\d)")
SECONDS = re.compile(rb"\xe6\x97\xb6\xe9\x97\xb4(\d+\.\d\d) \xe7\xa7\x92")
BYTES = re.compile(rb"\xe6\x8b\xb7\xe8\xb4\x9d\xe5\xad\x97\xe8\x8a\x82\xe6\x95\xb0:(\d+),")
DAY = b"2030-01-01"


def main():
    template, out, size_gb = sys.argv[1], sys.argv[2], float(sys.argv[3])
    variants = int(sys.argv[4]) if len(sys.argv) > 4 else 24
    rnd = random.Random(20)
    lines = []
    for raw in open(template, "rb").read().split(b"\n"):
        m = STAMP.match(raw)
        if m:
            secs = int(m[2]) * 3600 + int(m[3]) * 60 + int(m[4])
            lines.append((secs, raw[m.end():]))
    t0 = lines[0][0]
    # The start-up lines (banner to the first tally) open each day once, announcing every
    # variant of the rules: the forwarder restarted once a day. The rest is the traffic.
    startup, rest = [], []
    for s, body in lines:
        if not rest and (b"---->" in body and b" ----> " not in body or b"\xe5\xbd\x93\xe5\x89\x8d" in body
                         or b"\xe8\xbd\xaf\xe4\xbb\xb6" in body or b"\xe5\xbc\x80\xe5\x90\xaf" in body
                         or b"\xe9\x85\x8d\xe7\xbd\xae" in body or b"\xe7\xab\xaf\xe5\x8f\xa3" in body):
            if b"---->" in body and b" ----> " not in body:
                startup.extend(PORT.sub(lambda p, k=k: b"127.0.0.1:%d" % (int(p[1]) + 10 * k), body)
                               for k in range(variants))
            else:
                startup.append(body)
            continue
        rest.append((s - t0, body))

    day_bytes = 64 << 20
    per_day = max(1, day_bytes // sum(len(b) + 30 for _, b in rest))
    parts = [b'time="%s 00:00:00" %s\n' % (DAY, body) for body in startup]
    size, replay = sum(len(p) for p in parts), 0
    stamps = {}
    while size < day_bytes:
        start = replay * 86400 // per_day  # the replays spread over the day
        shift = 10 * (replay % variants)
        for offset, body in rest:
            t = (start + offset) % 86400
            stamp = stamps.get(t)
            if stamp is None:
                stamp = b'time="%s %02d:%02d:%02d" ' % (DAY, t // 3600, t // 60 % 60, t % 60)
                stamps[t] = stamp
            if shift:
                body = PORT.sub(lambda p: b"127.0.0.1:%d" % (int(p[1]) + shift), body)
            if b"\xe7\xa7\x92" in body:
                d = min(rnd.lognormvariate(-2.0, 2.2), 7200.0)
                body = SECONDS.sub(lambda _: b"\xe6\x97\xb6\xe9\x97\xb4%.2f \xe7\xa7\x92" % d, body)
            elif b"\xe6\x8b\xb7\xe8\xb4\x9d" in body:
                body = BYTES.sub(lambda _: b"\xe6\x8b\xb7\xe8\xb4\x9d\xe5\xad\x97\xe8\x8a\x82\xe6\x95\xb0:%d," % rnd.randrange(1 << 20), body)
            parts.append(stamp + body + b"\n")
        size += sum(len(p) for p in parts[-len(rest):])
        replay += 1
    day = b"".join(parts)
    total = int(size_gb * (1 << 30))
    written = 0
    first = date(2030, 1, 1)
    with open(out, "wb") as f:
        d = 0
        while written < total:
            text = day.replace(DAY, (first + timedelta(days=d)).isoformat().encode())
            f.write(text)
            written += len(text)
            d += 1
    print(f"{out}: {written} bytes, {d} days of {len(day.splitlines())} lines")


if __name__ == "__main__":
    main()
