#!/usr/bin/env bash
# The analyser's speed on a large log, beside the floor of reading it (wc -l) and beside lnav
# answering the same question (connections per rule), all on the same file from the page cache,
# in interleaved rounds. Writes bench/results/stats-latest.md. As root (the load runs in a network
# namespace of its own):
#
#   bash bench/stats/run.sh            a 4 GB log, 3 rounds
#   bash bench/stats/run.sh 8 5        an 8 GB log, 5 rounds
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
size=${1:-4}
rounds=${2:-3}

bash scripts/install-deps.sh
bash scripts/install-deps.sh --only lnav time
cmake --preset release >/dev/null
cmake --build --preset release -j 4 --target portForward portForward-stats >/dev/null
stats="$root/build/release/portForward-stats"

work=$(mktemp -d /var/tmp/pf-stats-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
free=$(df --output=avail -BG "$work" | tail -1 | tr -dc 0-9)
if ((free < size + 2)); then
  echo "need $((size + 2)) GB free in $work, have $free GB" >&2
  exit 1
fi

echo "== recording a run of the forwarder under load"
unshare -n python3 bench/stats/load.py build/release/portForward "$work/load" 3000
echo "== generating a ${size} GB log from it"
python3 bench/stats/gen.py "$work/load/portForward.log" "$work/big.log" "$size" 24
bytes=$(stat -c %s "$work/big.log")
cat "$work/big.log" >/dev/null  # into the page cache

lnavQuery=";SELECT substr(log_body, 7, length(log_body) - 7) AS rule, count(*) AS n FROM logfmt_log WHERE log_body LIKE '\"新连接: %' GROUP BY rule ORDER BY rule"

# One timed run: elapsed seconds, user+system seconds and peak memory (KiB) on one line.
timed() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >"$work/out" 2>"$work/err" || {
    cat "$work/err" >&2
    return 1
  }
  cat "$work/time"
}

declare -a tStats tWc tLnav mStats mLnav
for ((r = 1; r <= rounds; r++)); do
  echo "== round $r"
  read -r e u s m < <(timed taskset -c 2 "$stats" "$work/big.log")
  tStats+=("$e") mStats+=("$m")
  cp "$work/out" "$work/report.txt"
  read -r e u s m < <(timed taskset -c 2 wc -l "$work/big.log")
  tWc+=("$e")
  read -r e u s m < <(timed taskset -c 2 lnav -n -c "$lnavQuery" "$work/big.log")
  tLnav+=("$e") mLnav+=("$m")
  cp "$work/out" "$work/lnav.txt"
  echo "   portForward-stats ${tStats[-1]} s, wc -l ${tWc[-1]} s, lnav ${tLnav[-1]} s"
done

# The same answer: connections per rule from lnav and from the analyser.
"$stats" --csv "$work/big.log" | awk -F, 'NR > 1 && $4 > 0 { print $1, $4 }' | sort >"$work/ours"
awk 'NR > 1 { n = $NF; $NF = ""; sub(/ +$/, ""); sub(/^ +/, ""); print $0, n }' "$work/lnav.txt" |
  sort >"$work/theirs"
if diff -q "$work/ours" "$work/theirs" >/dev/null; then
  agree="yes ($(wc -l <"$work/ours") rules)"
else
  agree="NO"
  diff "$work/ours" "$work/theirs" | head -20 >&2
fi

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
ts=$(median "${tStats[@]}")
tw=$(median "${tWc[@]}")
tl=$(median "${tLnav[@]}")
gbs() { awk -v b="$bytes" -v t="$1" 'BEGIN { printf "%.2f", b / t / 1e9 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
lines=$(head -1 "$work/report.txt" | sed -E 's/.*: ([0-9]+) lines.*/\1/')
starts=$(head -1 "$work/report.txt" | sed -E 's/.*, ([0-9]+) starts?,.*/\1/')

out="bench/results/stats-latest.md"
{
  echo "# portForward-stats on a generated log"
  echo
  echo "$(date -u +%Y-%m-%d), $(nproc) cores ($(lscpu | sed -n 's/^Model name: *//p' | head -1)), one core each"
  echo "(taskset -c 2), the file in the page cache, medians of $rounds interleaved rounds."
  echo "The log: $bytes bytes, $lines lines, a recorded run of the forwarder under load"
  echo "(bench/stats/load.py) replayed by bench/stats/gen.py over $starts days (a restart a day),"
  echo "96 rules."
  echo
  echo "| what | seconds | GB/s | × wc -l | peak memory |"
  echo "|---|---:|---:|---:|---:|"
  echo "| portForward-stats, per-rule report with percentiles | $ts | $(gbs "$ts") | $(ratio "$tw" "$ts") | $(median "${mStats[@]}") KiB |"
  echo "| wc -l (reading the bytes) | $tw | $(gbs "$tw") | 1.00 | |"
  echo "| lnav -n, connections per rule | $tl | $(gbs "$tl") | $(ratio "$tw" "$tl") | $(median "${mLnav[@]}") KiB |"
  echo
  echo "Rounds (s): portForward-stats ${tStats[*]}; wc -l ${tWc[*]}; lnav ${tLnav[*]}."
  echo "lnav's connections per rule agree with the report's: $agree."
  echo
  echo '```'
  head -12 "$work/report.txt"
  echo '```'
} >"$out"
cat "$out"
