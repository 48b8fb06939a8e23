// The reports an analysis gives: a terminal table, JSON, CSV, an HTML page and the Prometheus
// text exposition format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stats/analysis.h"

namespace pf::stats {

struct ReportOptions {
  bool errorsOnly = false;  // only rules with failures
  std::size_t top = 0;      // the busiest N rules; 0 for all
  bool colour = false;      // ANSI colours in the terminal report
};

// The rules a report shows: matching --rule, with failures under --errors, the busiest first
// (more connections first, then in order of appearance), at most --top of them.
std::vector<const RuleStats*> shownRules(const Analysis& a, const ReportOptions& o);

std::string renderText(const Analysis& a, const ReportOptions& o);
std::string renderJson(const Analysis& a, const ReportOptions& o);
std::string renderCsv(const Analysis& a, const ReportOptions& o);
std::string renderHtml(const Analysis& a, const ReportOptions& o);
std::string renderPrometheus(const Analysis& a, const ReportOptions& o);

// "1m", "1h" and "1d" in seconds; 0 for anything else.
std::int64_t bucketSecondsOf(const std::string& word);
// The word of a bucket length.
std::string bucketWord(std::int64_t seconds);

// A duration in hundredths of a second as seconds with two decimals: "1.25".
std::string centisText(std::uint64_t centis);

// Columns a string takes on a terminal: wide East Asian characters take two.
std::size_t displayWidth(std::string_view s);

}  // namespace pf::stats
