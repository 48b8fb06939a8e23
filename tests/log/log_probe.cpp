// Runs the log's set-up in a process of its own, in the working directory and with the
// environment the test gives it, then logs a few lines the way start-up and the driver do.
// On standard output it tells whether the log file is kept from child processes: closed on
// exec on POSIX, not inheritable on Windows.
#include <cstdio>
#include <filesystem>
#include <string>

#include "log/log.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

using namespace pf::logging;
#endif

namespace {

#ifdef _WIN32
// -1 when no handle refers to portForward.log, else whether it is kept from child processes.
// Handle values are multiples of four; a process this small holds few.
int logFileCloseOnExec() {
  for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
    const HANDLE h = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (::GetHandleInformation(h, &flags) == 0 || ::GetFileType(h) != FILE_TYPE_DISK) continue;
    wchar_t path[4 * MAX_PATH];
    const DWORD n = ::GetFinalPathNameByHandleW(h, path, std::size(path), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= std::size(path)) continue;
    if (std::filesystem::path(std::wstring(path, n)).filename() != L"portForward.log") continue;
    return (flags & HANDLE_FLAG_INHERIT) == 0 ? 1 : 0;
  }
  return -1;
}
#else
// -1 when no descriptor refers to portForward.log, else whether it has FD_CLOEXEC.
int logFileCloseOnExec() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    const auto target = std::filesystem::read_symlink(entry.path(), linkError);
    if (linkError || target.filename() != "portForward.log") continue;
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0 ? 1 : 0;
  }
  return -1;
}
#endif

}  // namespace

int main() {
#ifdef _WIN32
  ::_setmode(1, _O_BINARY);  // the report ends in a bare line feed, as on POSIX
#endif
  pf::logging::initLog();
  pf::logging::logDebug("端口转发软件开始运行!");
  pf::logging::logAt(static_cast<pf::logging::Level>(6), "dropped");  // trace, above debug
  pf::logging::logInfo("当前连接总数:", 3);
  std::printf("cloexec=%d\n", logFileCloseOnExec());
  return 0;
}
