// Listening and connecting on "tcp" addresses, with texts that name what failed.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "forward/connect.h"
#include "forward/socket.h"
#include "forward/target.h"

namespace pf::forward {

struct DialResult {
  std::optional<Socket> conn;
  std::string error;  // set when conn is empty, e.g. "dial tcp 127.0.0.1:9: connect: ..."
};

// Connects to `target`; `timeout` bounds the whole attempt, name lookup and every address
// tried included. IP literals never wait for a resolver. The connection is bound to `ex`; the
// first address tried takes `spare` for its socket.
asio::awaitable<DialResult> dial(LoopExecutor ex, const Target& target,
                                 std::chrono::steady_clock::duration timeout,
                                 SpareSocket spare = {});

// Awaits what dial() gives, on the loop of `ex`. An IP-literal address costs neither a
// coroutine of its own nor a change of timer per connect: the loop's pending connects share
// one timer.
class Dial {
 public:
  // `target` outlives the dial; the connect takes `spare` for its socket.
  Dial(LoopExecutor ex, const Target& target, std::chrono::steady_clock::duration timeout,
       SpareSocket spare = {});
  ~Dial();
  Dial(const Dial&) = delete;
  Dial& operator=(const Dial&) = delete;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  DialResult await_resume();

  // Ends the dial under way at once, failing with `why` ("dial tcp ADDR: WHY"). On the loop of
  // `ex`, while the dial is awaited.
  void abandon(std::string why);

  struct Pending;

 private:
  LoopExecutor ex_;
  const Target& target_;
  std::chrono::steady_clock::duration timeout_;
  SpareSocket spare_;
  std::unique_ptr<Pending> p_;
};

}  // namespace pf::forward
