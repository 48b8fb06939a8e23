"""The chart of a run: grouped bars of each contestant's ratios, drawn by gnuplot."""

import os
import subprocess

# Short names of the table's rows under the chart's bars
CHART_LABELS = {
    "(a) bulk, 1 stream": "a: 1 stream",
    "(b) bulk, 8 streams": "b: 8 streams",
    "(c) connection rate, K cores": "c: conn/s, K",
    "(c) connection rate, K = 1": "c: conn/s, K=1",
    "(d) kept connection, PING": "d: PING req/s",
    "(d) kept connection, PING p50": "d: PING p50 (inv.)",
    "(d) kept connection, PING p99": "d: PING p99 (inv.)",
    "(d) kept connection, SET": "d: SET req/s",
    "(d) kept connection, SET p99": "d: SET p99 (inv.)",
    "(d) kept connection, GET": "d: GET req/s",
    "(d) kept connection, GET p99": "d: GET p99 (inv.)",
    "(c) forwarder CPU per connection, K cores": "c: CPU, K (inv.)",
    "(c) forwarder CPU per connection, K = 1": "c: CPU, K=1 (inv.)",
    "(d) forwarder CPU per request, PING": "d: PING CPU (inv.)",
    "(d) forwarder CPU per request, SET": "d: SET CPU (inv.)",
    "(d) forwarder CPU per request, GET": "d: GET CPU (inv.)",
    "(d) forwarder CPU per request, all three tests": "d: CPU (inv.)",
    "(e) memory per idle relay": "e: B/relay (inv.)",
    "(e) descriptors per idle relay": "e: fd/relay (inv.)",
    "(f) kernel memory per stalled relay": "f: stalled MiB (inv.)",
    "(f) the same, summed over the relay's sockets": "f: sockets (inv.)",
    "(g) 1 stream over a 50 ms path, client sends": "g: 50 ms, out",
    "(g) 1 stream over a 50 ms path, target sends": "g: 50 ms, back",
    "(h) CPU per request, 1000 idle relays beside, over 0": "h: 1000 idle (inv.)",
    "(h) CPU per request, 9000 idle relays beside, over 0": "h: 9000 idle (inv.)",
    "(h) CPU per request, 100 rules, over 1": "h: 100 rules (inv.)",
    "(h) CPU per request, 1000 rules, over 1": "h: 1000 rules (inv.)",
    "(h) descriptors held idle, 1000 rules": "h: fd, 1000 rules (inv.)",
    "(h) start-up, 1000 rules": "h: start-up (inv.)",
    "(c) forwarder's voluntary context switches per connection, K cores": "c: cs, K (inv.)",
    "(c) forwarder's voluntary context switches per connection, K = 1": "c: cs, K=1 (inv.)",
    "(d) forwarder's voluntary context switches per request": "d: cs (inv.)",
    "(s) saturated loop, K = 1, pipelined PING": "s: req/s",
    "(s) forwarder CPU per request, saturated loop": "s: CPU (inv.)",
    "(s) forwarder's voluntary context switches per request": "s: cs (inv.)",
    "(s) forwarder's share of its core": "s: busy",
    "(t) forwarder's system calls per connection, (c) at K = 1": "t: calls (inv.)",
}


def write_chart(chart, contestants, png, workdir):
    """Two panels of grouped bars: ratio to direct, ratio to the best peer; for rows where
    lower is better the inverse is drawn, so higher is better throughout. `chart` holds
    (label, contestant, ratio to direct, ratio to the best peer, higher is better) for each
    row of the report's table."""
    rows = []
    for label, _, _, _, higher in chart:
        if label not in [r[0] for r in rows]:
            rows.append((label, higher))
    names = [c for c in contestants if c != "direct"]
    panels = []
    for idx, title in ((2, "against direct (no forwarder)"), (3, "against the best peer")):
        dat = os.path.join(workdir, f"chart{idx}.dat")
        used = []
        with open(dat, "w") as f:
            for label, higher in rows:
                vals = []
                for name in names:
                    v = next((c[idx] for c in chart if c[0] == label and c[1] == name), None)
                    if v is not None and not higher and v > 0:
                        v = 1.0 / v
                    vals.append("NaN" if v is None else f"{v:.4f}")
                if all(v == "NaN" for v in vals):
                    continue
                f.write('"' + CHART_LABELS.get(label, label) + '" ' + " ".join(vals) + "\n")
                used.append(label)
        panels.append((dat, title, len(used)))
    gp = os.path.join(workdir, "chart.gp")
    with open(gp, "w") as f:
        f.write(f"""set terminal pngcairo size 1800,1200 font "sans,10"
set output "{png}"
set multiplot layout 2,1
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key outside right top
set yrange [0:*]
set xtics nomirror rotate by -30 left
set ylabel "ratio (higher is better)"
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dt 2 lc rgb "black"
set bmargin 9
""")
        for dat, title, count in panels:
            if count == 0:
                continue
            plots = ", ".join(
                f'"{dat}" using {i + 2}:xtic(1) title "{n}"' for i, n in enumerate(names))
            f.write(f'set title "portForward and peers {title}; inv. = shown as the inverse"\n')
            f.write(f"set xrange [-0.5:{count - 0.5}]\n")
            f.write(f"plot {plots}\n")
        f.write("unset multiplot\n")
    subprocess.run(["gnuplot", gp], check=True, timeout=60)
