// The completion channels of a relay, ExitChan1 and ExitChan2: each carries one message, that a
// copier has ended, to the relay, which waits for both. A relay and its copiers run on one
// thread, so a channel is a flag and the coroutine that waits for it.
#pragma once

#include <coroutine>
#include <utility>

namespace pf::forward {

class ExitChan {
 public:
  ExitChan() = default;
  ExitChan(const ExitChan&) = delete;
  ExitChan& operator=(const ExitChan&) = delete;

  // The copier has ended. A relay waiting for this channel goes on at once; the sender must not
  // touch what the relay may free once it has.
  void send() {
    sent_ = true;
    if (const auto h = std::exchange(receiver_, nullptr)) h.resume();
  }

  friend struct Receive;

 private:
  std::coroutine_handle<> receiver_;
  bool sent_ = false;
};

// Awaits the message of a channel.
struct Receive {
  ExitChan& chan;
  bool await_ready() const noexcept { return chan.sent_; }
  void await_suspend(std::coroutine_handle<> h) noexcept { chan.receiver_ = h; }
  void await_resume() const noexcept {}
};

}  // namespace pf::forward
