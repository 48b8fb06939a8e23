#include <io.h>
#include <windows.h>

#include "log/output.h"
#include "log/utf16.h"

namespace pf::logging {
namespace {

HANDLE toHandle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }

std::error_code lastError() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

constexpr DWORD kMaxChunk = 1u << 30;

// A console takes UTF-16, whatever its code page; the log's lines are valid UTF-8 throughout.
std::error_code writeConsole(HANDLE h, std::string_view data, std::size_t& written) {
  std::wstring wide;
  try {
    wide = toUtf16(data);
  } catch (...) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  if (wide.empty() && !data.empty()) return lastError();
  // In pieces of a size every console takes.
  std::size_t done = 0;
  while (done < wide.size()) {
    const std::size_t left = wide.size() - done;
    DWORD chunk = left > 8192 ? 8192 : static_cast<DWORD>(left);
    // Keep a surrogate pair within one call.
    if (chunk < left && wide[done + chunk - 1] >= 0xd800 && wide[done + chunk - 1] < 0xdc00)
      --chunk;
    DWORD n = 0;
    if (!::WriteConsoleW(h, wide.data() + done, chunk, &n, nullptr)) return lastError();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += n;
  }
  written = data.size();
  return {};
}

}  // namespace

NativeHandle standardError() noexcept {
  return reinterpret_cast<NativeHandle>(::GetStdHandle(STD_ERROR_HANDLE));
}

std::error_code openForAppend(const char* path, NativeHandle& out) noexcept {
  std::wstring wide;
  try {
    wide = toUtf16(path);
  } catch (...) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  // FILE_APPEND_DATA alone makes every write land at the end of the file; others may keep
  // reading and writing it meanwhile. A null security descriptor keeps it out of child processes.
  HANDLE h = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  out = reinterpret_cast<NativeHandle>(h);
  return {};
}

bool mayRaiseBrokenPipe(NativeHandle) noexcept { return false; }

// Appending writes are not relied on here: every line goes through the log's lock.
bool appendsWholeWrites(NativeHandle) noexcept { return false; }

std::error_code writeAll(NativeHandle h, std::string_view data, std::size_t& written,
                         bool) noexcept {
  written = 0;
  DWORD mode = 0;
  if (::GetConsoleMode(toHandle(h), &mode)) return writeConsole(toHandle(h), data, written);
  while (written < data.size()) {
    const std::size_t left = data.size() - written;
    const DWORD chunk = left > kMaxChunk ? kMaxChunk : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(toHandle(h), data.data() + written, chunk, &n, nullptr)) return lastError();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    written += n;
  }
  return {};
}

NativeHandle handleFromFd(int fd) noexcept {
  return static_cast<NativeHandle>(::_get_osfhandle(fd));
}

}  // namespace pf::logging
