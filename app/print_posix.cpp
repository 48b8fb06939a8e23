#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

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

// A stream that polls writable takes PIPE_BUF bytes without waiting: a pipe has a free buffer
// of that size, a socket or a terminal room to spare, a file always. A stopped terminal has
// none.
std::optional<std::size_t> writeStandardOutputNow(std::string_view text) {
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (p.revents & POLLOUT) == 0) return 0;
  const std::size_t n = std::min(text.size(), std::size_t{PIPE_BUF});
  ssize_t put = 0;
  do {
    put = ::write(STDOUT_FILENO, text.data(), n);
  } while (put < 0 && errno == EINTR);
  if (put > 0) return static_cast<std::size_t>(put);
  if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return text.size();  // the stream failed: the text is lost, as the writer would lose it
}

}  // namespace pf::app
