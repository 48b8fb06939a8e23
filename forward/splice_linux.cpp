// The kernel-pipe path: socket -> pipe -> socket with splice(2), no copy through user space.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "forward/copy.h"

namespace pf::forward {

namespace {

// SPLICE_F_NONBLOCK covers only the pipe's end; the sockets must be non-blocking themselves.
constexpr unsigned spliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
constexpr std::size_t maxIdlePipes = 16;

thread_local std::vector<std::pair<int, int>> idlePipes;
thread_local std::size_t pipeUsers = 0;  // relay directions on this thread that may take a pipe

// Must run straight after the splice, before another call changes errno. An interrupted call
// counts as would_block, to be tried again.
PipeStep failed() {
  const int err = errno;
  if (err == EAGAIN || err == EINTR) return {0, asio::error::would_block};
  return {0, std::error_code(err, asio::error::get_system_category())};
}

}  // namespace

bool spliceAvailable() { return true; }

void joinPipePool() { ++pipeUsers; }

// The pool is per thread, so a direction must leave on the thread it joined on.
void leavePipePool() {
  if (--pipeUsers > 0) return;
  for (const auto& [r, w] : idlePipes) {
    ::close(r);
    ::close(w);
  }
  idlePipes.clear();
}

PooledPipe::PooledPipe() {
  if (!idlePipes.empty()) {
    std::tie(read_, write_) = idlePipes.back();
    idlePipes.pop_back();
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_ = fds[0];
    write_ = fds[1];
  }
}

PooledPipe::~PooledPipe() {
  if (read_ < 0) return;
  // A pipe still holding bytes is never pooled, or the next relay would send another connection's
  // data: fill 3000, pour 2000, and `held_` is 1000, so it is closed. With no users left, pooling
  // it would miss the close in leavePipePool.
  if (held_ == 0 && pipeUsers > 0 && idlePipes.size() < maxIdlePipes) {
    idlePipes.emplace_back(read_, write_);
  } else {
    ::close(read_);
    ::close(write_);
  }
}

// Zero bytes without an error is the end of `src`'s stream; would_block means an empty socket or a
// full pipe.
PipeStep PooledPipe::fill(Socket& src, std::size_t max) {
  const ssize_t n = ::splice(src.native_handle(), nullptr, write_, nullptr, max, spliceFlags);
  if (n < 0) return failed();
  held_ += static_cast<std::size_t>(n);
  return {static_cast<std::size_t>(n), {}};
}

PipeStep PooledPipe::pour(Socket& dst, std::size_t n) {
  const ssize_t put = ::splice(read_, nullptr, dst.native_handle(), nullptr, n, spliceFlags);
  if (put < 0) return failed();
  held_ -= static_cast<std::size_t>(put);
  return {static_cast<std::size_t>(put), {}};
}

}  // namespace pf::forward
