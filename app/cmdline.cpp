#include "app/cmdline.h"

#include <string>

#include "log/quote.h"

namespace pf::app {

using namespace pf::logging;
namespace {

constexpr std::string_view kFlagName = "d";
constexpr std::string_view kFlagUsage = "run app as a daemon with -d=true.";

// The boolean spellings accepted as the value of `d`.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

CommandLine failure(std::string line) {
  CommandLine cl;
  cl.kind = CommandKind::error;
  cl.errorLine = std::move(line);
  return cl;
}

// An argument other than the program name: backslashes are literal except before a quote,
// where they are doubled and the quote escaped.
void appendWindowsArgument(std::string& line, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    line.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    line += c;
  }
  line.append(2 * slashes, '\\');  // before the closing quote
  line += '"';
}

}  // namespace

CommandLine parseCommandLine(std::span<const std::string> args) {
  bool daemon = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg.front() != '-') break;  // not a flag: the rest is left as it is
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view text = arg.substr(arg[1] == '-' ? 2 : 1);
    if (text.empty() || text.front() == '-' || text.front() == '=') {
      return failure("bad flag syntax: " + std::string(arg));
    }
    std::string_view name = text;
    std::optional<std::string_view> value;
    if (const auto eq = text.find('=', 1); eq != std::string_view::npos) {
      name = text.substr(0, eq);
      value = text.substr(eq + 1);
    }
    if (name != kFlagName) {
      if (name == "h" || name == "help") return {CommandKind::help, {}, {}};
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      daemon = true;
      continue;
    }
    const auto b = parseBool(*value);
    if (!b) {
      std::string line = "invalid boolean value ";
      appendQuoted(line, *value);
      line += " for -";
      line += kFlagName;
      line += ": parse error";
      return failure(std::move(line));
    }
    daemon = *b;
  }
  CommandLine cl;
  cl.kind = daemon ? CommandKind::relaunch : CommandKind::foreground;
  cl.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return cl;
}

std::string usageText(std::string_view programName) {
  std::string text = "Usage of ";
  text += programName;
  text += ":\n  -";
  text += kFlagName;
  text += '\t';
  text += kFlagUsage;
  text += '\n';
  return text;
}

Decision decide(const std::string& programName, std::span<const std::string> args,
                const Starter& start) {
  CommandLine cl = parseCommandLine(args);
  Decision d;
  switch (cl.kind) {
    case CommandKind::foreground:
      break;
    case CommandKind::help:
      d.err = usageText(programName);
      d.exitStatus = 0;
      break;
    case CommandKind::error:
      d.err = cl.errorLine + "\n" + usageText(programName);
      d.exitStatus = 2;
      break;
    case CommandKind::relaunch: {
      const StartResult r = start(programName, cl.remaining);
      if (!r.error.empty()) {
        d.out = "start " + programName + " failed, error: " + r.error + "\n";
        d.exitStatus = 1;
      } else {
        d.out = programName + " [PID] " + std::to_string(r.pid) + " running...\n";
        d.exitStatus = 0;
      }
      break;
    }
  }
  return d;
}

std::string windowsCommandLine(std::string_view programName,
                               std::span<const std::string> remaining) {
  // The program name is read by other rules: quotes only group and backslashes are literal.
  // It cannot hold a quote, as it came from a parsed command line itself.
  std::string line;
  if (programName.empty() || programName.find_first_of(" \t") != std::string_view::npos) {
    line += '"';
    line += programName;
    line += '"';
  } else {
    line += programName;
  }
  for (const auto& a : remaining) {
    line += ' ';
    appendWindowsArgument(line, a);
  }
  return line;
}

}  // namespace pf::app
