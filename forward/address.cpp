#include "forward/address.h"

#include <charconv>
#include <utility>

#include "forward/system.h"

namespace pf::forward {

namespace {

Unusable addrError(AddressProblem problem, std::string_view addr, std::string_view why) {
  std::string s = "address ";
  s.append(addr).append(": ").append(why);
  return Unusable{problem, std::move(s)};
}

template <typename T>
std::variant<T, std::string> withText(std::variant<T, Unusable> v) {
  if (auto* bad = std::get_if<Unusable>(&v)) return std::move(bad->text);
  return std::get<T>(std::move(v));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal parts 0-255; a part starts with 0 only when it is 0.
std::optional<asio::ip::address_v4::bytes_type> parseV4(std::string_view s) {
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t i = 0;
  for (std::size_t part = 0; part < bytes.size(); ++part) {
    if (part > 0) {
      if (i == s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    if (i == s.size() || !isDigit(s[i])) return std::nullopt;
    if (s[i] == '0' && i + 1 < s.size() && isDigit(s[i + 1])) return std::nullopt;
    unsigned value = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      if (value > 255) return std::nullopt;
    }
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (i != s.size()) return std::nullopt;
  return bytes;
}

// Groups of one to four hex digits between single colons; one "::" may stand for one or more
// zero groups, and an IPv4 literal may take the place of the last two groups.
std::optional<asio::ip::address_v6::bytes_type> parseV6(std::string_view s) {
  asio::ip::address_v6::bytes_type bytes{};
  std::size_t filled = 0;
  std::optional<std::size_t> gap;  // where "::" stands among the bytes
  std::size_t i = 0;
  if (s.substr(0, 1) == ":") {
    if (s.substr(0, 2) != "::") return std::nullopt;
    gap = 0;
    i = 2;
  }
  while (i < s.size()) {
    const std::size_t start = i;
    unsigned value = 0;
    for (; i < s.size() && hexValue(s[i]) >= 0; ++i) {
      if (i - start == 4) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(hexValue(s[i]));
    }
    if (i < s.size() && s[i] == '.') {
      const auto v4 = parseV4(s.substr(start));
      if (!v4 || filled + v4->size() > bytes.size()) return std::nullopt;
      for (const auto b : *v4) bytes[filled++] = b;
      i = s.size();
      break;
    }
    if (i == start || filled + 2 > bytes.size()) return std::nullopt;
    bytes[filled++] = static_cast<unsigned char>(value >> 8);
    bytes[filled++] = static_cast<unsigned char>(value & 0xff);
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gap) return std::nullopt;
      gap = filled;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // a single colon at the end
    }
  }
  if (gap) {
    if (filled == bytes.size()) return std::nullopt;  // "::" must stand for a group at least
    const std::size_t tail = filled - *gap;
    const std::size_t to = bytes.size() - tail;
    for (std::size_t k = tail; k > 0; --k) bytes[to + k - 1] = bytes[*gap + k - 1];
    for (std::size_t k = *gap; k < to; ++k) bytes[k] = 0;
    filled = bytes.size();
  }
  if (filled != bytes.size()) return std::nullopt;
  return bytes;
}

// The interface index of the zone in `host`, whose address part gave `bytes`. The system's
// converter knows interface names; where it takes no zone of this form, the zone counts as its
// leading decimal digits, as Linux counts a name it does not know.
unsigned long zoneIndex(std::string_view host, const asio::ip::address_v6::bytes_type& bytes) {
  asio::error_code ec;
  const auto converted = asio::ip::make_address_v6(std::string(host), ec);
  if (!ec && converted.to_bytes() == bytes) return converted.scope_id();
  const auto zone = host.substr(host.find('%') + 1);
  unsigned long index = 0;
  if (std::from_chars(zone.data(), zone.data() + zone.size(), index).ec != std::errc{}) return 0;
  return index;
}

}  // namespace

std::variant<HostPort, Unusable> splitAddress(std::string_view addr) {
  using enum AddressProblem;
  constexpr std::string_view noPort = "missing port in address";
  constexpr std::string_view colons = "too many colons in address";
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addrError(missingPort, addr, noPort);
  std::string_view host;
  std::size_t openFrom = 0;
  std::size_t closeFrom = 0;
  if (addr.front() == '[') {
    const auto end = addr.find(']');
    if (end == std::string_view::npos) {
      return addrError(missingBracket, addr, "missing ']' in address");
    }
    if (end + 1 == addr.size()) return addrError(missingPort, addr, noPort);
    if (end + 1 != colon) {
      if (addr[end + 1] == ':') return addrError(tooManyColons, addr, colons);
      return addrError(missingPort, addr, noPort);
    }
    host = addr.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addrError(tooManyColons, addr, colons);
  }
  if (addr.find('[', openFrom) != std::string_view::npos) {
    return addrError(unexpectedBracket, addr, "unexpected '[' in address");
  }
  if (addr.find(']', closeFrom) != std::string_view::npos) {
    return addrError(unexpectedBracket, addr, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

std::variant<HostPort, std::string> splitHostPort(std::string_view addr) {
  return withText(splitAddress(addr));
}

std::variant<std::uint16_t, Unusable> portNumber(std::string_view port) {
  if (port.empty()) return std::uint16_t{0};
  if (port.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
      return addrError(AddressProblem::invalidPort, port, "invalid port");
    }
    return static_cast<std::uint16_t>(value);
  }
  const std::string name(port);
  if (!hasControlByte(name)) {
    if (auto number = lookupService(name)) return *number;
  }
  return Unusable{AddressProblem::unknownPort, "lookup tcp/" + name + ": unknown port"};
}

std::variant<std::uint16_t, std::string> parsePort(std::string_view port) {
  return withText(portNumber(port));
}

std::optional<asio::ip::address> parseIp(std::string_view host) {
  if (hasControlByte(host)) return std::nullopt;
  if (auto v4 = parseV4(host)) return asio::ip::address_v4(*v4);
  const auto percent = host.find('%');
  const auto v6 = parseV6(host.substr(0, percent));
  if (!v6) return std::nullopt;
  if (percent == std::string_view::npos) return asio::ip::address_v6(*v6);
  // A zone number wider than the scope id wraps, as the system's converter does.
  return asio::ip::address_v6(*v6, static_cast<asio::ip::scope_id_type>(zoneIndex(host, *v6)));
}

bool hasControlByte(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  const auto ip = ep.address();
  std::string host = ip.to_string();
  if (ip.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace pf::forward
