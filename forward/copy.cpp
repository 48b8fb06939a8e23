#include "forward/copy.h"

#include <asio/error.hpp>
#include <atomic>
#include <memory>
#include <vector>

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

// An end of stream comes as the end of a wait only where the wait is the read itself
// (completion platforms); readiness platforms see it when they read.
bool CopyDirection::waited(Need need, const std::error_code& why) {
  if (need == Need::Read && stop) return finish(CopyEnd::Stopped, {});
  if (need == Need::Read && why == asio::error::eof) return finish(CopyEnd::Eof, {});
  if (why) return finish(need == Need::Read ? CopyEnd::ReadFailed : CopyEnd::WriteFailed, why);
  waitedWell(need);
  return true;
}

bool CopyDirection::finish(CopyEnd how, const std::error_code& why) {
  end = how;
  ec = why;
  s_.release();
  s_.off = s_.len = 0;
  return false;
}

void setCopyMode(CopyMode mode) { currentMode.store(mode, std::memory_order_relaxed); }

CopyMode copyMode() { return currentMode.load(std::memory_order_relaxed); }

}  // namespace pf::forward
