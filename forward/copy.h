// Pieces of one relay direction: at most 32 KiB read, all of it written before the next read,
// through a buffer or a kernel pipe that is held only while bytes are in flight.
//
// Readiness platforms (copy_posix.cpp) wait for input or room and then read or write without
// blocking. Completion platforms (copy_windows.cpp, Winsock's overlapped I/O) hand the read or
// the write itself to the system and are told when it is done; there a direction waiting for
// input holds a small buffer, and a full one once the stream shows itself bulky.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <variant>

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

enum class CopyEnd {
  Eof,          // the source ended its stream
  ReadFailed,   // reading the source failed
  WriteFailed,  // writing the destination failed
  Stopped,      // the other direction found the peer gone and stopped this one
};

enum class CopyMode {
  Plain,   // read into a user-space buffer, then write
  Splice,  // move bulk through a kernel pipe where the platform has one; small exchanges,
           // where a pipe costs more than a copy, stay on the plain path
};

// The copy path for relays started from now on (process-wide).
void setCopyMode(CopyMode mode);
CopyMode copyMode();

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

// How a relay direction reads, for the kind of stream it carries.
struct CopyReading {
  // After a short read, read once more before writing, so that an end of stream right behind
  // the bytes goes out with them. It pays where a peer often sends its last bytes and closes
  // at once (a server's answer). A look that finds nothing ends the looking, so a stream kept
  // open pays one read in vain.
  bool lookAhead = false;
  // Wait before the first read: the source has most likely sent nothing yet (a server that
  // has not been asked anything).
  bool waitFirst = false;
};

// One direction of a relay, moved forward by run() without suspending: it copies what it can
// until it must wait (CopyWait) for input or for room to write, or until the direction has
// ended. On readiness platforms the buffer or pipe is held only while bytes are in flight, and
// both sockets must be in non-blocking mode.
class CopyDirection {
 public:
  enum class Need { Read, Write, Done };

  CopyDirection(Socket& from, Socket& to, CopyReading reading = {});
  ~CopyDirection();
  CopyDirection(const CopyDirection&) = delete;
  CopyDirection& operator=(const CopyDirection&) = delete;

  // Copies what can be copied now; says what to wait for next.
  Need run();

  // A wait asked for by run() has ended; false when the direction ends with it.
  bool waited(Need need, const std::error_code& why);

  // Nothing waits on the sockets once this is gone: a copier's frame holds it.
  friend struct CopyWait;

  Socket& src;
  Socket& dst;
  std::uint64_t written = 0;  // bytes written to dst
  std::error_code ec;         // the failure, for ReadFailed and WriteFailed
  CopyEnd end = CopyEnd::Eof;
  bool stop = false;   // set by the other direction: end at the next wait for input
  bool ended = false;  // set by the relay once it has dealt with the end

 private:
  bool finish(CopyEnd how, const std::error_code& why);
  // What a wait that ended without a failure tells the platform's copying.
  void waitedWell(Need need);
  bool flush();
  Need fillPipe(bool woke);
  Need fillBuffer();
  Need filled(std::size_t n, const std::error_code& rec);
  void bulky();
  // The wait for input read into what the direction holds (a landing, or a pooled buffer of
  // waitChunk bytes).
  bool holdsLanding() const;

  // What a wait for input on a readiness platform reads into; `landed_` bytes of it.
  struct Landing {
    char bytes[landingSize];
  };
  PooledBuffer* buffer() { return std::get_if<PooledBuffer>(&held_); }
  PooledPipe* pipe() { return std::get_if<PooledPipe>(&held_); }
  void release() { held_.emplace<std::monostate>(); }

  // Small members first, packed behind the public ones: an idle relay holds two directions.
  bool mayPipe_ : 1;  // the kernel-pipe path is allowed and available
  bool lookAhead_ : 1;
  bool splice_ : 1 = false;   // taken once the stream shows itself bulky
  bool bounded_ : 1 = false;  // dst's unsent bytes are bounded (readiness platforms)
  bool woke_ : 1 = false;     // a wait for input has just ended (readiness platforms)
  bool wide_ : 1 = false;     // the next wait for input reads waitChunk bytes (readiness)
  // What the reads behind the buffered bytes found, acted on once they are written (a failure
  // waits in `ec`).
  enum class After : std::uint8_t { Read, Wait, End, Fail } after_ = After::Read;
  std::uint16_t landed_ = 0;
  // What the direction holds: never more than one of these at a time, so they share storage.
  std::variant<std::monostate, Landing, PooledBuffer, PooledPipe> held_;
  std::uint32_t off_ = 0;
  std::uint32_t len_ = 0;
};

// Awaits what run() asked for: input on the source or room on the destination, or, on
// completion platforms, the read or the write itself. Gives the failure of the wait.
struct CopyWait {
  CopyDirection& d;
  CopyDirection::Need need;
  std::error_code ec;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  std::error_code await_resume() const noexcept { return ec; }
};

}  // namespace pf::forward
