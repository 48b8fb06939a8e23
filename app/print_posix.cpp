#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "app/print.h"
#include "log/output.h"

namespace pf::app {

// EPIPE once the reader has gone (SIGPIPE is ignored) is a failure like any other.
bool writeStandardOutput(std::string_view text) {
  std::size_t written = 0;
  return !logging::writeAll(STDOUT_FILENO, text, written, /*guardSignal=*/false);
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
