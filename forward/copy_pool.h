// The buffers and kernel pipes relay directions copy through, pooled per thread.
#pragma once

#include <cstddef>
#include <system_error>

#include "forward/socket.h"

namespace pf::forward {

inline constexpr std::size_t copyChunk = 32768;
// What a read waiting for input is given on completion platforms, and on readiness platforms
// once a direction's messages outgrow the landing.
inline constexpr std::size_t waitChunk = 1024;
// On readiness platforms a wait for input is a read into a few bytes of the direction's own:
// the descriptor stays armed, and a small message is read and written with one call each.
// A direction whose last message was larger waits with waitChunk bytes from the pool instead,
// so that such messages too take one read each.
inline constexpr std::size_t landingSize = 48;

// A buffer of copyChunk (or waitChunk) bytes from a per-thread pool, given back when it goes
// out of scope.
class PooledBuffer {
 public:
  explicit PooledBuffer(std::size_t size = copyChunk);
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  char* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_;
  std::size_t size_;
};

// Whether the platform has a kernel-pipe path between sockets.
bool spliceAvailable();

// The result of one non-blocking step: `n` bytes moved, or `ec` (would_block when the step
// must wait). Nothing moved and no error is the source's end of stream.
struct PipeStep {
  std::size_t n = 0;
  std::error_code ec;
};

// A kernel pipe from a per-thread pool; an empty one goes back to the pool, one that may still
// hold bytes is closed.
class PooledPipe {
 public:
  PooledPipe();
  ~PooledPipe();
  PooledPipe(const PooledPipe&) = delete;
  PooledPipe& operator=(const PooledPipe&) = delete;
  bool valid() const { return read_ >= 0; }

  // Moves up to `max` bytes from `src` into the pipe.
  PipeStep fill(Socket& src, std::size_t max);
  // Moves up to `n` bytes from the pipe into `dst`.
  PipeStep pour(Socket& dst, std::size_t n);

 private:
  int read_ = -1;
  int write_ = -1;
  std::size_t held_ = 0;
};

// Idle pipes stay pooled on a thread only while a relay direction there may take one: the last
// direction to leave closes them, so an idle process holds no pipes.
void joinPipePool();
void leavePipePool();

}  // namespace pf::forward
