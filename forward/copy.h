// Moving one direction of a relay: at most 32 KiB read, all of it written before the next
// read. A buffer (or pipe) is held only while bytes are in flight.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <system_error>

namespace pf {

inline constexpr std::size_t copyChunk = 32768;

enum class CopyEnd {
  Eof,          // the source ended its stream
  ReadFailed,   // reading the source failed
  WriteFailed,  // writing the destination failed
  Stopped,      // the other direction asked this one to stop
};

struct CopyOutcome {
  std::uint64_t written = 0;  // bytes written to the destination
  CopyEnd end = CopyEnd::Eof;
  std::error_code ec;
};

enum class CopyMode {
  Plain,   // read into a user-space buffer, then write
  Splice,  // move through a kernel pipe where the platform has one
};

// The copy path for relays started from now on (process-wide).
void setCopyMode(CopyMode mode);
CopyMode copyMode();

// Copies `src` to `dst` until end of stream, a failure, or until `stop` is set and the
// pending wait on `src` is cancelled. `src` must be in non-blocking mode.
asio::awaitable<CopyOutcome> copyStream(asio::ip::tcp::socket& src, asio::ip::tcp::socket& dst,
                                        const bool& stop);

// A 32 KiB buffer from a per-thread pool, given back when it goes out of scope.
class PooledBuffer {
 public:
  PooledBuffer();
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  char* data() { return data_; }

 private:
  char* data_;
};

// The kernel-pipe path; `refused` is set when the platform will not splice these sockets,
// and then nothing has been read.
asio::awaitable<CopyOutcome> spliceStream(asio::ip::tcp::socket& src, asio::ip::tcp::socket& dst,
                                          const bool& stop, bool& refused);

// Whether the platform has a kernel-pipe path at all.
bool spliceAvailable();

}  // namespace pf
