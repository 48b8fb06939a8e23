#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "log/output.h"

namespace pf {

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

std::error_code writeAll(NativeHandle h, std::string_view data, std::size_t& written) noexcept {
  const int fd = static_cast<int>(h);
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

NativeHandle handleFromFd(int fd) noexcept { return fd; }

std::string errorText(const std::error_code& ec) { return ec.message(); }

}  // namespace pf
