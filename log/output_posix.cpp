#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/output.h"

namespace pf::logging {

NativeHandle standardError() noexcept { return STDERR_FILENO; }

std::error_code openForAppend(const char* path, NativeHandle& out) noexcept {
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {errno, std::generic_category()};
  out = fd;
  return {};
}

namespace {

std::error_code writeLoop(int fd, std::string_view data, std::size_t& written) {
  written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // An inherited non-blocking stream: wait until it takes more, as a blocking one would.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return {errno, std::generic_category()};
      continue;
    }
    return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace

bool mayRaiseBrokenPipe(NativeHandle h) noexcept {
  struct stat st {};
  if (::fstat(static_cast<int>(h), &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

bool appendsWholeWrites(NativeHandle h) noexcept {
  const int fd = static_cast<int>(h);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) != 0;
}

std::error_code writeAll(NativeHandle h, std::string_view data, std::size_t& written,
                         bool guardSignal) noexcept {
  const int fd = static_cast<int>(h);
  if (!guardSignal) return writeLoop(fd, data, written);

  // Block SIGPIPE in this thread for the write; a SIGPIPE that the write raises is then taken
  // back, unless one was already pending before.
  sigset_t pipeSet;
  sigset_t oldMask;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask) == 0;
  const std::error_code ec = writeLoop(fd, data, written);
  const int savedErrno = errno;
  if (masked) {
    if (ec == std::errc::broken_pipe && !wasPending) {
      const timespec zero{0, 0};
      while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  }
  errno = savedErrno;
  return ec;
}

NativeHandle handleFromFd(int fd) noexcept { return fd; }

}  // namespace pf::logging
