// Zero-copy relay path: socket -> pipe -> socket with splice(2).
#include <fcntl.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "forward/copy.h"

namespace pf {

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr unsigned spliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
constexpr std::size_t maxIdlePipes = 16;

struct PipePool {
  std::vector<std::pair<int, int>> idle;
};

thread_local PipePool pipePool;

// A pipe from the per-thread pool. An empty pipe goes back to the pool; one that may still
// hold bytes is closed.
class PooledPipe {
 public:
  PooledPipe() {
    auto& idle = pipePool.idle;
    if (!idle.empty()) {
      ends_ = idle.back();
      idle.pop_back();
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) ends_ = {fds[0], fds[1]};
  }
  ~PooledPipe() {
    if (ends_.first < 0) return;
    if (empty_ && pipePool.idle.size() < maxIdlePipes) {
      pipePool.idle.push_back(ends_);
    } else {
      ::close(ends_.first);
      ::close(ends_.second);
    }
  }
  PooledPipe(const PooledPipe&) = delete;
  PooledPipe& operator=(const PooledPipe&) = delete;

  bool valid() const { return ends_.first >= 0; }
  int readEnd() const { return ends_.first; }
  int writeEnd() const { return ends_.second; }
  void setEmpty(bool empty) { empty_ = empty; }

 private:
  std::pair<int, int> ends_{-1, -1};
  bool empty_ = true;
};

std::error_code lastError() { return {errno, asio::error::get_system_category()}; }

}  // namespace

bool spliceAvailable() { return true; }

asio::awaitable<CopyOutcome> spliceStream(asio::ip::tcp::socket& src, asio::ip::tcp::socket& dst,
                                          const bool& stop, bool& refused) {
  CopyOutcome out;
  const int in = src.native_handle();
  const int outFd = dst.native_handle();
  bool first = true;
  for (;;) {
    // Wait for input without holding a pipe.
    auto [wec] = co_await src.async_wait(asio::socket_base::wait_read, nothrow);
    if (stop) co_return CopyOutcome{out.written, CopyEnd::Stopped, {}};
    if (wec) co_return CopyOutcome{out.written, CopyEnd::ReadFailed, wec};
    PooledPipe pipe;
    if (!pipe.valid()) {
      // No pipe to be had (descriptors exhausted): this direction goes the plain way.
      if (first) {
        refused = true;
        co_return out;
      }
      co_return CopyOutcome{out.written, CopyEnd::ReadFailed, lastError()};
    }
    for (;;) {
      const ssize_t got = ::splice(in, nullptr, pipe.writeEnd(), nullptr, copyChunk, spliceFlags);
      if (got == 0) co_return CopyOutcome{out.written, CopyEnd::Eof, {}};
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        if (first && (errno == EINVAL || errno == ENOSYS)) {
          refused = true;
          co_return out;
        }
        co_return CopyOutcome{out.written, CopyEnd::ReadFailed, lastError()};
      }
      first = false;
      pipe.setEmpty(false);
      auto pending = static_cast<std::size_t>(got);
      while (pending > 0) {
        const ssize_t put = ::splice(pipe.readEnd(), nullptr, outFd, nullptr, pending, spliceFlags);
        if (put > 0) {
          pending -= static_cast<std::size_t>(put);
          out.written += static_cast<std::uint64_t>(put);
          continue;
        }
        if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
          auto [dec] = co_await dst.async_wait(asio::socket_base::wait_write, nothrow);
          if (dec) co_return CopyOutcome{out.written, CopyEnd::WriteFailed, dec};
          continue;
        }
        co_return CopyOutcome{out.written, CopyEnd::WriteFailed,
                              put < 0 ? lastError() : std::make_error_code(std::errc::io_error)};
      }
      pipe.setEmpty(true);
    }
  }
}

}  // namespace pf
