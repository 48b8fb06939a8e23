// The command line: the flag `d`, the help request and the background relaunch.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pf::app {

enum class CommandKind {
  foreground,  // `d` absent or false: start-up goes on in this process
  help,        // -h or -help: usage text, status 0
  error,       // malformed or undefined flag, bad value for `d`: error line and usage, status 2
  relaunch,    // `d` true: start the background copy with the remaining arguments
};

struct CommandLine {
  CommandKind kind = CommandKind::foreground;
  std::string errorLine;               // for `error`, without the line feed
  std::vector<std::string> remaining;  // the arguments where parsing stopped, unchanged
};

// Parses the arguments after the program name.
CommandLine parseCommandLine(std::span<const std::string> args);

// The two lines of the usage text for `programName`.
std::string usageText(std::string_view programName);

// Outcome of starting the background copy: its process id, or the error text.
struct StartResult {
  long long pid = 0;
  std::string error;
};

// Starts the copy of `programName` with `remaining` as its arguments, without waiting for it.
using Starter =
    std::function<StartResult(const std::string& programName, std::span<const std::string>)>;

// What the process writes and how it ends; no exit status means the foreground role.
struct Decision {
  std::string out;
  std::string err;
  std::optional<int> exitStatus;
};

// Parses `args` (after `programName`) and, for a relaunch, calls `start`.
Decision decide(const std::string& programName, std::span<const std::string> args,
                const Starter& start);

// The single command-line string for starting a Windows program: the C runtime's parser gives
// back the program name and each remaining argument unchanged and separately.
std::string windowsCommandLine(std::string_view programName,
                               std::span<const std::string> remaining);

}  // namespace pf::app
