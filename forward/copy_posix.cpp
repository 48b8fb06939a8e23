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

CopyDirection::CopyDirection(Socket& from, Socket& to, CopyReading reading)
    : src(from),
      dst(to),
      mayPipe_(copyMode() == CopyMode::Splice && spliceAvailable()),
      lookAhead_(reading.lookAhead),
      after_(reading.waitFirst ? After::Wait : After::Read) {
  if (mayPipe_) joinPipePool();
}

CopyDirection::~CopyDirection() {
  release();
  if (mayPipe_) leavePipePool();
}

CopyDirection::Need CopyDirection::run() {
  for (;;) {
    if (off_ < len_) {
      if (!flush()) return end == CopyEnd::WriteFailed ? Need::Done : Need::Write;
      continue;
    }
    switch (std::exchange(after_, After::Read)) {
      case After::Read:
        break;
      case After::Wait:
        // The source had nothing more a moment ago: wait. Bytes that came meanwhile end the
        // wait at once.
        release();
        return Need::Read;
      case After::End:
        finish(CopyEnd::Eof, {});
        return Need::Done;
      case After::Fail:
        finish(CopyEnd::ReadFailed, ec);
        return Need::Done;
    }
    const bool woke = woke_;
    woke_ = false;
    const Need need = splice_ && !holdsLanding() ? fillPipe(woke) : fillBuffer();
    if (need != Need::Write) return need;  // Write here means: bytes arrived, flush them
  }
}

// The next read follows a wait for input that has ended.
void CopyDirection::waitedWell(Need need) { woke_ = need == Need::Read; }

// Writes pending bytes; false when it must wait or has failed.
bool CopyDirection::flush() {
  std::error_code wec;
  std::size_t put = 0;
  if (PooledPipe* p = pipe()) {
    const PipeStep step = p->pour(dst, len_ - off_);
    wec = step.ec;
    put = step.n;
    if (!wec && put == 0) wec = std::make_error_code(std::errc::io_error);
  } else {
    // Bytes followed by the end of the stream go out with it, in one segment where the
    // platform can.
    const int flags = after_ == After::End ? moreToCome() : 0;
    put = dst.send(asio::buffer(buffer()->data() + off_, len_ - off_), flags, wec);
  }
  if (wouldBlock(wec)) {
    bulky();
    return false;
  }
  if (wec) return finish(CopyEnd::WriteFailed, wec);
  off_ += static_cast<std::uint32_t>(put);
  written += put;
  return true;
}

CopyDirection::Need CopyDirection::fillPipe(bool woke) {
  if (!pipe()) held_.emplace<PooledPipe>();
  if (!pipe()->valid()) {
    release();
    splice_ = mayPipe_ = false;  // no pipe to be had (descriptors exhausted): go the plain way
    return Need::Write;
  }
  const PipeStep step = pipe()->fill(src, copyChunk);
  // splice(2) stops at an urgent mark: nothing moves there, as if the source had nothing yet
  // or, once its end has come in, had ended. A plain read skips the urgent byte, as a reader
  // without SO_OOBINLINE does, and tells those apart. It is tried where the pipe's answer
  // contradicts what was seen: nothing right after input was signalled, or an end.
  if ((woke && wouldBlock(step.ec)) || (!step.ec && step.n == 0)) {
    release();
    return fillBuffer();
  }
  if (wouldBlock(step.ec)) {
    release();  // empty: back to the pool while idle
    return Need::Read;
  }
  if (step.ec == std::errc::invalid_argument) {  // nothing moved: carry on the plain way
    release();
    splice_ = mayPipe_ = false;  // these sockets cannot be spliced
    return Need::Write;
  }
  return filled(step.n, step.ec);
}

bool CopyDirection::holdsLanding() const {
  if (std::holds_alternative<Landing>(held_)) return true;
  const PooledBuffer* b = std::get_if<PooledBuffer>(&held_);
  return b != nullptr && b->size() == waitChunk;
}

CopyDirection::Need CopyDirection::fillBuffer() {
  // What the wait for input read comes first. A landing it filled leaves more to read; a short
  // one took all there was, and is written from where it landed unless the direction looks
  // ahead.
  std::size_t total = 0;
  std::size_t landedIn = 0;
  if (holdsLanding()) {
    total = std::exchange(landed_, std::uint16_t{0});
    const Landing* l = std::get_if<Landing>(&held_);
    landedIn = l != nullptr ? landingSize : waitChunk;
    if (l == nullptr && total < waitChunk && !lookAhead_) {
      after_ = After::Wait;
      wide_ = total > landingSize;
      return filled(total, {});
    }
    char landed[waitChunk];
    std::memcpy(landed, l != nullptr ? l->bytes : buffer()->data(), total);
    std::memcpy(held_.emplace<PooledBuffer>().data(), landed, total);
  } else if (!buffer()) {
    held_.emplace<PooledBuffer>();
  }
  char* const data = buffer()->data();
  bool ask = total == 0 || total == landedIn;
  while (total < copyChunk) {
    // After a short read, once the bytes are written, wait for more without asking. Looking
    // ahead asks once more now instead, and finds the end of the stream when it came with the
    // bytes.
    if (!ask && !lookAhead_) {
      after_ = After::Wait;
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
        release();
        return Need::Read;
      }
      return filled(0, rec == asio::error::eof ? std::error_code{} : rec);
    }
    if (wouldBlock(rec)) {
      after_ = After::Wait;
      // Looking ahead found nothing: this peer keeps the stream open after it has sent, and
      // every later look would cost a read in vain.
      if (looking) lookAhead_ = false;
    } else if (rec == asio::error::eof) {
      after_ = After::End;
    } else {
      after_ = After::Fail;
      ec = rec;
    }
    break;
  }
  // A message the landing could not hold makes the next wait a wider one.
  wide_ = total > landingSize;
  // A full buffer means bulk: later bursts go through the pipe once this one is written.
  if (total == copyChunk) {
    bulky();
    if (mayPipe_) splice_ = true;
  }
  return filled(total, {});
}

// The stream fills buffers or the destination takes no more: bound what the destination holds
// unsent. Short exchanges never get here and save the calls; accepted connections have the
// bound from their listener already where the system passes it on.
void CopyDirection::bulky() {
  if (bounded_) return;
  bounded_ = true;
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
  off_ = 0;
  len_ = static_cast<std::uint32_t>(n);
  return Need::Write;
}

void CopyWait::await_suspend(std::coroutine_handle<> h) {
  if (need == CopyDirection::Need::Read && !d.splice_ && !d.lookAhead_) {
    // A read, not a wait: the loop keeps the descriptor armed for reads it has queued, where a
    // wait would re-arm it each time. It pays on a stream that stays open, message after
    // message; a server that may answer once and close looks ahead, and its answer is read
    // whole after a wait.
    // Into the landing, or into a pooled buffer of waitChunk bytes for larger messages.
    const asio::mutable_buffer into =
        d.wide_ ? asio::buffer(d.held_.emplace<PooledBuffer>(waitChunk).data(), waitChunk)
                : asio::buffer(d.held_.emplace<CopyDirection::Landing>().bytes, landingSize);
    d.src.async_receive(into, [this, h](const std::error_code& e, std::size_t n) {
      if (e == asio::error::eof) {
        d.after_ = CopyDirection::After::End;
      } else {
        ec = e;
      }
      d.landed_ = static_cast<std::uint16_t>(n);
      if (n == 0) d.release();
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
