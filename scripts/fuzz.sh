#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang and runs each one on its seed corpus for a
# bounded time. Exits non-zero when any target finds an input that breaks a property; the
# input is kept under build/fuzz/findings/<target>/.
#
#   scripts/fuzz.sh                 60 seconds per target
#   scripts/fuzz.sh 3600            an hour per target
#   scripts/fuzz.sh 3600 4          an hour per target, 4 jobs at once
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-60}
jobs=${2:-1}
build="$root/build/fuzz"

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(nproc)"

status=0
for t in rules quote cmdline address check line; do
  echo "== fuzz $t: ${seconds}s"
  corpus="$build/corpus/$t"  # grows across runs; fuzz/corpus/$t stays the seed
  findings="$build/findings/$t"
  log="$build/$t.log"
  mkdir -p "$corpus" "$findings"
  known=$(ls "$findings" | wc -l)
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$findings/")
  if ((jobs > 1)); then
    args+=(-jobs="$jobs" -workers="$jobs")
  fi
  # libFuzzer writes the logs of its jobs to the working directory.
  if (cd "$build" && "./${t}_fuzzer" "${args[@]}" "$corpus" "$root/fuzz/corpus/$t") >"$log" 2>&1 &&
     (($(ls "$findings" | wc -l) == known)); then
    grep -E "^stat::number_of_executed_units" "$log" | tail -1 || true
  else
    echo "fuzz $t: FINDING, see $log and $findings/"
    grep -m5 -E "property failed|ERROR: |SUMMARY: " "$log" "$build"/fuzz-*.log 2>/dev/null || true
    status=1
  fi
done
exit $status
