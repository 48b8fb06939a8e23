// What an address names, worked out as far as it goes without a lookup: shared by dialling and
// listening.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "forward/address.h"

namespace pf::forward {

// A host name and port that need a lookup.
struct HostName {
  std::string host;
  std::uint16_t port = 0;
};

// An address's endpoint, the reason it is unusable, or the name to look up.
using Parsed = std::variant<asio::ip::tcp::endpoint, Unusable, HostName>;

// What an address is for: an empty host is every local address when listening and this machine
// when dialling.
enum class AddressUse { dial, listen };

// What `addr`, used for `use`, names without a lookup.
Parsed parseTarget(AddressUse use, std::string_view addr);

// The addresses to try, or the reason there are none ("dial tcp: lookup x: no such host").
using Endpoints = std::variant<std::vector<asio::ip::tcp::endpoint>, std::string>;

// A target address worked out once for all the connects to it: its port (a service name's
// number too), an IP literal, or why it is unusable do not change from one connect to the
// next. A host name is looked up for every connect.
class Target {
 public:
  explicit Target(std::string addr);
  const std::string& addr() const { return addr_; }
  // The endpoint of an IP literal or an empty host (this machine); nothing for a name or an
  // unusable address.
  const asio::ip::tcp::endpoint* endpoint() const;
  const Parsed& parsed() const { return parsed_; }

 private:
  std::string addr_;
  Parsed parsed_;
};

}  // namespace pf::forward
