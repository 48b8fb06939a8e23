#include <windows.h>

#include "app/print.h"
#include "log/output.h"

namespace pf::app {

// A console gets UTF-16 (log/output), which it shows correctly whatever its code page.
bool writeStandardOutput(std::string_view text) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  std::size_t written = 0;
  return !logging::writeAll(reinterpret_cast<logging::NativeHandle>(out), text, written, false);
}

// A file on disk takes what is written without waiting for a reader; a pipe or a console (one
// with a selection pending holds every write) may wait, and Windows cannot tell beforehand.
std::optional<std::size_t> writeStandardOutputNow(std::string_view text) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return text.size();
  if (::GetFileType(out) != FILE_TYPE_DISK) return std::nullopt;
  (void)writeStandardOutput(text);
  return text.size();
}

}  // namespace pf::app
