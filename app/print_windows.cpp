#include <windows.h>

#include <algorithm>
#include <string>

#include "app/print.h"

namespace pf::app {

bool writeStandardOutput(std::string_view text) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  if (text.empty()) return true;
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode) != 0) {
    // A console shows UTF-16 correctly whatever its code page.
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    // In pieces of a size every console takes, never between the halves of a surrogate pair.
    constexpr std::size_t kPiece = 8192;
    for (std::size_t at = 0; at < wide.size();) {
      std::size_t piece = std::min(wide.size() - at, kPiece);
      if (at + piece < wide.size() && IS_HIGH_SURROGATE(wide[at + piece - 1])) --piece;
      DWORD written = 0;
      if (::WriteConsoleW(out, wide.data() + at, static_cast<DWORD>(piece), &written, nullptr) ==
              0 ||
          written == 0) {
        return false;
      }
      at += written;
    }
    return true;
  }
  while (!text.empty()) {
    DWORD written = 0;
    if (::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) == 0 ||
        written == 0) {
      return false;
    }
    text.remove_prefix(written);
  }
  return true;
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
