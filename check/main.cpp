// portForward-check: reads a rule file as portForward does and says what becomes of each line.
#include <cstdio>
#include <string>
#include <string_view>

#include "app/files.h"
#include "check/check.h"
#include "check/probe.h"
#include "check/report.h"
#include "check/system.h"

namespace {

constexpr std::string_view usage =
    "Usage: portForward-check [-q] [--json] [--resolve] [--bind] [FILE]\n"
    "\n"
    "Reads a portForward rule file (FILE, by default portForward.conf in the working\n"
    "directory) as portForward does, and prints one finding a line,\n"
    "  FILE:LINE: error|warning|note: TEXT\n"
    "then a summary such as \"3 rules, 1 error, 2 warnings\". Run it after every edit.\n"
    "\n"
    "  -q         print the errors only, without the summary\n"
    "  --json     print the findings, the rules and the counts as JSON\n"
    "  --resolve  look up the host names (without it, no name is looked up)\n"
    "  --bind     listen on each listen address and release it at once, to find\n"
    "             addresses in use\n"
    "  -h         print this text\n"
    "\n"
    "Exit status: 0 with at least one usable rule and no error, 1 otherwise,\n"
    "2 for a usage error.\n";

constexpr auto lookupTimeout = std::chrono::seconds(10);

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int usageError(const std::string& why) {
  write(stderr, "portForward-check: " + why + "\nRun portForward-check -h for help.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pf::check;
  bool quiet = false;
  bool json = false;
  bool resolve = false;
  bool bind = false;
  bool options = true;
  std::string file;
  bool fileGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options && (arg == "-h" || arg == "-help" || arg == "--help")) {
      write(stdout, usage);
      return 0;
    }
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "-q") {
      quiet = true;
    } else if (options && arg == "--json") {
      json = true;
    } else if (options && arg == "--resolve") {
      resolve = true;
    } else if (options && arg == "--bind") {
      bind = true;
    } else if (options && arg.size() > 1 && arg.front() == '-') {
      return usageError("unknown option " + std::string(arg));
    } else if (fileGiven) {
      return usageError("one rule file at a time");
    } else {
      file = arg;
      fileGiven = true;
    }
  }
  if (!fileGiven) file = pf::app::ruleFileName;

  Report report;
  std::string error;
  if (const auto content = pf::app::readRuleFile(file.c_str(), pf::app::ruleFileLimit, error)) {
    Probes probes;
    probes.firstUnprivilegedPort = firstUnprivilegedPort();
    if (resolve) {
      probes.resolve = [](std::string_view op, const pf::forward::HostName& name) {
        return lookUp(op, name, lookupTimeout);
      };
    }
    if (bind) probes.bind = tryListen;
    report = checkRules(*content, probes);
  } else {
    if (const auto to = linkTarget(file); !to.empty()) {
      error += " (" + file + " links to " + to + ")";
    }
    report = unreadable(error);
  }
  write(stdout, json ? jsonReport(report, file) : textReport(report, file, quiet));
  return exitStatus(report);
}
