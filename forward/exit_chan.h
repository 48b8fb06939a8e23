// The completion channels of a relay, ExitChan1 and ExitChan2: unbuffered Asio channels of one
// boolean each, and the awaiters a copier and its relay use on them.
//
// The container a channel keeps buffered values in is chosen through its traits, a part of
// Asio's experimental channels that may change: this file is the one place that relies on it.
#pragma once

#include <asio/experimental/basic_channel.hpp>
#include <asio/experimental/channel_traits.hpp>
#include <asio/version.hpp>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <system_error>

#include "forward/socket.h"

namespace pf::forward {

static_assert(ASIO_VERSION == 102201, "the channel's storage was checked against Asio 1.22.1");

// A channel buffer that costs one pointer until something is buffered: the default deque
// allocates on construction, and an unbuffered channel never buffers.
template <typename T>
class LazyBuffer {
 public:
  std::size_t size() const { return items_ ? items_->size() : 0; }
  void push_back(T item) { deque().push_back(std::move(item)); }
  T& front() { return items_->front(); }
  void pop_front() { items_->pop_front(); }
  void clear() { items_.reset(); }

 private:
  std::deque<T>& deque() {
    if (!items_) items_ = std::make_unique<std::deque<T>>();
    return *items_;
  }
  std::unique_ptr<std::deque<T>> items_;
};

template <typename... Signatures>
struct UnbufferedTraits : asio::experimental::channel_traits<Signatures...> {
  template <typename... NewSignatures>
  struct rebind {
    using other = UnbufferedTraits<NewSignatures...>;
  };
  template <typename Element>
  struct container {
    using type = LazyBuffer<Element>;
  };
};

using ExitChan = asio::experimental::basic_channel<LoopExecutor, UnbufferedTraits<>,
                                                   void(asio::error_code, bool)>;

// Awaits the hand-over of one value on an unbuffered channel.
struct Send {
  ExitChan& chan;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    chan.async_send(std::error_code{}, true, [h](const std::error_code&) { h.resume(); });
  }
  void await_resume() const noexcept {}
};

struct Receive {
  ExitChan& chan;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    chan.async_receive([h](const std::error_code&, bool) { h.resume(); });
  }
  void await_resume() const noexcept {}
};

}  // namespace pf::forward
