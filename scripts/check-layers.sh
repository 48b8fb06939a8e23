#!/usr/bin/env bash
# Fails when a subsystem includes a layer above it, or when files include each other round in a
# cycle. The layers, lowest first:
#   log/      the log: includes only log/
#   forward/  the forwarder: includes forward/ and log/
#   app/      start-up, driver, command line: includes app/, forward/ and log/
#   service/  the Windows service host, a companion: includes service/, app/, forward/ and log/;
#             nothing includes it
#   check/    the rule-file check, a companion program: includes check/, app/, forward/, log/
#   stats/    the log analyser, a companion program: includes stats/ and log/
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=([log]="log" [forward]="forward log" [app]="app forward log"
  [service]="service app forward log" [check]="check app forward log" [stats]="stats log")
status=0
for layer in log forward app service check stats; do
  while IFS= read -r line; do
    file=${line%%:*}
    dir=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$line")
    if [[ " ${allowed[$layer]} " != *" $dir "* ]]; then
      echo "layering: $file includes $dir/ (a layer above $layer/): ${line#*:}"
      status=1
    fi
  done < <(grep -H -E '^#include "[a-z_]+/' "$layer"/*.h "$layer"/*.cpp || true)
done

# A header and its sources (x.h, x.cpp, x_posix.cpp, x_windows.cpp, x_linux.cpp) are one unit: no
# unit may include, directly or through others, a unit that includes it back.
unit() { sed -E 's/\.(h|cpp)$//; s/_(posix|windows|linux)$//' <<<"$1"; }
edges=$(for layer in log forward app service check stats; do
  grep -H -E '^#include "[a-z_]+/' "$layer"/*.h "$layer"/*.cpp || true
done | while IFS= read -r line; do
  from=$(unit "${line%%:*}")
  to=$(unit "$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$line")")
  [[ $from == "$to" ]] || echo "$from $to"
done)
if ! loops=$(tsort <<<"$edges" 2>&1 >/dev/null); then
  echo "include cycle: each of these units includes another of them that includes it back:"
  grep -v 'input contains a loop' <<<"$loops" | sed 's/^tsort: /  /' | sort -u
  status=1
fi
exit $status
