// Relay directions on completion platforms (Winsock's overlapped I/O): the read or the write
// itself is handed to the system, and the direction is told when it is done. A read waiting
// for input holds a small buffer; a read that follows a full one, when more is most likely
// queued, a full buffer.
#include <asio/write.hpp>

#include "forward/copy.h"

namespace pf::forward {

// The first read is a wait for input like any other here: it starts with a small buffer.
CopyDirection::CopyDirection(Socket& from, Socket& to, CopyReading /*reading*/)
    : src(from), dst(to), mayPipe_(false), lookAhead_(false), after_(After::Wait) {}

CopyDirection::~CopyDirection() = default;

// Every step waits for the system; the copier ends at the first wait that ends the direction.
CopyDirection::Need CopyDirection::run() { return off_ < len_ ? Need::Write : Need::Read; }

// A read has ended: a full buffer means more is most likely queued, to be read with a full one.
void CopyDirection::waitedWell(Need need) {
  if (need == Need::Read) after_ = len_ == buffer()->size() ? After::Read : After::Wait;
}

void CopyWait::await_suspend(std::coroutine_handle<> h) {
  if (need == CopyDirection::Need::Read) {
    const std::size_t size = d.after_ == CopyDirection::After::Read ? copyChunk : waitChunk;
    if (!d.buffer() || d.buffer()->size() != size) d.held_.emplace<PooledBuffer>(size);
    d.src.async_read_some(asio::buffer(d.buffer()->data(), size),
                          [this, h](const std::error_code& e, std::size_t n) {
                            d.off_ = 0;
                            d.len_ = static_cast<std::uint32_t>(n);
                            ec = e;
                            h.resume();
                          });
    return;
  }
  asio::async_write(d.dst, asio::buffer(d.buffer()->data() + d.off_, d.len_ - d.off_),
                    [this, h](const std::error_code& e, std::size_t n) {
                      d.off_ += static_cast<std::uint32_t>(n);
                      d.written += n;
                      ec = e;
                      h.resume();
                    });
}

}  // namespace pf::forward
