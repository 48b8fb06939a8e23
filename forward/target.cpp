#include "forward/target.h"

#include <utility>

#include "forward/address.h"

namespace pf::forward {

using asio::ip::tcp;

Parsed parseTarget(AddressUse use, std::string_view addr) {
  // An empty address is an empty host with port 0.
  auto split = addr.empty() ? std::variant<HostPort, Unusable>(HostPort{}) : splitAddress(addr);
  if (auto* why = std::get_if<Unusable>(&split)) return std::move(*why);
  auto& hp = std::get<HostPort>(split);
  auto port = portNumber(hp.port);
  if (auto* why = std::get_if<Unusable>(&port)) return std::move(*why);
  const auto portNumber = std::get<std::uint16_t>(port);
  if (hp.host.empty()) {
    if (use == AddressUse::listen) return tcp::endpoint(asio::ip::address_v6::any(), portNumber);
    return tcp::endpoint(asio::ip::address_v4::loopback(), portNumber);
  }
  // Such a host is no name the system could look up: it would cut the text short at a NUL.
  if (hasControlByte(hp.host)) {
    return Unusable{AddressProblem::controlByte, "lookup " + hp.host + ": no such host"};
  }
  if (auto ip = parseIp(hp.host)) return tcp::endpoint(*ip, portNumber);
  return HostName{std::move(hp.host), portNumber};
}

Target::Target(std::string addr) : addr_(std::move(addr)) {
  // An empty address names no host and no port; parsed, it would be this machine's port 0.
  if (addr_.empty()) {
    parsed_ = Unusable{AddressProblem::missingAddress, "missing address"};
    return;
  }
  parsed_ = parseTarget(AddressUse::dial, addr_);
}

const tcp::endpoint* Target::endpoint() const { return std::get_if<tcp::endpoint>(&parsed_); }

}  // namespace pf::forward
