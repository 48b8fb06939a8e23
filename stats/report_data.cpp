// The reports for programs: JSON, CSV and the Prometheus text format.
#include <string>

#include "log/line.h"
#include "stats/report.h"
#include "stats/report_support.h"

namespace pf::stats {
namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

// Holds the text of one rule's duration figures, ready to print. The "0.00" defaults are what a
// rule without a histogram shows, so numeric columns and JSON number fields stay numeric instead
// of being empty.
struct Durations {
  std::uint64_t count = 0;
  std::string p50 = "0.00", p90 = "0.00", p99 = "0.00", max = "0.00", total = "0.00";
};

// Reads the rule's histogram if it has one; with a null pointer the defaults stand and count stays
// 0. Times are hundredths of a second, so a quantile of 125 becomes "1.25".
Durations durationsOf(const RuleStats& r) {
  Durations d;
  if (const DurationHistogram* h = r.durations.get()) {
    d.count = h->count();
    d.p50 = centisText(h->quantileCentis(0.50));
    d.p90 = centisText(h->quantileCentis(0.90));
    d.p99 = centisText(h->quantileCentis(0.99));
    d.max = centisText(h->maxCentis());
    d.total = centisText(h->totalCentis());
  }
  return d;
}

// Gives a rule's position in a.rules() by pointer subtraction, so `r` must point into that very
// array; a pointer to a copy of a rule would be undefined behaviour. The position in the shown
// list will not do, because that list is sorted and filtered: the analysis's third rule may be
// shown first, yet its bucket counts stay at index 2.
std::size_t indexOf(const Analysis& a, const RuleStats* r) {
  return static_cast<std::size_t>(r - a.rules().data());
}

}  // namespace

// Builds the document by plain concatenation, so each piece has to bring its own commas and
// brackets. Strings from the log go through jsonString, while counts and durations are written
// bare as JSON numbers.
std::string renderJson(const Analysis& a, const ReportOptions& o) {
  const auto rules = shownRules(a, o);
  std::string out = "{\n  \"lines\": " + num(a.lines()) + ",\n";
  // An analysis without a time gives a bare null here, not a quoted string; the last time below is
  // handled alike.
  out += "  \"first\": " +
         (a.firstTime() ? jsonString(logging::formatStamp(*a.firstTime())) : "null") + ",\n";
  out +=
      "  \"last\": " + (a.lastTime() ? jsonString(logging::formatStamp(*a.lastTime())) : "null") +
      ",\n";
  out += "  \"line_kinds\": {";
  // The enum's value is also the index into the counts, and kinds with a count of 0 are written
  // too, so a consumer finds the same keys in each report.
  for (std::size_t k = 0; k < kLineKinds; ++k) {
    out += (k == 0 ? "" : ", ") + jsonString(lineKindName(static_cast<LineKind>(k))) + ": " +
           num(a.lineKinds()[k]);
  }
  out += "},\n  \"starts\": [";
  for (std::size_t i = 0; i < a.starts().size(); ++i) {
    out += (i == 0 ? "" : ", ") + jsonString(logging::formatStamp(a.starts()[i]));
  }
  out += "],\n";
  out += "  \"accept_failures\": " + num(a.acceptFailures()) + ",\n";
  out += "  \"dconn_close_failures\": " + num(a.dconnCloseFailures()) + ",\n";
  out += "  \"sconn_close_failures\": " + num(a.sconnCloseFailures()) + ",\n";
  out += "  \"unacknowledged_closes\": " + num(a.unacknowledgedCloses()) + ",\n";
  out += "  \"unacknowledged_bytes\": " + num(a.unacknowledgedBytes()) + ",\n";
  // null says that there was no tally, which differs from a tally of 0.
  out += "  \"last_tally\": " + (a.lastTally() ? std::to_string(*a.lastTally()) : "null") + ",\n";
  out += "  \"rules\": [";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const RuleStats& r = *rules[i];
    const Durations d = durationsOf(r);
    // The separator goes before each entry, so the last one leaves no trailing comma, which JSON
    // would reject.
    out += i == 0 ? "\n" : ",\n";
    out += "    {\"rule\": " + jsonString(r.remark) + ", \"listen\": " + jsonString(r.listen) +
           ", \"target\": " + jsonString(r.target) + ",\n";
    out += "     \"accepted\": " + num(r.accepted) + ", \"completed\": " + num(r.completed) +
           ", \"open\": " + num(r.open) + ", \"cut_by_restart\": " + num(r.cutByRestart) + ",\n";
    out += "     \"connect_failures\": {";
    for (std::size_t k = 0; k < kConnectFailureKinds; ++k) {
      out += (k == 0 ? "" : ", ") + jsonString(connectFailureName(static_cast<ConnectFailure>(k))) +
             ": " + num(r.connectFailures[k]);
    }
    out += "},\n     \"copy_failures\": " + num(r.copyFailures) +
           ", \"copy_failed_bytes\": " + num(r.copyFailedBytes) +
           ", \"listen_failures\": " + num(r.listenFailures) + ",\n";
    // The duration texts are unquoted on purpose: two decimals as in 1.25 are a valid JSON number.
    // The closing "}}" ends both the durations and the rule.
    out += "     \"durations\": {\"relays\": " + num(d.count) + ", \"p50\": " + d.p50 +
           ", \"p90\": " + d.p90 + ", \"p99\": " + d.p99 + ", \"max\": " + d.max +
           ", \"total\": " + d.total + "}}";
  }
  // Without a shown rule the list closes on the same line, as "[]".
  out += rules.empty() ? "]" : "\n  ]";
  // Both bucket keys are absent, not null or empty, when the analysis has no bucket length.
  if (a.options().bucketSeconds > 0) {
    out += ",\n  \"bucket\": " + jsonString(bucketWord(a.options().bucketSeconds)) +
           ",\n  \"buckets\": [";
    bool firstBucket = true;
    for (const auto& [at, b] : a.buckets()) {
      out += firstBucket ? "\n" : ",\n";
      firstBucket = false;
      // The sums cover the shown rules only, so filtering the rules changes them; the starts and
      // tallies of the same period are taken from the bucket as they are.
      BucketCounts all;
      std::string per;
      for (const RuleStats* r : rules) {
        const std::size_t i = indexOf(a, r);
        // A bucket's rule list can be shorter than the analysis's. A rule beyond its end counts as
        // idle in that period, and without this check the next line would read past the end.
        if (i >= b.rules.size()) continue;
        const BucketCounts& c = b.rules[i];
        all.connections += c.connections;
        all.failures += c.failures;
        if (c.connections == 0 && c.failures == 0) continue;
        // Idle rules are skipped above, so the comma depends on whether `per` has text yet and not
        // on the loop's position. The explicit std::string is needed because two character
        // pointers cannot be added.
        per += (per.empty() ? "" : ", ") + std::string("{\"rule\": ") + jsonString(r->remark) +
               ", \"connections\": " + num(c.connections) + ", \"failures\": " + num(c.failures) +
               "}";
      }
      // The period is written even when no shown rule was active in it; its rule list is then
      // empty and its sums are 0.
      out += "    {\"from\": " + jsonString(logging::formatStamp(at)) +
             ", \"starts\": " + num(b.starts) + ", \"connections\": " + num(all.connections) +
             ", \"failures\": " + num(all.failures) +
             ", \"tally_last\": " + (b.hasTally ? std::to_string(b.tallyLast) : "null") +
             ", \"tally_max\": " + (b.hasTally ? std::to_string(b.tallyMax) : "null") +
             ", \"rules\": [" + per + "]}";
    }
    // If firstBucket is still true, no period was written and the list closes as "[]".
    out += firstBucket ? "]" : "\n  ]";
  }
  out += "\n}\n";
  return out;
}

// Gives one of two tables with different headers, chosen by the bucket length: activity per
// period, or totals per rule. They are not combined.
std::string renderCsv(const Analysis& a, const ReportOptions& o) {
  const auto rules = shownRules(a, o);
  std::string out;
  if (a.options().bucketSeconds > 0) {
    // Over time: one row per period and rule, and one for all shown rules.
    out = "from,rule,connections,failures,starts,tally_last,tally_max\n";
    for (const auto& [at, b] : a.buckets()) {
      const std::string from = logging::formatStamp(at);
      BucketCounts all;
      for (const RuleStats* r : rules) {
        const std::size_t i = indexOf(a, r);
        if (i >= b.rules.size()) continue;
        const BucketCounts& c = b.rules[i];
        all.connections += c.connections;
        all.failures += c.failures;
        if (c.connections == 0 && c.failures == 0) continue;
        // Starts and tallies belong to the period and not to a rule, so the three last fields stay
        // empty. The trailing commas keep the row at the header's seven columns.
        out += from + "," + csvField(r->remark) + "," + num(c.connections) + "," + num(c.failures) +
               ",,,\n";
      }
      // The row for the whole period has an empty rule field and follows its rule rows. It is
      // written for idle periods too. A period without a tally leaves both fields empty, so that
      // it cannot be read as a tally of 0.
      out += from + ",," + num(all.connections) + "," + num(all.failures) + "," + num(b.starts) +
             "," + (b.hasTally ? std::to_string(b.tallyLast) : "") + "," +
             (b.hasTally ? std::to_string(b.tallyMax) : "") + "\n";
    }
    return out;
  }
  out = "rule,listen,target,accepted,completed,open,cut_by_restart";
  // The failure columns are named in enum order, and the rows below write r->connectFailures in
  // array order. The two must agree in order and length, or later columns shift under the wrong
  // headings.
  for (std::size_t k = 0; k < kConnectFailureKinds; ++k) {
    out += "," + std::string(connectFailureName(static_cast<ConnectFailure>(k)));
  }
  out += ",copy_failures,copy_failed_bytes,listen_failures,relays,p50,p90,p99,max,total\n";
  for (const RuleStats* r : rules) {
    const Durations d = durationsOf(*r);
    out += csvField(r->remark) + "," + csvField(r->listen) + "," + csvField(r->target) + "," +
           num(r->accepted) + "," + num(r->completed) + "," + num(r->open) + "," +
           num(r->cutByRestart);
    for (const auto v : r->connectFailures) out += "," + num(v);
    out += "," + num(r->copyFailures) + "," + num(r->copyFailedBytes) + "," +
           num(r->listenFailures) + "," + num(d.count) + "," + d.p50 + "," + d.p90 + "," + d.p99 +
           "," + d.max + "," + d.total + "\n";
  }
  return out;
}

// Writes each metric family as a header followed by its samples. Families with a rule label cover
// the shown rules, while the process-wide ones near the end ignore the rule filter.
std::string renderPrometheus(const Analysis& a, const ReportOptions& o) {
  const auto rules = shownRules(a, o);
  std::string out;
  // The format allows one HELP and one TYPE line per metric name, before its samples, so this must
  // be called once per family and outside the loop over rules.
  auto family = [&out](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  // Writes a family with one sample per shown rule; `value` picks the number from the rule. With
  // no rules shown, the header still appears, without samples.
  auto perRule = [&](const char* name, const char* type, const char* help, auto value) {
    family(name, type, help);
    for (const RuleStats* r : rules) {
      out += std::string(name) + "{rule=" + promLabel(r->remark) + "} " + num(value(*r)) + "\n";
    }
  };
  perRule("portforward_connections_total", "counter", "Connections accepted.",
          [](const RuleStats& r) { return r.accepted; });
  perRule("portforward_relays_completed_total", "counter",
          "Relays that ended with their duration line.",
          [](const RuleStats& r) { return r.completed; });
  // These samples carry a second label, the reason, so perRule does not fit and the header is
  // written by hand.
  family("portforward_connect_failures_total", "counter",
         "Connects to the target that failed, by reason.");
  for (const RuleStats* r : rules) {
    for (std::size_t k = 0; k < kConnectFailureKinds; ++k) {
      out += "portforward_connect_failures_total{rule=" + promLabel(r->remark) + ",reason=\"" +
             std::string(connectFailureName(static_cast<ConnectFailure>(k))) + "\"} " +
             num(r->connectFailures[k]) + "\n";
    }
  }
  perRule("portforward_copy_failures_total", "counter", "Directions of a relay that failed.",
          [](const RuleStats& r) { return r.copyFailures; });
  perRule("portforward_copy_failed_bytes_total", "counter",
          "Bytes copied by directions before they failed.",
          [](const RuleStats& r) { return r.copyFailedBytes; });
  perRule("portforward_listen_failures_total", "counter", "Listens that failed.",
          [](const RuleStats& r) { return r.listenFailures; });
  perRule("portforward_relays_open", "gauge",
          "Relays accepted since the last start that have not ended.",
          [](const RuleStats& r) { return r.open; });

  family("portforward_relay_duration_seconds", "histogram",
         "How long relays lasted, from the accept to the end of both directions.");
  for (const RuleStats* r : rules) {
    const std::string label = "rule=" + promLabel(r->remark);
    // Prometheus buckets are cumulative, while durationBuckets holds separate counts per range.
    // Counts of 2, 3 and 1 with 7 relays in all are written as 2, 5 and 6, then 7 for +Inf.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kDurationBounds.size(); ++b) {
      cumulative += r->durationBuckets[b];
      out += "portforward_relay_duration_seconds_bucket{" + label + ",le=\"" +
             centisText(kDurationBounds[b]) + "\"} " + num(cumulative) + "\n";
    }
    // A rule may have no histogram; its count and sum are then written as 0 so the family stays
    // complete.
    const DurationHistogram* h = r->durations.get();
    const std::uint64_t count = h != nullptr ? h->count() : 0;
    // The +Inf bucket takes the histogram's own count, which also includes relays longer than the
    // last bound. It has to equal the _count sample below.
    out +=
        "portforward_relay_duration_seconds_bucket{" + label + ",le=\"+Inf\"} " + num(count) + "\n";
    out += "portforward_relay_duration_seconds_sum{" + label + "} " +
           centisText(h != nullptr ? h->totalCentis() : 0) + "\n";
    out += "portforward_relay_duration_seconds_count{" + label + "} " + num(count) + "\n";
  }

  family("portforward_process_starts_total", "counter", "Starts of the forwarder.");
  out += "portforward_process_starts_total " + num(a.starts().size()) + "\n";
  family("portforward_accept_failures_total", "counter", "Accepts that failed.");
  out += "portforward_accept_failures_total " + num(a.acceptFailures()) + "\n";
  family("portforward_close_failures_total", "counter",
         "Closes that failed, by side (dconn: the target's, sconn: the client's).");
  out += "portforward_close_failures_total{side=\"dconn\"} " + num(a.dconnCloseFailures()) + "\n";
  out += "portforward_close_failures_total{side=\"sconn\"} " + num(a.sconnCloseFailures()) + "\n";
  family("portforward_unacknowledged_bytes_total", "counter",
         "Bytes sent that a peer never acknowledged before the close.");
  out += "portforward_unacknowledged_bytes_total " + num(a.unacknowledgedBytes()) + "\n";
  // Without a tally line the whole family is left out, since a 0 would claim that no relay was
  // active.
  if (a.lastTally()) {
    family("portforward_connections_active", "gauge",
           "Relays with their target connected, as the last tally line gave them.");
    out += "portforward_connections_active " + std::to_string(*a.lastTally()) + "\n";
  }
  family("portforward_log_lines_total", "counter", "Log lines read, by what they are.");
  for (std::size_t k = 0; k < kLineKinds; ++k) {
    out += "portforward_log_lines_total{kind=\"" +
           std::string(lineKindName(static_cast<LineKind>(k))) + "\"} " + num(a.lineKinds()[k]) +
           "\n";
  }
  return out;
}

}  // namespace pf::stats
