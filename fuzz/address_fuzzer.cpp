// The address parsers on arbitrary text: IP literals are what Linux's own converter takes
// (bar texts holding a control byte, which are never literals), a literal's text form reads
// back as the same address, and no host or service name with a control byte gets through.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "forward/address.h"
#include "fuzz/check.h"

using namespace pf::forward;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto ip = pf::forward::parseIp(text);
  if (pf::forward::hasControlByte(text)) {
    PF_CHECK(!ip);
  } else {
    asio::error_code ec;
    const auto system = asio::ip::make_address(std::string(text), ec);
    PF_CHECK(ip.has_value() == !ec);
    if (ip) PF_CHECK(*ip == system);
  }
  if (ip) {
    const auto again = pf::forward::parseIp(ip->to_string());
    PF_CHECK(again && *again == *ip);
  }

  const auto split = pf::forward::splitHostPort(text);
  if (const auto* hp = std::get_if<pf::forward::HostPort>(&split)) {
    // The parts are the address's own bytes, brackets and the last colon taken away.
    PF_CHECK(hp->host.size() + hp->port.size() + 1 <= text.size());
    PF_CHECK(text.substr(text.size() - hp->port.size()) == hp->port);
    PF_CHECK(text.find(hp->host) != std::string_view::npos);
    const auto port = pf::forward::parsePort(hp->port);
    if (pf::forward::hasControlByte(hp->port)) {
      PF_CHECK(std::holds_alternative<std::string>(port));
      PF_CHECK(std::get<std::string>(port) == "lookup tcp/" + hp->port + ": unknown port");
    }
    if (pf::forward::hasControlByte(hp->host)) PF_CHECK(!pf::forward::parseIp(hp->host));
  }
  return 0;
}
