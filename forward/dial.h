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

#include "forward/socket.h"

namespace pf::forward {

struct DialResult {
  std::optional<Socket> conn;
  std::string error;  // set when conn is empty, e.g. "dial tcp 127.0.0.1:9: connect: ..."
};

// A target address worked out once for all the connects to it: its port (a service name's
// number too), an IP literal, or why it is unusable do not change from one connect to the
// next. A host name is looked up for every connect.
class Target {
 public:
  struct Name {
    std::string host;
    std::uint16_t port = 0;
  };

  explicit Target(std::string addr);
  const std::string& addr() const { return addr_; }
  // The endpoint of an IP literal or an empty host (this machine); nothing for a name or an
  // unusable address.
  const asio::ip::tcp::endpoint* endpoint() const;

 private:
  friend asio::awaitable<DialResult> dial(LoopExecutor, const Target&,
                                          std::chrono::steady_clock::duration);
  std::string addr_;
  std::variant<asio::ip::tcp::endpoint, std::string, Name> parsed_;  // string: why unusable
};

// Connects to `target`; `timeout` bounds the whole attempt, name lookup and every address
// tried included. IP literals never wait for a resolver. The connection is bound to `ex`.
asio::awaitable<DialResult> dial(LoopExecutor ex, const Target& target,
                                 std::chrono::steady_clock::duration timeout);
asio::awaitable<DialResult> dial(LoopExecutor ex, std::string_view addr,
                                 std::chrono::steady_clock::duration timeout);

// The endpoint of an address that needs no lookup: an IP literal or an empty host (this
// machine), with a port.
std::optional<asio::ip::tcp::endpoint> literalEndpoint(std::string_view addr);

// Awaits what dial() gives, on the loop of `ex`. An IP-literal address costs neither a
// coroutine of its own nor a change of timer per connect: the loop's pending connects share
// one timer.
class Dial {
 public:
  // `target` outlives the dial.
  Dial(LoopExecutor ex, const Target& target, std::chrono::steady_clock::duration timeout);
  Dial(LoopExecutor ex, const std::string& addr, std::chrono::steady_clock::duration timeout);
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
  std::unique_ptr<Target> owned_;
  const Target& target_;
  std::chrono::steady_clock::duration timeout_;
  std::unique_ptr<Pending> p_;
};

struct ListenResult {
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::string error;  // e.g. "listen tcp 127.0.0.1:80: bind: address already in use"
};

// Listens on `addr`; an empty host listens on every local address, IPv4 and IPv6.
asio::awaitable<ListenResult> listenTcp(std::string_view addr);

// Applies no-delay and keep-alive to a relayed connection.
void tuneConnection(Socket& s);

}  // namespace pf::forward
