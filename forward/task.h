// A small coroutine type for relays and copiers: it starts at once, runs detached on the
// thread that resumes it and frees its frame when it ends. It awaits Asio operations through
// completion handlers that resume it, so an idle relay holds little beyond its frames and its
// pending operations.
#pragma once

#include <coroutine>
#include <exception>

namespace pf::forward {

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

}  // namespace pf::forward
