// host:port addresses as TCP users write them.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pf {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port"; on failure returns the reason, such as
// "address x: missing port in address".
std::variant<HostPort, std::string> splitHostPort(std::string_view addr);

// A port number, or a service name looked up in the system's service list.
std::variant<std::uint16_t, std::string> parsePort(std::string_view port);

// An IP literal (with an optional IPv6 zone), or nothing when `host` is a name.
std::optional<asio::ip::address> parseIp(std::string_view host);

}  // namespace pf
