"""Figures over the rounds: median with min-max, ratios, the best peer of a row.

`results` maps a scenario to a contestant to the list of its rounds' figures (dicts).
"""

import statistics

from peers import PEERS


def stats(results, scenario, name, key):
    """(median, min, max, rounds) of figure `key`, or None when no round has it."""
    vals = [r[key] for r in results.get(scenario, {}).get(name, []) if r.get(key) is not None]
    if not vals:
        return None
    return statistics.median(vals), min(vals), max(vals), len(vals)


def median(rows, key):
    """The median of figure `key` over `rows`, or None when no row has it."""
    vals = [r[key] for r in rows if r.get(key) is not None]
    return statistics.median(vals) if vals else None


def best_peer(results, scenario, key, higher, among=None):
    """(peer, median) of the peer (of `among`, or any) with the best median of `key`, or
    None."""
    best = None
    for peer in among or PEERS:
        s = stats(results, scenario, peer, key)
        if s is None:
            continue
        if best is None or (s[0] > best[1] if higher else s[0] < best[1]):
            best = (peer, s[0])
    return best


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b
