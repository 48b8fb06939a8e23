// Relay directions on completion platforms (Winsock's overlapped I/O): the read or the write
// itself is handed to the system, and the direction is told when it is done. A read waiting
// for input holds a small buffer; a read that follows a full one, when more is most likely
// queued, a full buffer.
#include <asio/write.hpp>

#include "forward/copy.h"

namespace pf::forward {

// The first read is a wait for input like any other here: it starts with a small buffer.
CopyDirection::CopyDirection(Socket& from, Socket& to, CopyReading /*reading*/)
    : src(from), dst(to) {}

CopyDirection::~CopyDirection() = default;

// Every step waits for the system; the copier ends at the first wait that ends the direction.
CopyDirection::Need CopyDirection::run() { return s_.off < s_.len ? Need::Write : Need::Read; }

// A read has ended: a full buffer means more is most likely queued, to be read with a full one.
void CopyDirection::waitedWell(Need need) {
  if (need == Need::Read) s_.after = s_.len == s_.buffer()->size() ? After::Read : After::Wait;
}

void CopyWait::await_suspend(std::coroutine_handle<> h) {
  if (need == CopyDirection::Need::Read) {
    const std::size_t size = d.s_.after == CopyDirection::After::Read ? copyChunk : waitChunk;
    if (!d.s_.buffer() || d.s_.buffer()->size() != size) d.s_.held.emplace<PooledBuffer>(size);
    d.src.async_read_some(asio::buffer(d.s_.buffer()->data(), size),
                          [this, h](const std::error_code& e, std::size_t n) {
                            d.s_.off = 0;
                            d.s_.len = static_cast<std::uint32_t>(n);
                            ec = e;
                            h.resume();
                          });
    return;
  }
  asio::async_write(d.dst, asio::buffer(d.s_.buffer()->data() + d.s_.off, d.s_.len - d.s_.off),
                    [this, h](const std::error_code& e, std::size_t n) {
                      d.s_.off += static_cast<std::uint32_t>(n);
                      d.written += n;
                      ec = e;
                      h.resume();
                    });
}

}  // namespace pf::forward
