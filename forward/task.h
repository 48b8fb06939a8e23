// A small coroutine type for relays and copiers: it starts at once, runs detached on the
// thread that resumes it and frees its frame when it ends. Asio operations are awaited
// through completion handlers that resume it, so an idle relay holds nothing but its frames
// and its pending operations.
#pragma once

#include <asio/co_spawn.hpp>
#include <coroutine>
#include <exception>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

namespace pf {

// Logs an exception that escaped a task.
void logStray(const std::exception_ptr& e);

struct Task {
  struct promise_type {
    Task get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { logStray(std::current_exception()); }
  };
};

// Awaits `start(handler)`, where the handler receives the operation's results.
template <class Start, class... Results>
class HandlerAwaiter {
 public:
  explicit HandlerAwaiter(Start start) : start_(std::move(start)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    start_([this, h](Results... r) {
      results_.emplace(std::move(r)...);
      h.resume();
    });
  }
  std::tuple<Results...> await_resume() { return std::move(*results_); }

 private:
  Start start_;
  std::optional<std::tuple<Results...>> results_;
};

template <class... Results, class Start>
HandlerAwaiter<Start, Results...> awaitHandler(Start start) {
  return HandlerAwaiter<Start, Results...>(std::move(start));
}

// Waits until `s` is ready for reading or writing.
template <class SocketT>
auto readyFor(SocketT& s, typename SocketT::wait_type w) {
  return awaitHandler<std::error_code>(
      [&s, w](auto&& handler) { s.async_wait(w, std::forward<decltype(handler)>(handler)); });
}

// Runs an Asio awaitable on `ex` and resumes with its result.
template <class T, class Executor>
auto awaitSpawned(const Executor& ex, asio::awaitable<T> work) {
  return awaitHandler<std::exception_ptr, T>([ex, w = std::move(work)](auto&& handler) mutable {
    asio::co_spawn(ex, std::move(w), std::forward<decltype(handler)>(handler));
  });
}

}  // namespace pf
