// The HTML page: one file, its charts drawn as inline SVG, nothing fetched and no script.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "log/line.h"
#include "stats/report.h"
#include "stats/report_support.h"

namespace pf::stats {
namespace {

// The first eight colours go to named rules by position and the ninth, index 8, to the "other
// rules" line. Raising kSeriesShown needs more colours here and a new index for that line.
constexpr const char* kPalette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                    "#8c564b", "#e377c2", "#17becf", "#7f7f7f"};
constexpr std::size_t kSeriesShown = 8;  // more rules go into one "other rules" line

std::string num(std::uint64_t v) { return std::to_string(v); }

// Formats with a fixed number of decimals, rounding the rest; one decimal is the default used for
// SVG coordinates.
std::string fixed(double v, int decimals = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// One line of a chart. values[i] belongs to the period times[i] given to lineChart, so both must
// have the same length. The name is raw text and is escaped only where it is drawn.
struct Series {
  std::string name;
  std::string colour;
  std::vector<std::uint64_t> values;
};

// Periods of the page's charts: the analysis's own, made longer until a chart has at most
// 400 points.
std::int64_t chartStep(std::int64_t step, std::int64_t span) {
  const std::int64_t steps[] = {60, 3600, 86400, 7 * 86400};
  for (const auto s : steps) {
    // A step is taken if it is no shorter than the analysis's own and the span holds at most 400
    // of it. For minute buckets over two days, 172800 / 60 is 2880 and too many, while 172800 /
    // 3600 is 48, so the chart uses hours.
    if (s >= step && span / s <= 400) return s;
  }
  // Weeks are the longest step, used even where the span holds more than 400 of them.
  return 7 * 86400;
}

// Draws the series into one SVG with a shared vertical scale, so their heights can be compared.
// Grid and labels come first because SVG paints in document order, which leaves the lines on top.
std::string lineChart(const std::string& title, const std::vector<std::int64_t>& times,
                      const std::vector<Series>& series, std::int64_t step) {
  constexpr int W = 960, H = 280, L = 60, R = 60, T = 30, B = 40;
  // Starting at 1 keeps the scale from dividing by zero when all values are 0; such lines then lie
  // on the base line.
  std::uint64_t top = 1;
  for (const auto& s : series) {
    for (const auto v : s.values) top = std::max(top, v);
  }
  const double plotW = W - L - R;
  const double plotH = H - T - B;
  const std::size_t n = times.size();
  // Spreads the periods evenly from the left margin to the right one. A single period would divide
  // by n - 1 = 0, so it is put in the middle, at 60 + 840 / 2 = 480.
  auto x = [&](std::size_t i) {
    return L + (n <= 1 ? plotW / 2 : plotW * static_cast<double>(i) / static_cast<double>(n - 1));
  };
  // SVG's y grows downwards, so the value is subtracted from the base line: 0 lands on 240 and the
  // highest value on 30.
  auto y = [&](std::uint64_t v) {
    return T + plotH - plotH * static_cast<double>(v) / static_cast<double>(top);
  };
  std::string svg = "<svg viewBox=\"0 0 " + std::to_string(W) + " " + std::to_string(H) +
                    "\" role=\"img\" aria-label=\"" + htmlText(title) + "\">\n";
  svg += "<text x=\"" + std::to_string(L) + "\" y=\"18\" class=\"title\">" + htmlText(title) +
         "</text>\n";
  // Five grid lines at quarters of the top value. The integer division rounds the value before its
  // height is computed, so each label is exact for its line: a top of 10 gives 0, 2, 5, 7 and 10.
  // A top below 4 makes some of the lines coincide.
  for (int g = 0; g <= 4; ++g) {
    const std::uint64_t v = top * static_cast<std::uint64_t>(g) / 4;
    const std::string gy = fixed(y(v));
    svg += "<line x1=\"" + std::to_string(L) + "\" x2=\"" + std::to_string(W - R) + "\" y1=\"" +
           gy + "\" y2=\"" + gy + "\" class=\"grid\"/>";
    svg += "<text x=\"" + std::to_string(L - 6) + "\" y=\"" + gy +
           "\" class=\"axis\" text-anchor=\"end\" dominant-baseline=\"middle\">" + num(v) +
           "</text>\n";
  }
  const std::size_t ticks = std::min<std::size_t>(n, 6);
  for (std::size_t k = 0; k < ticks; ++k) {
    // Picks at most six evenly spaced periods, including the first and the last: 25 periods give
    // 0, 4, 9, 14, 19 and 24. The test for a single tick avoids dividing by zero.
    const std::size_t i = ticks <= 1 ? 0 : k * (n - 1) / (ticks - 1);
    std::string label = logging::formatStamp(times[i]);
    // Steps of a day or more keep only the stamp's first 10 characters, shorter steps 16, which
    // leaves room for six labels.
    label = step >= 86400 ? label.substr(0, 10) : label.substr(0, 16);
    // The outer labels grow inwards from the edges of the plot so that they do not run out of the
    // picture; a lone label is centred on its point.
    const char* anchor = k + 1 == ticks && ticks > 1 ? "end"
                         : k == 0 && ticks > 1       ? "start"
                                                     : "middle";
    svg += "<text x=\"" + fixed(x(i)) + "\" y=\"" + std::to_string(H - B + 18) +
           "\" class=\"axis\" text-anchor=\"" + anchor + "\">" + label + "</text>\n";
  }
  for (const auto& s : series) {
    std::string points;
    for (std::size_t i = 0; i < s.values.size(); ++i) {
      points += fixed(x(i)) + "," + fixed(y(s.values[i])) + " ";
    }
    // The title element is what browsers show as a tooltip. printableText must run before
    // htmlText, so that whatever it writes is also escaped for markup.
    svg += "<polyline fill=\"none\" stroke=\"" + s.colour + "\" stroke-width=\"2\" points=\"" +
           points + "\"><title>" + htmlText(printableText(s.name)) + "</title></polyline>\n";
    // Points of their own where there are few: a single period is no line.
    if (s.values.size() <= 60) {
      for (std::size_t i = 0; i < s.values.size(); ++i) {
        svg += "<circle cx=\"" + fixed(x(i)) + "\" cy=\"" + fixed(y(s.values[i])) +
               "\" r=\"3.5\" fill=\"" + s.colour + "\"><title>" + htmlText(printableText(s.name)) +
               ": " + num(s.values[i]) + "</title></circle>";
      }
      svg += "\n";
    }
  }
  svg += "</svg>\n";
  return svg;
}

// Lists the names in series order with the same colours as the lines, so it has to be given the
// very series the chart drew.
std::string legend(const std::vector<Series>& series) {
  std::string out = "<ul class=\"legend\">";
  for (const auto& s : series) {
    out += "<li><span class=\"swatch\" style=\"background:" + s.colour + "\"></span>" +
           htmlText(printableText(s.name)) + "</li>";
  }
  return out + "</ul>\n";
}

// Draws one bar per value; labels[i] is read for each value, so there must be at least as many
// labels as values. The caller's values include an overflow bin, so there is at least one bar to
// divide the width by.
std::string barChart(const std::string& title, const std::vector<std::string>& labels,
                     const std::vector<std::uint64_t>& values) {
  constexpr int W = 960, H = 280, L = 60, R = 20, T = 30, B = 50;
  std::uint64_t top = 1;
  for (const auto v : values) top = std::max(top, v);
  const double plotW = W - L - R;
  const double plotH = H - T - B;
  // Each value gets an equal slot, of which the bar takes the middle 80 percent. The label's
  // centre, bx + 0.4 of a slot, is therefore the slot's own middle.
  const double slot = plotW / static_cast<double>(values.size());
  std::string svg = "<svg viewBox=\"0 0 " + std::to_string(W) + " " + std::to_string(H) +
                    "\" role=\"img\" aria-label=\"" + htmlText(title) + "\">\n";
  svg += "<text x=\"" + std::to_string(L) + "\" y=\"18\" class=\"title\">" + htmlText(title) +
         "</text>\n";
  for (int g = 0; g <= 4; ++g) {
    const std::uint64_t v = top * static_cast<std::uint64_t>(g) / 4;
    const std::string gy =
        fixed(T + plotH - plotH * static_cast<double>(v) / static_cast<double>(top));
    svg += "<line x1=\"" + std::to_string(L) + "\" x2=\"" + std::to_string(W - R) + "\" y1=\"" +
           gy + "\" y2=\"" + gy + "\" class=\"grid\"/>";
    svg += "<text x=\"" + std::to_string(L - 6) + "\" y=\"" + gy +
           "\" class=\"axis\" text-anchor=\"end\" dominant-baseline=\"middle\">" + num(v) +
           "</text>\n";
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A rect is placed by its top edge, hence its y is the base line less the height. A value of 0
    // gives a bar of height 0 that still has its label.
    const double h = plotH * static_cast<double>(values[i]) / static_cast<double>(top);
    const double bx = L + slot * static_cast<double>(i) + slot * 0.1;
    svg += "<rect x=\"" + fixed(bx) + "\" y=\"" + fixed(T + plotH - h) + "\" width=\"" +
           fixed(slot * 0.8) + "\" height=\"" + fixed(h) + "\" class=\"bar\"><title>" +
           htmlText(labels[i]) + ": " + num(values[i]) + "</title></rect>";
    svg += "<text x=\"" + fixed(bx + slot * 0.4) + "\" y=\"" + std::to_string(H - B + 16) +
           "\" class=\"axis\" text-anchor=\"middle\">" + htmlText(labels[i]) + "</text>\n";
  }
  svg += "</svg>\n";
  return svg;
}

// Names a histogram bound in the largest fitting unit: 50 gives "≤0.50 s", 500 "≤5 s", 30000 "≤5
// min" and 360000 "≤1 h". From one second on the division drops any remainder, so 9000 would read
// "≤1 min"; bounds should be whole numbers of their unit.
std::string durationLabel(std::uint64_t centis) {
  if (centis < 100) return "≤" + fixed(static_cast<double>(centis) / 100.0, 2) + " s";
  if (centis < 6000) return "≤" + num(centis / 100) + " s";
  if (centis < 360000) return "≤" + num(centis / 6000) + " min";
  return "≤" + num(centis / 360000) + " h";
}

}  // namespace

// Appends the page from top to bottom: styles, summary, charts over time, the duration chart, the
// table per rule and the counts that belong to no rule. The rules keep the order of shownRules
// throughout, which decides both the colours and the table rows.
std::string renderHtml(const Analysis& a, const ReportOptions& o) {
  const auto rules = shownRules(a, o);
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>portForward log report</title>\n<style>\n"
      "body{font-family:system-ui,sans-serif;margin:2em auto;max-width:1000px;color:#222;"
      "padding:0 1em}\n"
      "h1{font-size:1.5em}h2{font-size:1.15em;margin-top:2em}\n"
      "svg{width:100%;height:auto;background:#fafafa;border:1px solid #ddd}\n"
      ".title{font-size:15px;font-weight:600}.axis{font-size:11px;fill:#555}\n"
      ".grid{stroke:#e2e2e2}.bar{fill:#1f77b4}\n"
      "table{border-collapse:collapse;font-size:0.9em;width:100%}\n"
      "th,td{padding:0.3em 0.6em;border-bottom:1px solid #ddd;text-align:right}\n"
      "th:first-child,td:first-child{text-align:left;word-break:break-all}\n"
      "td.bad{color:#c00;font-weight:600}\n"
      ".legend{list-style:none;padding:0;display:flex;flex-wrap:wrap;gap:0.4em 1.2em;"
      "font-size:0.85em}\n"
      ".swatch{display:inline-block;width:0.9em;height:0.9em;margin-right:0.4em;"
      "vertical-align:middle}\n"
      "</style>\n</head>\n<body>\n<h1>portForward log report</h1>\n";
  out += "<p>" + num(a.lines()) + " lines";
  // The last time is dereferenced on the strength of this test alone, so the analysis must set
  // both times together.
  if (a.firstTime()) {
    out += " from " + logging::formatStamp(*a.firstTime()) + " to " +
           logging::formatStamp(*a.lastTime());
  }
  out += "; " + num(a.starts().size()) + " process starts; " + num(rules.size()) +
         " rules shown.</p>\n";

  // Over time, per rule.
  const std::int64_t own = a.options().bucketSeconds;
  // Both conditions matter: the code below divides by a step and reads the first and last bucket,
  // which an empty collection does not have.
  if (own > 0 && !a.buckets().empty()) {
    const std::int64_t span = a.buckets().rbegin()->first - a.buckets().begin()->first;
    const std::int64_t step = chartStep(own, span);
    // Rounds the first period down to a multiple of the chart's step. With hours, buckets from
    // 7500 to 14400 start at 7200 and give (14400 - 7200) / 3600 + 1 = 3 points.
    const std::int64_t from = a.buckets().begin()->first / step * step;
    const auto points = static_cast<std::size_t>((a.buckets().rbegin()->first - from) / step + 1);
    std::vector<std::int64_t> times(points);
    // Every step between the first and last period gets a point, so periods without a bucket are
    // drawn as 0 instead of being bridged by the line.
    for (std::size_t i = 0; i < points; ++i) times[i] = from + static_cast<std::int64_t>(i) * step;
    // The rules arrive with the busiest first, so those named in the chart are the ones with the
    // most connections.
    const std::size_t named = std::min(rules.size(), kSeriesShown);
    std::vector<Series> conns(named), fails(named);
    for (std::size_t k = 0; k < named; ++k) {
      conns[k] = fails[k] = {rules[k]->remark, kPalette[k], std::vector<std::uint64_t>(points)};
    }
    // The failures' line is copied from the connections' one, name and colour included. This has
    // to happen before counting starts, while its values are still zeros.
    if (rules.size() > named) {
      conns.push_back({"other rules", kPalette[8], std::vector<std::uint64_t>(points)});
      fails.push_back(conns.back());
    }
    std::vector<std::uint64_t> starts(points);
    for (const auto& [at, b] : a.buckets()) {
      const auto i = static_cast<std::size_t>((at - from) / step);
      starts[i] += b.starts;
      for (std::size_t k = 0; k < rules.size(); ++k) {
        // Bucket counts are indexed by the rule's place in a.rules(), not by its place among the
        // shown rules, so it is recovered from the pointer.
        const auto ri = static_cast<std::size_t>(rules[k] - a.rules().data());
        if (ri >= b.rules.size()) continue;
        // Rules past the named ones share the last series: with ten rules, k = 8 and k = 9 both
        // give 8. With eight or fewer, k stays below `named` and no such series is needed.
        const std::size_t s = std::min(k, named);
        // Adds instead of assigning, because several buckets may fall into one longer step and
        // several rules into "other rules".
        conns[s].values[i] += b.rules[ri].connections;
        fails[s].values[i] += b.rules[ri].failures;
      }
    }
    out += "<h2>Connections per " + bucketWord(step) + "</h2>\n";
    out += lineChart("Connections accepted", times, conns, step) + legend(conns);
    out += "<h2>Failures per " + bucketWord(step) + "</h2>\n";
    out += lineChart("Connect, copy and listen failures", times, fails, step) + legend(fails);
    std::string restarts;
    for (const auto t : a.starts()) restarts += "<li>" + logging::formatStamp(t) + "</li>";
    if (!restarts.empty()) {
      out += "<h2>Process starts</h2>\n<p>A start cuts every relay open at that moment.</p>\n<ul>" +
             restarts + "</ul>\n";
    }
  }

  // Durations of all shown rules.
  std::vector<std::uint64_t> bins(kDurationBounds.size() + 1);
  // Sums the ranges of all shown rules. Relays longer than the last bound are in no range, so the
  // extra last bin gets the histogram's count less those in bounds: 10 relays with 8 in bounds add
  // 2.
  for (const RuleStats* r : rules) {
    std::uint64_t inBounds = 0;
    for (std::size_t b = 0; b < kDurationBounds.size(); ++b) {
      bins[b] += r->durationBuckets[b];
      inBounds += r->durationBuckets[b];
    }
    if (r->durations) bins.back() += r->durations->count() - inBounds;
  }
  std::vector<std::string> labels;
  for (const auto b : kDurationBounds) labels.push_back(durationLabel(b));
  // This label is fixed text for the extra bin, so it must be changed together with the last of
  // kDurationBounds.
  labels.push_back(">6 h");
  out += "<h2>Relay durations</h2>\n" + barChart("Relays by duration", labels, bins);

  out +=
      "<h2>Per rule</h2>\n<table>\n<thead><tr><th>rule</th><th>accepted</th>"
      "<th>completed</th><th>open</th><th>connect failed</th><th>copy failed</th>"
      "<th>listen failed</th><th>p50 s</th><th>p90 s</th><th>p99 s</th><th>max s</th>"
      "<th>total s</th></tr></thead>\n<tbody>\n";
  for (const RuleStats* r : rules) {
    const DurationHistogram* h = r->durations.get();
    // Formats a failure count, marked as bad when it is above zero.
    auto cell = [](std::uint64_t v) {
      return std::string(v > 0 ? "<td class=\"bad\">" : "<td>") + num(v) + "</td>";
    };
    std::string failures;
    // Collects the kinds that occurred as "name count" pairs. They become the tooltip of the
    // total, so the table needs just one column for connect failures.
    for (std::size_t k = 0; k < kConnectFailureKinds; ++k) {
      if (r->connectFailures[k] == 0) continue;
      failures += (failures.empty() ? "" : ", ") +
                  std::string(connectFailureName(static_cast<ConnectFailure>(k))) + " " +
                  num(r->connectFailures[k]);
    }
    out += "<tr><td>" + htmlText(printableText(r->remark)) + "</td><td>" + num(r->accepted) +
           "</td><td>" + num(r->completed) + "</td><td>" + num(r->open) + "</td>";
    out += (r->connectFailureCount() > 0 ? "<td class=\"bad\" title=\"" + htmlText(failures) + "\">"
                                         : std::string("<td>")) +
           num(r->connectFailureCount()) + "</td>";
    out += cell(r->copyFailures) + cell(r->listenFailures);
    // A rule without a histogram shows "-" for its quantiles and maximum, as there is nothing to
    // measure, but its total is a plain 0.00.
    for (const double q : {0.5, 0.9, 0.99}) {
      out += "<td>" + (h != nullptr ? centisText(h->quantileCentis(q)) : "-") + "</td>";
    }
    out += "<td>" + (h != nullptr ? centisText(h->maxCentis()) : "-") + "</td><td>" +
           (h != nullptr ? centisText(h->totalCentis()) : "0.00") + "</td></tr>\n";
  }
  out += "</tbody>\n</table>\n";
  // These counts come from the whole analysis and do not change with the rules shown.
  out += "<p>Lines not per rule: " + num(a.acceptFailures()) + " accept failures, " +
         num(a.dconnCloseFailures() + a.sconnCloseFailures()) + " close failures; " +
         num(a.lineKinds()[static_cast<std::size_t>(LineKind::Other)]) + " other, " +
         num(a.lineKinds()[static_cast<std::size_t>(LineKind::Torn)]) + " torn, " +
         num(a.lineKinds()[static_cast<std::size_t>(LineKind::TooLong)]) + " too long, " +
         num(a.lineKinds()[static_cast<std::size_t>(LineKind::InvalidUtf8)]) +
         " not UTF-8.</p>\n</body>\n</html>\n";
  return out;
}

}  // namespace pf::stats
