#include <cerrno>
#include <cstdio>
#include <system_error>

#include "app/files.h"
#include "log/error_text.h"

namespace pf::app {

namespace {

std::string systemReason() {
  return logging::errorText(std::error_code(errno, std::generic_category()));
}

}  // namespace

// Nothing to do on Windows: a missing standard handle stays missing (GetStdHandle gives no
// handle, and writes to it fail), and handles the program opens never fill a standard slot,
// unlike POSIX descriptors, which take the lowest free number. The log and standard output are
// written through handles; the C runtime's descriptors serve only to read the rule file.
void openNullOnClosedStandardStreams() noexcept {}

std::optional<std::string> readRuleFile(const char* name, std::size_t limit, std::string& error) {
  std::FILE* f = std::fopen(name, "rb");
  if (f == nullptr) {
    error = std::string("open ") + name + ": " + systemReason();
    return std::nullopt;
  }
  std::string content;
  char buf[65536];
  bool tooLarge = false;
  for (;;) {
    const std::size_t got = std::fread(buf, 1, sizeof buf, f);
    if (got > limit - content.size()) {
      tooLarge = true;
      break;
    }
    content.append(buf, got);
    if (got < sizeof buf) break;
  }
  const bool failed = !tooLarge && std::ferror(f) != 0;
  const std::string reason = failed ? systemReason() : std::string();
  std::fclose(f);
  if (tooLarge) {
    error = std::string("read ") + name + ": file too large";
    return std::nullopt;
  }
  if (failed) {
    error = std::string("read ") + name + ": " + reason;
    return std::nullopt;
  }
  return content;
}

}  // namespace pf::app
