// The command line of portForward-stats.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "stats/analysis.h"
#include "stats/report.h"

namespace pf::stats {

enum class Format { Text, Json, Csv, Prometheus, Html };

struct Options {
  std::vector<std::string> files;  // in order; empty means standard input
  bool follow = false;
  std::string listen;  // with follow: where /metrics is served
  int everySeconds = 10;
  std::string output;  // a file for the report instead of standard output
  Format format = Format::Text;
  AnalysisOptions analysis;
  ReportOptions report;
  bool help = false;
};

// The options, or the reason the command line is not one.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error);

// --since and --until: "2024-03-01", "2024-03-01 09:15" or "2024-03-01 09:15:02", local time.
std::optional<std::int64_t> parseTimeArg(const std::string& s);

extern const char kUsage[];

}  // namespace pf::stats
