#include <windows.h>

#include "log/error_text.h"
#include "log/utf16.h"

namespace pf::logging {

std::string systemErrorText(const std::error_code& ec) {
  // Winsock and Win32 codes share the system's message table; Asio's system category wraps it.
  if (ec.category() != std::system_category() &&
      ec.category().name() != std::string("asio.system")) {
    return ec.message();
  }
  wchar_t* wide = nullptr;
  const DWORD len = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(ec.value()), 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  std::string text;
  if (len > 0 && wide != nullptr) {
    DWORD keep = len;
    while (keep > 0 &&
           (wide[keep - 1] == L'\r' || wide[keep - 1] == L'\n' || wide[keep - 1] == L' ')) {
      --keep;
    }
    text = toUtf8(std::wstring_view(wide, keep));
  }
  if (wide != nullptr) ::LocalFree(wide);
  // Wine has no text for some Winsock errors; the number at least names the error.
  if (text.empty()) text = "winapi error #" + std::to_string(ec.value());
  return text;
}

std::string errorText(const std::error_code& ec) { return withoutFinalStop(systemErrorText(ec)); }

}  // namespace pf::logging
