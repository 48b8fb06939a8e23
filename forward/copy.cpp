#include "forward/copy.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <vector>

namespace pf {

namespace {

std::atomic<CopyMode> currentMode{CopyMode::Splice};

// Idle buffers kept per thread; more than this are freed, so a burst does not pin memory.
constexpr std::size_t maxIdleBuffers = 16;

thread_local std::vector<std::unique_ptr<char[]>> idleBuffers;

}  // namespace

PooledBuffer::PooledBuffer() {
  if (idleBuffers.empty()) {
    data_ = new char[copyChunk];
  } else {
    data_ = idleBuffers.back().release();
    idleBuffers.pop_back();
  }
}

PooledBuffer::~PooledBuffer() {
  if (idleBuffers.size() < maxIdleBuffers) {
    idleBuffers.emplace_back(data_);
  } else {
    delete[] data_;
  }
}

void setCopyMode(CopyMode mode) { currentMode.store(mode, std::memory_order_relaxed); }

CopyMode copyMode() { return currentMode.load(std::memory_order_relaxed); }

namespace {

bool wouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

CopyDirection::CopyDirection(Socket& from, Socket& to)
    : src(from), dst(to), mayPipe_(copyMode() == CopyMode::Splice && spliceAvailable()) {
  if (mayPipe_) joinPipePool();
}

CopyDirection::~CopyDirection() {
  pipe_.reset();
  if (mayPipe_) leavePipePool();
}

CopyDirection::Need CopyDirection::run() {
  for (;;) {
    if (off_ < len_) {
      if (!flush()) return end == CopyEnd::WriteFailed ? Need::Done : Need::Write;
      continue;
    }
    const Need need = splice_ ? fillPipe() : fillBuffer();
    if (need != Need::Write) return need;  // Write here means: bytes arrived, flush them
  }
}

bool CopyDirection::waited(Need need, const std::error_code& why) {
  if (need == Need::Read && stop) return finish(CopyEnd::Stopped, {});
  if (why) return finish(need == Need::Read ? CopyEnd::ReadFailed : CopyEnd::WriteFailed, why);
  return true;
}

bool CopyDirection::finish(CopyEnd how, const std::error_code& why) {
  end = how;
  ec = why;
  buf_.reset();
  pipe_.reset();
  off_ = len_ = 0;
  return false;
}

// Writes pending bytes; false when it must wait or has failed.
bool CopyDirection::flush() {
  std::error_code wec;
  std::size_t put = 0;
  if (pipe_) {
    const PipeStep step = pipe_->drain(dst, len_ - off_);
    wec = step.ec;
    put = step.n;
    if (!wec && put == 0) wec = std::make_error_code(std::errc::io_error);
  } else {
    put = dst.write_some(asio::buffer(buf_->data() + off_, len_ - off_), wec);
  }
  if (wouldBlock(wec)) return false;
  if (wec) return finish(CopyEnd::WriteFailed, wec);
  off_ += static_cast<std::uint32_t>(put);
  written += put;
  return true;
}

CopyDirection::Need CopyDirection::fillPipe() {
  buf_.reset();
  if (!pipe_) pipe_.emplace();
  if (!pipe_->valid()) {
    pipe_.reset();
    splice_ = mayPipe_ = false;  // no pipe to be had (descriptors exhausted): go the plain way
    return Need::Write;
  }
  const PipeStep step = pipe_->fill(src, copyChunk);
  if (wouldBlock(step.ec)) {
    pipe_.reset();  // empty: back to the pool while idle
    return Need::Read;
  }
  if (step.ec == std::errc::invalid_argument) {  // nothing moved: carry on the plain way
    pipe_.reset();
    splice_ = mayPipe_ = false;  // these sockets cannot be spliced
    return Need::Write;
  }
  return filled(step.n, step.ec);
}

CopyDirection::Need CopyDirection::fillBuffer() {
  if (!buf_) buf_.emplace();
  std::error_code rec;
  const std::size_t got = src.read_some(asio::buffer(buf_->data(), copyChunk), rec);
  if (wouldBlock(rec)) {
    buf_.reset();
    return Need::Read;
  }
  if (rec == asio::error::eof) return filled(0, {});
  // A full buffer means bulk: later bursts go through the pipe once this one is written.
  if (got == copyChunk && mayPipe_) splice_ = true;
  return filled(got, rec);
}

CopyDirection::Need CopyDirection::filled(std::size_t n, const std::error_code& rec) {
  if (rec) {
    finish(CopyEnd::ReadFailed, rec);
    return Need::Done;
  }
  if (n == 0) {
    finish(CopyEnd::Eof, {});
    return Need::Done;
  }
  off_ = 0;
  len_ = static_cast<std::uint32_t>(n);
  return Need::Write;
}

asio::awaitable<CopyOutcome> copyStream(Socket& src, Socket& dst) {
  constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
  CopyDirection d(src, dst);
  for (;;) {
    const auto need = d.run();
    if (need == CopyDirection::Need::Done) break;
    auto& s = need == CopyDirection::Need::Read ? src : dst;
    auto [ec] = co_await s.async_wait(
        need == CopyDirection::Need::Read ? Socket::wait_read : Socket::wait_write, nothrow);
    if (!d.waited(need, ec)) break;
  }
  co_return CopyOutcome{d.written, d.end, d.ec};
}

}  // namespace pf
