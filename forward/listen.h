// Listening on "tcp" addresses.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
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

}  // namespace pf::forward
