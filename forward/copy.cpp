#include "forward/copy.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "forward/task.h"

namespace pf::forward {

namespace {

std::atomic<CopyMode> currentMode{CopyMode::Splice};

// Idle buffers kept per thread; more than this are freed, so a burst does not pin memory.
constexpr std::size_t maxIdleBuffers = 16;

thread_local std::vector<std::unique_ptr<char[]>> idleBuffers;
thread_local std::vector<std::unique_ptr<char[]>> idleWaitBuffers;

std::vector<std::unique_ptr<char[]>>& poolOf(std::size_t size) {
  return size == copyChunk ? idleBuffers : idleWaitBuffers;
}

}  // namespace

PooledBuffer::PooledBuffer(std::size_t size) : size_(size == copyChunk ? copyChunk : waitChunk) {
  auto& pool = poolOf(size_);
  if (pool.empty()) {
    data_ = new char[size_];
  } else {
    data_ = pool.back().release();
    pool.pop_back();
  }
}

PooledBuffer::~PooledBuffer() {
  auto& pool = poolOf(size_);
  if (pool.size() < maxIdleBuffers) {
    pool.emplace_back(data_);
  } else {
    delete[] data_;
  }
}

void setCopyMode(CopyMode mode) { currentMode.store(mode, std::memory_order_relaxed); }

CopyMode copyMode() { return currentMode.load(std::memory_order_relaxed); }

namespace {

Task copyTask(Socket& src, Socket& dst, std::function<void(CopyOutcome)> done) {
  CopyDirection d(src, dst);
  for (auto need = d.run(); need != CopyDirection::Need::Done; need = d.run()) {
    if (!d.waited(need, co_await CopyWait{d, need, {}})) break;
  }
  done(CopyOutcome{d.written, d.end, d.ec});
}

}  // namespace

asio::awaitable<CopyOutcome> copyStream(Socket& src, Socket& dst) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(CopyOutcome)>(
      [&src, &dst](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        copyTask(src, dst, [h](CopyOutcome outcome) { std::move (*h)(outcome); });
      },
      asio::use_awaitable);
}

}  // namespace pf::forward
