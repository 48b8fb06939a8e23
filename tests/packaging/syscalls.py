#!/usr/bin/env python3
"""Checks a run of the forwarder, recorded by strace -f, against a systemd unit's filters.

  syscalls.py UNIT STRACE_OUTPUT

Every system call of the run must be allowed by the unit's SystemCallFilter= lines (groups
expanded with systemd-analyze syscall-filter), and every socket() family must be among its
RestrictAddressFamilies=. A call the filter refuses would end the service with SIGSYS (or
fail with SystemCallErrorNumber=) although it works when run by hand.
"""

import re
import subprocess
import sys


def groups():
    out = subprocess.run(["systemd-analyze", "syscall-filter"], check=True,
                         capture_output=True, text=True).stdout
    table, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = table.setdefault(line.strip(), set())
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.add(line.strip())
    return table


def expand(names, table, seen=None):
    seen = set() if seen is None else seen
    out = set()
    for name in names:
        if name.startswith("@"):
            if name not in table:
                sys.exit(f"syscalls.py: unknown group {name}")
            if name not in seen:
                seen.add(name)
                out |= expand(table[name], table, seen)
        else:
            out.add(name)
    return out


def directives(unit, key):
    values = []
    for line in open(unit, encoding="utf-8"):
        if line.startswith(key + "="):
            values.append(line[len(key) + 1:].strip())
    return values


def main():
    unit, trace = sys.argv[1], sys.argv[2]
    table = groups()
    filters = directives(unit, "SystemCallFilter")
    if not filters:
        sys.exit(f"syscalls.py: {unit} has no SystemCallFilter=")
    allowed = None
    for value in filters:
        deny = value.startswith("~")
        names = expand(value.lstrip("~").split(), table)
        if allowed is None:
            allowed = expand(["@known"], table) - names if deny else names
        elif deny:
            allowed -= names
        else:
            allowed |= names

    used, families = set(), set()
    call = re.compile(r"^\d+\s+([a-z_0-9]+)\((.*)")
    for line in open(trace, encoding="utf-8", errors="replace"):
        m = call.match(line)
        if not m:
            continue
        used.add(m.group(1))
        if m.group(1) == "socket":
            families.add(m.group(2).split(",")[0])
    if not used:
        sys.exit(f"syscalls.py: no system call found in {trace}")
    refused = sorted(used - allowed)
    restrict = set(" ".join(directives(unit, "RestrictAddressFamilies")).split())
    bad_families = sorted(families - restrict)
    print(f"syscalls.py: {len(used)} distinct system calls, socket families "
          f"{' '.join(sorted(families))}; filter allows {len(allowed)} calls")
    if refused or bad_families:
        if refused:
            print("syscalls.py: FAIL: refused by SystemCallFilter: " + " ".join(refused))
        if bad_families:
            print("syscalls.py: FAIL: refused by RestrictAddressFamilies: " +
                  " ".join(bad_families))
        sys.exit(1)


if __name__ == "__main__":
    main()
