#!/usr/bin/env bash
# Side-by-side benchmark of portForward against haproxy, nginx stream, socat, rinetd and no
# forwarder at all, everything on 127.0.0.1 but the long-path scenario, which runs between two
# network namespaces of its own joined by a delayed link; (h) measures how the cost per request
# grows with idle relays and rules. Writes a Markdown table and a PNG
# chart of the ratios under bench/results/.
#
#   bench/compare/run.sh            3 rounds (about 30 minutes)
#   bench/compare/run.sh --quick    1 round, shorter runs
#
# Other flags go to bench.py (--contestants, --scenarios, --rounds, --extra NAME=BINARY,
# --tag, --keep-tmp); see bench/compare/bench.py --help.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

bash "$repo/scripts/install-deps.sh" --only haproxy nginx libnginx-mod-stream socat rinetd iperf3 \
  wrk redis-server redis-tools gnuplot-nox python3 util-linux cmake ninja-build g++ libasio-dev \
  iproute2 iputils-ping vde-switch vde-wirefilter

# The packaged services are not used: every server here runs with its own configuration.
# portForward is built with the release preset in a build directory of its own, without the
# tests, so the benchmark does not depend on the state of the test tree.
build="$repo/build/compare"
pf="$build/portForward"
custom_pf=0
for a in "$@"; do [[ "$a" == --portforward* ]] && custom_pf=1; done
if ((custom_pf)); then
  : # a build given on the command line is used as it is
elif [[ ! -x "$pf" ]] || [[ -n "$(find "$repo/forward" "$repo/app" "$repo/log" "$repo/CMakeLists.txt" \
  -newer "$pf" \( -name '*.cpp' -o -name '*.h' -o -name CMakeLists.txt \) -print -quit)" ]]; then
  (cd "$repo" && cmake --preset release -B "$build" -DPF_BUILD_TESTS=OFF -DPF_BUILD_BENCH=OFF \
    >/dev/null && cmake --build "$build" --target portForward -j"$(($(nproc) < 8 ? $(nproc) : 8))")
fi

# Relays need two descriptors each: take everything the hard limit allows.
ulimit -n "$(ulimit -Hn)"

child=""
cleanup() {
  if [[ -n "$child" ]] && kill -0 "$child" 2>/dev/null; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT TERM HUP

cd "$repo"
timeout --signal=TERM --kill-after=60 60m /usr/bin/python3 "$here/bench.py" --portforward "$pf" \
  --command "bench/compare/run.sh${*:+ $*}" "$@" &
child=$!
wait "$child"
