// Platform side of the command line: the argument list, the background copy, writing and exit.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/cmdline.h"

namespace pf::app {

// The argument list of the process in UTF-8, program name first. When the platform delivers no
// program name, the full path of the running program file takes its place.
std::vector<std::string> processArguments(int argc, char** argv);

// Looks up `programName` and starts it with `remaining`, the null device as its standard
// streams and this process's environment and working directory; does not wait for it.
StartResult startBackground(const std::string& programName, std::span<const std::string> remaining);

// Writes all of `text` to standard output or error; a failure is ignored.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// Ends the process at once.
[[noreturn]] void exitProcess(int status);

// The first step of start-up. Returns only in the foreground role; every other outcome ends the
// process with its exit status once its messages are written.
void relaunchIfRequested(int argc, char** argv);

}  // namespace pf::app
