// Name lookups that never hold up an event loop or each other.
#pragma once

#include <asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace pf {

struct LookupResult {
  std::error_code ec;
  std::vector<asio::ip::tcp::endpoint> endpoints;
};

// Resolves `host` on a pool thread that grows while every thread is busy, so a slow
// lookup delays no other. `done` runs on the pool thread.
void lookupHost(std::string host, std::uint16_t port, std::function<void(LookupResult)> done);

}  // namespace pf
