#!/usr/bin/env bash
# Fails when a subsystem includes a layer above it. The layers, lowest first:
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
exit $status
