// Runs the log's set-up in a process of its own, in the working directory and with the
// environment the test gives it, then logs a few lines the way start-up and the driver do.
// On standard output it tells whether the log file's descriptor is closed on exec.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "log/log.h"

namespace {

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

}  // namespace

int main() {
  pf::initLog();
  pf::logDebug("端口转发软件开始运行!");
  pf::logAt(pf::Level::Trace, "dropped");
  pf::logInfo("当前连接总数:", 3);
  std::printf("cloexec=%d\n", logFileCloseOnExec());
  return 0;
}
