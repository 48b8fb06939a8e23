#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "app/files.h"
#include "log/error_text.h"

namespace pf::app {

namespace {

std::string reasonOf(int err) {
  return logging::errorText(std::error_code(err, std::generic_category()));
}

// Closes a descriptor on every way out.
struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

}  // namespace

void openNullOnClosedStandardStreams() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is taken, which is `fd` once the ones below it are open.
    // Without a null device there is nothing better to put there.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

std::optional<std::string> readRuleFile(const char* name, std::size_t limit, std::string& error) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  int fd;
  do {
    fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = std::string("open ") + name + ": " + reasonOf(errno);
    return std::nullopt;
  }
  const Closer closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = std::string("read ") + name + ": " + reasonOf(errno);
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    error = std::string("read ") + name + ": " + reasonOf(EISDIR);
    return std::nullopt;
  }
  // Anything else could make the read wait for ever (a FIFO, a terminal) or never end
  // (/dev/zero).
  if (!S_ISREG(st.st_mode)) {
    error = std::string("open ") + name + ": not a regular file";
    return std::nullopt;
  }
  const std::string tooLarge = std::string("read ") + name + ": file too large";
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit) {
    error = tooLarge;
    return std::nullopt;
  }
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      error = std::string("read ") + name + ": " + reasonOf(errno);
      return std::nullopt;
    }
    // The file may have grown since fstat, or its size may not be known beforehand.
    if (static_cast<std::size_t>(got) > limit - content.size()) {
      error = tooLarge;
      return std::nullopt;
    }
    content.append(buf, static_cast<std::size_t>(got));
  }
  return content;
}

}  // namespace pf::app
