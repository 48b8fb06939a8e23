#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "app/print.h"

namespace pf::app {

bool writeStandardOutput(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An inherited non-blocking stream: wait until it takes more, as a blocking one would.
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;  // EPIPE once the reader has gone (SIGPIPE is ignored), or another failure
  }
  return true;
}

}  // namespace pf::app
