#include "check/probe.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <utility>

#include "forward/endpoints.h"
#include "forward/listen.h"

namespace pf::check {

namespace {

// Runs `task` to its end on a loop of its own and returns what it gave, which must not hold
// anything of the loop's.
template <typename T>
T runToEnd(asio::awaitable<T> task) {
  asio::io_context loop;
  std::optional<T> result;
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { result = co_await std::move(task); }, asio::detached);
  loop.run();
  return std::move(*result);
}

}  // namespace

forward::Endpoints lookUp(std::string_view op, const forward::HostName& name,
                          std::chrono::seconds timeout) {
  return runToEnd(
      forward::endpointsFor(op, forward::Parsed(name), std::chrono::steady_clock::now() + timeout));
}

std::optional<std::string> tryListen(const std::string& listenAddr) {
  asio::io_context loop;
  std::optional<std::string> error;
  // The socket is closed in the task, while its loop still exists.
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        auto listened = co_await forward::listenTcp(listenAddr);
        if (!listened.acceptor) error = std::move(listened.error);
      },
      asio::detached);
  loop.run();
  return error;
}

}  // namespace pf::check
