// Relay directions on readiness platforms: wait for input or room, then read or write without
// blocking, through a buffer or a kernel pipe held only while bytes are in flight.
#include <utility>

#include "forward/connect.h"
#include "forward/copy.h"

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
  pipe_.reset();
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
        // The source had nothing more a moment ago: wait without asking again. A wait on a
        // socket looks at its state afresh, so bytes that came meanwhile end it at once.
        buf_.reset();
        return Need::Read;
      case After::End:
        finish(CopyEnd::Eof, {});
        return Need::Done;
      case After::Fail:
        finish(CopyEnd::ReadFailed, afterEc_);
        return Need::Done;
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
    // Bytes followed by the end of the stream go out with it, in one segment where the
    // platform can.
    const int flags = after_ == After::End ? moreToCome() : 0;
    put = dst.send(asio::buffer(buf_->data() + off_, len_ - off_), flags, wec);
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
  if (rec) return filled(0, rec == asio::error::eof ? std::error_code{} : rec);
  // A short read took all there was: once the bytes are written, wait for more without
  // asking. Looking ahead asks once more now instead, and finds the end of the stream when
  // it came with the bytes.
  std::size_t total = got;
  if (got < copyChunk && !lookAhead_) after_ = After::Wait;
  while (total < copyChunk && lookAhead_) {
    const std::size_t more =
        src.read_some(asio::buffer(buf_->data() + total, copyChunk - total), rec);
    if (!rec) {
      total += more;
      continue;
    }
    if (wouldBlock(rec)) {
      after_ = After::Wait;
      // Looking ahead found nothing: this peer keeps the stream open after it has sent, and
      // every later look would cost a read in vain.
      lookAhead_ = false;
    } else if (rec == asio::error::eof) {
      after_ = After::End;
    } else {
      after_ = After::Fail;
      afterEc_ = rec;
    }
    break;
  }
  // A full buffer means bulk: later bursts go through the pipe once this one is written.
  if (total == copyChunk && mayPipe_) splice_ = true;
  return filled(total, {});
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
  const bool reading = need == CopyDirection::Need::Read;
  (reading ? d.src : d.dst)
      .async_wait(reading ? Socket::wait_read : Socket::wait_write,
                  [this, h](const std::error_code& e) {
                    ec = e;
                    h.resume();
                  });
}

}  // namespace pf::forward
