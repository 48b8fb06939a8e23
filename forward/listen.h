// The forwarder of one rule: listening on "tcp" addresses and accepting the connections.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pf::forward {

struct ListenResult {
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::string error;  // e.g. "listen tcp 127.0.0.1:80: bind: address already in use"
};

// Listens on `addr`; an empty host listens on every local address, IPv4 and IPv6.
asio::awaitable<ListenResult> listenTcp(std::string_view addr);

// Listens on `listenAddr` and relays every accepted connection to `targetAddr`. Returns only
// when listening fails.
asio::awaitable<void> forward(std::string listenAddr, std::string targetAddr);

// Fits the event loops, and the loops that accept for each rule, to `rules` rules and the
// process's descriptor limit. Called once before the first startForward.
void planForwarding(std::size_t rules);

// Starts `forward` for one rule on the event loops and returns at once.
void startForward(std::string listenAddr, std::string targetAddr);

}  // namespace pf::forward
