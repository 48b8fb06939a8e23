// The files start-up touches: the standard streams and the rule file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace pf::app {

// The rule file, in the working directory, and the most it may hold: far above any real rule
// file; a larger one is refused rather than read without end.
constexpr const char* ruleFileName = "portForward.conf";
constexpr std::size_t ruleFileLimit = std::size_t{64} << 20;

// Puts the null device on every standard stream (0, 1, 2) that is closed, so that no file the
// program opens later takes a standard stream's place. Call first, before anything opens a file.
void openNullOnClosedStandardStreams() noexcept;

// Reads the whole of the file `name`, or returns nothing with the reason in `error`, such as
// "open portForward.conf: no such file or directory". A file longer than `limit` bytes is
// refused ("read portForward.conf: file too large"), and so is one that could make the read
// wait for ever, such as a FIFO or a device ("open portForward.conf: not a regular file").
std::optional<std::string> readRuleFile(const char* name, std::size_t limit, std::string& error);

}  // namespace pf::app
