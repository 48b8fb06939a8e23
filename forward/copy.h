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

#include "forward/copy_pool.h"
#include "forward/socket.h"

#ifdef _WIN32
#include "forward/copy_state_windows.h"
#else
#include "forward/copy_state_posix.h"
#endif

namespace pf::forward {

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
#ifndef _WIN32
  // The steps of readiness platforms (copy_posix.cpp).
  bool flush();
  Need fillPipe(bool woke);
  Need fillBuffer();
  Need filled(std::size_t n, const std::error_code& rec);
  void bulky();
#endif
  // What the direction holds and how far it has come: the platform's own (copy_state_*.h).
  using After = CopyState::After;
  CopyState s_;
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
