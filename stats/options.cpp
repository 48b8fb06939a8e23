/*
 * Turns the command line into Options, or into a reason for refusing it. parseOptions walks the
 * arguments once from left to right, and a repeated option such as --since replaces its earlier
 * value. Rules that involve several options are checked after the walk, so the order in which they
 * were given does not matter there. The default bucket of the HTML page is filled in last.
 */
#include "stats/options.h"

#include "log/line.h"

namespace pf::stats {

// Printed for --help and after a command line error. The defaults it quotes, such as 10 for
// --every, repeat those in Options and have to change with them.
const char kUsage[] =
    "usage: portForward-stats [options] [FILE...]\n"
    "Reports what portForward's log says: per rule, over time, as tables, data or metrics.\n"
    "\n"
    "  FILE...              logs in order, oldest first (portForward.log.2.gz portForward.log.1\n"
    "                       portForward.log); gzip files are read as such; - or none: stdin\n"
    "  -f, --follow         keep reading the last file as it grows and is rotated\n"
    "  --listen ADDR:PORT   with --follow: serve GET /metrics there (127.0.0.1:9469)\n"
    "  --every SECONDS      with --follow: write the report again this often (10)\n"
    "  -o, --output FILE    write the report to FILE, replaced whole each time\n"
    "  --bucket 1m|1h|1d    connections, failures and the tally over time\n"
    "  --rule PATTERN       only rules whose remark matches (* and ?; a plain word: inside)\n"
    "  --since TIME         only lines from TIME on: 2024-03-01, 2024-03-01 09:15[:02]\n"
    "  --until TIME         only lines before TIME\n"
    "  --errors             only rules with failures\n"
    "  --top N              only the N busiest rules\n"
    "  --json, --csv        data instead of tables\n"
    "  --prometheus         the Prometheus text format (for node_exporter's textfile collector)\n"
    "  --html FILE          a page with charts and the tables, written to FILE\n"
    "  -h, --help           this text\n";

// Fills up by length until 19 characters stand: "2024-03-01T09:15" has 16, gains ":00", and then
// its T becomes a space. Only length and separator are checked here; the rest is left to
// stampSeconds.
std::optional<std::int64_t> parseTimeArg(const std::string& s) {
  std::string full = s;
  if (full.size() == 10) full += " 00:00:00";
  if (full.size() == 16) full += ":00";
  if (full.size() == 19 && full[10] == 'T') full[10] = ' ';
  if (full.size() != 19 || full[10] != ' ') return std::nullopt;
  return logging::stampSeconds(full);
}

std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error) {
  Options o;
  bool formatSet = false;
  // Naming the same format twice is accepted; a second, different one is refused.
  auto setFormat = [&](Format f, const std::string& arg) {
    if (formatSet && o.format != f) {
      error = "choose one of --json, --csv, --prometheus and --html (" + arg + ")";
      return false;
    }
    formatSet = true;
    o.format = f;
    return true;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool inlineValue = false;
    // Cuts at the first "=", so "--rule=a=b" has the value "a=b". Short options are not cut:
    // "-o=x" ends as an unknown option.
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      inlineValue = true;
    }
    // Moves `i` past the value, so the loop does not see it as an argument. The next argument is
    // taken whatever it looks like: "--rule --json" sets the pattern "--json".
    auto takeValue = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= args.size()) {
        error = arg + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    auto flagOnly = [&]() {
      if (inlineValue) error = arg + " takes no value";
      return !inlineValue;
    };
    if (arg == "-h" || arg == "--help") {
      // The walk goes on, so a wrong option after --help is still an error.
      o.help = true;
    } else if (arg == "-f" || arg == "--follow") {
      if (!flagOnly()) return std::nullopt;
      o.follow = true;
    } else if (arg == "--listen") {
      if (!takeValue()) return std::nullopt;
      o.listen = value;
    } else if (arg == "--every") {
      if (!takeValue()) return std::nullopt;
      // At most six digits, so std::stoi can neither throw nor overflow.
      if (value.empty() || value.size() > 6 ||
          value.find_first_not_of("0123456789") != std::string::npos || std::stoi(value) < 1) {
        error = "--every needs a whole number of seconds, 1 or more: " + value;
        return std::nullopt;
      }
      o.everySeconds = std::stoi(value);
    } else if (arg == "-o" || arg == "--output") {
      if (!takeValue()) return std::nullopt;
      o.output = value;
    } else if (arg == "--bucket") {
      if (!takeValue()) return std::nullopt;
      o.analysis.bucketSeconds = bucketSecondsOf(value);
      // 0 also stands for no buckets at all, so an unknown word has to be refused here rather than
      // pass as that.
      if (o.analysis.bucketSeconds == 0) {
        error = "--bucket is 1m, 1h or 1d: " + value;
        return std::nullopt;
      }
    } else if (arg == "--rule") {
      if (!takeValue()) return std::nullopt;
      o.analysis.rulePattern = value;
    } else if (arg == "--since" || arg == "--until") {
      if (!takeValue()) return std::nullopt;
      const auto t = parseTimeArg(value);
      if (!t) {
        error = arg + " needs a time such as 2024-03-01 or 2024-03-01 09:15:02: " + value;
        return std::nullopt;
      }
      (arg == "--since" ? o.analysis.since : o.analysis.until) = t;
    } else if (arg == "--errors") {
      if (!flagOnly()) return std::nullopt;
      o.report.errorsOnly = true;
    } else if (arg == "--top") {
      if (!takeValue()) return std::nullopt;
      // Nine digits fit an unsigned long even where it has 32 bits. 0 is refused because
      // shownRules reads it as no limit.
      if (value.empty() || value.size() > 9 ||
          value.find_first_not_of("0123456789") != std::string::npos || std::stoul(value) == 0) {
        error = "--top needs a number of rules, 1 or more: " + value;
        return std::nullopt;
      }
      o.report.top = std::stoul(value);
    } else if (arg == "--json" || arg == "--csv" || arg == "--prometheus") {
      if (!flagOnly()) return std::nullopt;
      if (!setFormat(arg == "--json"  ? Format::Json
                     : arg == "--csv" ? Format::Csv
                                      : Format::Prometheus,
                     arg)) {
        return std::nullopt;
      }
    } else if (arg == "--html") {
      if (!takeValue() || !setFormat(Format::Html, arg)) return std::nullopt;
      // Shares the field with --output: when both are given, the later one names the file.
      o.output = value;
    } else if (arg == "--") {
      // Everything after "--" is a file name, even with a leading dash.
      o.files.insert(o.files.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option " + arg;
      return std::nullopt;
    } else {
      // A lone "-" arrives here too, as the test for unknown options wants more than one
      // character.
      o.files.push_back(arg);
    }
  }
  // Help comes before the checks below, so "--help --listen X" is not refused for lacking
  // --follow.
  if (o.help) return o;
  if (!o.listen.empty() && !o.follow) {
    error = "--listen serves metrics while following: add --follow";
    return std::nullopt;
  }
  // "-" may stand earlier in the list, but the last entry is opened by name again after a
  // rotation, which standard input has no way to offer.
  if (o.follow && (o.files.empty() || o.files.back() == "-")) {
    error = "--follow follows a file: name it";
    return std::nullopt;
  }
  // Reached when the value itself is empty, as in "--html=".
  if (o.format == Format::Html && o.output.empty()) {
    error = "--html needs a file";
    return std::nullopt;
  }
  // Equal times are refused as well: --since includes its moment and --until excludes it, so
  // nothing would lie between.
  if (o.analysis.since && o.analysis.until && *o.analysis.until <= *o.analysis.since) {
    error = "--until must come after --since";
    return std::nullopt;
  }
  // The page charts over time: without --bucket it counts by the minute and widens as it needs.
  if (o.format == Format::Html && o.analysis.bucketSeconds == 0) o.analysis.bucketSeconds = 60;
  return o;
}

}  // namespace pf::stats
