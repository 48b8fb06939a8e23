#include "forward/address.h"

#include <charconv>

#include "forward/sockopt.h"

namespace pf {

namespace {

std::string addrError(std::string_view addr, std::string_view why) {
  std::string s = "address ";
  s.append(addr).append(": ").append(why);
  return s;
}

}  // namespace

std::variant<HostPort, std::string> splitHostPort(std::string_view addr) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addrError(addr, missingPort);
  std::string_view host;
  std::size_t openFrom = 0;
  std::size_t closeFrom = 0;
  if (addr.front() == '[') {
    const auto end = addr.find(']');
    if (end == std::string_view::npos) return addrError(addr, "missing ']' in address");
    if (end + 1 == addr.size()) return addrError(addr, missingPort);
    if (end + 1 != colon) {
      return addrError(addr, addr[end + 1] == ':' ? tooManyColons : missingPort);
    }
    host = addr.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addrError(addr, tooManyColons);
  }
  if (addr.find('[', openFrom) != std::string_view::npos) {
    return addrError(addr, "unexpected '[' in address");
  }
  if (addr.find(']', closeFrom) != std::string_view::npos) {
    return addrError(addr, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

std::variant<std::uint16_t, std::string> parsePort(std::string_view port) {
  if (port.empty()) return std::uint16_t{0};
  if (port.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
      return addrError(port, "invalid port");
    }
    return static_cast<std::uint16_t>(value);
  }
  const std::string name(port);
  if (auto number = lookupService(name)) return *number;
  return "lookup tcp/" + name + ": unknown port";
}

std::optional<asio::ip::address> parseIp(std::string_view host) {
  asio::error_code ec;
  const std::string text(host);
  auto ip = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return ip;
}

}  // namespace pf
