#include "forward/copy.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <memory>
#include <vector>

namespace pf {

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

std::atomic<CopyMode> currentMode{CopyMode::Splice};

// Idle buffers kept per thread; more than this are freed, so a burst does not pin memory.
constexpr std::size_t maxIdleBuffers = 16;

struct BufferPool {
  std::vector<std::unique_ptr<char[]>> idle;
};

thread_local BufferPool bufferPool;

asio::awaitable<CopyOutcome> plainStream(asio::ip::tcp::socket& src, asio::ip::tcp::socket& dst,
                                         const bool& stop) {
  CopyOutcome out;
  for (;;) {
    // Wait for input without holding a buffer.
    auto [wec] = co_await src.async_wait(asio::socket_base::wait_read, nothrow);
    if (stop) co_return CopyOutcome{out.written, CopyEnd::Stopped, {}};
    if (wec) co_return CopyOutcome{out.written, CopyEnd::ReadFailed, wec};
    PooledBuffer buf;
    for (;;) {
      asio::error_code ec;
      const std::size_t got = src.read_some(asio::buffer(buf.data(), copyChunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::eof) co_return CopyOutcome{out.written, CopyEnd::Eof, {}};
      if (ec) co_return CopyOutcome{out.written, CopyEnd::ReadFailed, ec};
      auto [wrec, n] = co_await asio::async_write(dst, asio::buffer(buf.data(), got), nothrow);
      out.written += n;
      if (wrec) co_return CopyOutcome{out.written, CopyEnd::WriteFailed, wrec};
    }
  }
}

}  // namespace

PooledBuffer::PooledBuffer() {
  auto& idle = bufferPool.idle;
  if (idle.empty()) {
    data_ = new char[copyChunk];
  } else {
    data_ = idle.back().release();
    idle.pop_back();
  }
}

PooledBuffer::~PooledBuffer() {
  auto& idle = bufferPool.idle;
  if (idle.size() < maxIdleBuffers) {
    idle.emplace_back(data_);
  } else {
    delete[] data_;
  }
}

void setCopyMode(CopyMode mode) { currentMode.store(mode, std::memory_order_relaxed); }

CopyMode copyMode() { return currentMode.load(std::memory_order_relaxed); }

asio::awaitable<CopyOutcome> copyStream(asio::ip::tcp::socket& src, asio::ip::tcp::socket& dst,
                                        const bool& stop) {
  if (copyMode() == CopyMode::Splice && spliceAvailable()) {
    bool refused = false;
    auto out = co_await spliceStream(src, dst, stop, refused);
    if (!refused) co_return out;
  }
  co_return co_await plainStream(src, dst, stop);
}

}  // namespace pf
