// Relay directions on readiness platforms: wait for input or room, then read or write without
// blocking, through a buffer or a kernel pipe held only while bytes are in flight.
#include <cstring>
#include <utility>

#include "forward/connect.h"
#include "forward/copy.h"
#include "forward/sockopt.h"

namespace pf::forward {

namespace {

bool wouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

CopyDirection::CopyDirection(Socket& from, Socket& to, CopyReading reading) : src(from), dst(to) {
  s_.mayPipe = copyMode() == CopyMode::Splice && spliceAvailable();
  s_.lookAhead = reading.lookAhead;
  s_.after = reading.waitFirst ? After::Wait : After::Read;
  if (s_.mayPipe) joinPipePool();
}

CopyDirection::~CopyDirection() {
  s_.release();
  if (s_.mayPipe) leavePipePool();
}

CopyDirection::Need CopyDirection::run() {
  for (;;) {
    if (s_.off < s_.len) {
      if (!flush()) return end == CopyEnd::WriteFailed ? Need::Done : Need::Write;
      continue;
    }
    switch (std::exchange(s_.after, After::Read)) {
      case After::Read:
        break;
      case After::Wait:
        // The source had nothing more a moment ago: wait. Bytes that came meanwhile end the
        // wait at once.
        s_.release();
        return Need::Read;
      case After::End:
        finish(CopyEnd::Eof, {});
        return Need::Done;
      case After::Fail:
        finish(CopyEnd::ReadFailed, ec);
        return Need::Done;
    }
    const bool woke = s_.woke;
    s_.woke = false;
    const Need need = s_.splice && !s_.holdsLanding() ? fillPipe(woke) : fillBuffer();
    if (need != Need::Write) return need;  // Write here means: bytes arrived, flush them
  }
}

// The next read follows a wait for input that has ended.
void CopyDirection::waitedWell(Need need) { s_.woke = need == Need::Read; }

// Writes pending bytes; false when it must wait or has failed.
bool CopyDirection::flush() {
  std::error_code wec;
  std::size_t put = 0;
  if (PooledPipe* p = s_.pipe()) {
    const PipeStep step = p->pour(dst, s_.len - s_.off);
    wec = step.ec;
    put = step.n;
    if (!wec && put == 0) wec = std::make_error_code(std::errc::io_error);
  } else {
    // Bytes followed by the end of the stream go out with it, in one segment where the
    // platform can.
    const int flags = s_.after == After::End ? moreToCome() : 0;
    put = dst.send(asio::buffer(s_.buffer()->data() + s_.off, s_.len - s_.off), flags, wec);
  }
  if (wouldBlock(wec)) {
    bulky();
    return false;
  }
  if (wec) return finish(CopyEnd::WriteFailed, wec);
  s_.off += static_cast<std::uint32_t>(put);
  written += put;
  return true;
}

CopyDirection::Need CopyDirection::fillPipe(bool woke) {
  if (!s_.pipe()) s_.held.emplace<PooledPipe>();
  if (!s_.pipe()->valid()) {
    s_.release();
    s_.splice = s_.mayPipe = false;  // no pipe to be had (descriptors exhausted): go the plain way
    return Need::Write;
  }
  const PipeStep step = s_.pipe()->fill(src, copyChunk);
  // splice(2) stops at an urgent mark: nothing moves there, as if the source had nothing yet
  // or, once its end has come in, had ended. A plain read skips the urgent byte, as a reader
  // without SO_OOBINLINE does, and tells those apart. It is tried where the pipe's answer
  // contradicts what was seen: nothing right after input was signalled, or an end.
  if ((woke && wouldBlock(step.ec)) || (!step.ec && step.n == 0)) {
    s_.release();
    return fillBuffer();
  }
  if (wouldBlock(step.ec)) {
    s_.release();  // empty: back to the pool while idle
    return Need::Read;
  }
  if (step.ec == std::errc::invalid_argument) {  // nothing moved: carry on the plain way
    s_.release();
    s_.splice = s_.mayPipe = false;  // these sockets cannot be spliced
    return Need::Write;
  }
  return filled(step.n, step.ec);
}

CopyDirection::Need CopyDirection::fillBuffer() {
  // What the wait for input read comes first. A landing it filled leaves more to read; a short
  // one took all there was, and is written from where it landed unless the direction looks
  // ahead.
  std::size_t total = 0;
  std::size_t landedIn = 0;
  if (s_.holdsLanding()) {
    total = std::exchange(s_.landed, std::uint16_t{0});
    const CopyState::Landing* l = std::get_if<CopyState::Landing>(&s_.held);
    landedIn = l != nullptr ? landingSize : waitChunk;
    if (l == nullptr && total < waitChunk && !s_.lookAhead) {
      s_.after = After::Wait;
      s_.wide = total > landingSize;
      return filled(total, {});
    }
    char landed[waitChunk];
    std::memcpy(landed, l != nullptr ? l->bytes : s_.buffer()->data(), total);
    std::memcpy(s_.held.emplace<PooledBuffer>().data(), landed, total);
  } else if (!s_.buffer()) {
    s_.held.emplace<PooledBuffer>();
  }
  char* const data = s_.buffer()->data();
  bool ask = total == 0 || total == landedIn;
  while (total < copyChunk) {
    // After a short read, once the bytes are written, wait for more without asking. Looking
    // ahead asks once more now instead, and finds the end of the stream when it came with the
    // bytes.
    if (!ask && !s_.lookAhead) {
      s_.after = After::Wait;
      break;
    }
    const bool looking = !ask;
    ask = false;
    std::error_code rec;
    const std::size_t got = src.read_some(asio::buffer(data + total, copyChunk - total), rec);
    if (!rec) {
      total += got;
      continue;
    }
    if (total == 0) {
      if (wouldBlock(rec)) {
        s_.release();
        return Need::Read;
      }
      return filled(0, rec == asio::error::eof ? std::error_code{} : rec);
    }
    if (wouldBlock(rec)) {
      s_.after = After::Wait;
      // Looking ahead found nothing: this peer keeps the stream open after it has sent, and
      // every later look would cost a read in vain.
      if (looking) s_.lookAhead = false;
    } else if (rec == asio::error::eof) {
      s_.after = After::End;
    } else {
      s_.after = After::Fail;
      ec = rec;
    }
    break;
  }
  // A message the landing could not hold makes the next wait a wider one.
  s_.wide = total > landingSize;
  // A full buffer means bulk: later bursts go through the pipe once this one is written.
  if (total == copyChunk) {
    bulky();
    if (s_.mayPipe) s_.splice = true;
  }
  return filled(total, {});
}

// The stream fills buffers or the destination takes no more: bound what the destination holds
// unsent. Short exchanges never get here and save the calls; accepted connections have the
// bound from their listener already where the system passes it on.
void CopyDirection::bulky() {
  if (s_.bounded) return;
  s_.bounded = true;
  boundUnsent(dst);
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
  s_.off = 0;
  s_.len = static_cast<std::uint32_t>(n);
  return Need::Write;
}

void CopyWait::await_suspend(std::coroutine_handle<> h) {
  if (need == CopyDirection::Need::Read && !d.s_.splice && !d.s_.lookAhead) {
    // A read, not a wait: the loop keeps the descriptor armed for reads it has queued, where a
    // wait would re-arm it each time. It pays on a stream that stays open, message after
    // message; a server that may answer once and close looks ahead, and its answer is read
    // whole after a wait.
    // Into the landing, or into a pooled buffer of waitChunk bytes for larger messages.
    const asio::mutable_buffer into =
        d.s_.wide ? asio::buffer(d.s_.held.emplace<PooledBuffer>(waitChunk).data(), waitChunk)
                  : asio::buffer(d.s_.held.emplace<CopyState::Landing>().bytes, landingSize);
    d.src.async_receive(into, [this, h](const std::error_code& e, std::size_t n) {
      if (e == asio::error::eof) {
        d.s_.after = CopyDirection::After::End;
      } else {
        ec = e;
      }
      d.s_.landed = static_cast<std::uint16_t>(n);
      if (n == 0) d.s_.release();
      h.resume();
    });
    return;
  }
  // Bulk through a pipe waits for readiness too, so that a burst is spliced, never copied.
  const bool reading = need == CopyDirection::Need::Read;
  (reading ? d.src : d.dst)
      .async_wait(reading ? Socket::wait_read : Socket::wait_write,
                  [this, h](const std::error_code& e) {
                    ec = e;
                    h.resume();
                  });
}

}  // namespace pf::forward
