// host:port addresses as TCP users write them.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pf::forward {

struct HostPort {
  std::string host;
  std::string port;
};

// Why an address is unusable.
enum class AddressProblem {
  missingPort,        // no ":port"
  missingBracket,     // "[" without its "]"
  tooManyColons,      // a colon in the host outside brackets
  unexpectedBracket,  // "[" or "]" out of place
  invalidPort,        // a number above 65535
  unknownPort,        // a service name the system does not know
  controlByte,        // a host holding NUL or another control byte
  missingAddress,     // an empty target
};

struct Unusable {
  AddressProblem problem;
  std::string text;  // the platform's kind of text, "address x: missing port in address"
};

// Splits "host:port", "[v6]:port" or ":port"; on failure returns the reason.
std::variant<HostPort, Unusable> splitAddress(std::string_view addr);
// The same with the reason's text alone.
std::variant<HostPort, std::string> splitHostPort(std::string_view addr);

// A port number, or a service name looked up in the system's service list.
std::variant<std::uint16_t, Unusable> portNumber(std::string_view port);
// The same with the reason's text alone.
std::variant<std::uint16_t, std::string> parsePort(std::string_view port);

// "127.0.0.1:80", "[::1]:80".
std::string endpointText(const asio::ip::tcp::endpoint& ep);

// An IP literal, or nothing when `host` is a name. The same texts are literals on every
// platform: IPv4 as four decimal parts 0-255 without leading zeros, IPv6 in the text form of
// RFC 4291 (with "::" and an IPv4 tail) and an optional "%zone".
std::optional<asio::ip::address> parseIp(std::string_view host);

// Whether `text` holds NUL or another control byte. No host or service name holds one; handed
// to the system, a NUL would cut the text short and name something else.
bool hasControlByte(std::string_view text);

}  // namespace pf::forward
