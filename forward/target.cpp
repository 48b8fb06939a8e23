#include "forward/target.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "forward/address.h"
#include "forward/resolver.h"
#include "forward/sockopt.h"

namespace pf::forward {

namespace {

using asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

std::string lookupErrorText(const std::error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) return "no such host";
  return netErrorText(ec);
}

// The lookup's answer, handed back to the event loop that waits for it.
struct LookupWait {
  explicit LookupWait(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool done = false;
  ResolveResult result;
};

// Resolves `host` on the lookup pool; returns nothing when `deadline` passes first.
asio::awaitable<std::optional<ResolveResult>> lookup(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto wait = std::make_shared<LookupWait>(ex);
  wait->timer.expires_at(deadline);
  lookupHost(std::move(host), port, [wait, ex](ResolveResult r) {
    asio::post(ex, [wait, r = std::move(r)]() mutable {
      wait->result = std::move(r);
      wait->done = true;
      wait->timer.cancel();
    });
  });
  co_await wait->timer.async_wait(nothrow);
  if (!wait->done) co_return std::nullopt;
  co_return std::move(wait->result);
}

}  // namespace

// What `addr` names without a lookup: its endpoint, the reason it is unusable, or the name to
// look up. `op` is "dial" or "listen"; an empty host is every local address when listening and
// this machine when dialling.
Parsed parseTarget(std::string_view op, std::string_view addr) {
  // An empty address is an empty host with port 0.
  auto split = addr.empty() ? std::variant<HostPort, Unusable>(HostPort{}) : splitAddress(addr);
  if (auto* why = std::get_if<Unusable>(&split)) return std::move(*why);
  auto& hp = std::get<HostPort>(split);
  auto port = portNumber(hp.port);
  if (auto* why = std::get_if<Unusable>(&port)) return std::move(*why);
  const auto portNumber = std::get<std::uint16_t>(port);
  if (hp.host.empty()) {
    if (op == "listen") return tcp::endpoint(asio::ip::address_v6::any(), portNumber);
    return tcp::endpoint(asio::ip::address_v4::loopback(), portNumber);
  }
  // Such a host is no name the system could look up: it would cut the text short at a NUL.
  if (hasControlByte(hp.host)) {
    return Unusable{AddressProblem::controlByte, "lookup " + hp.host + ": no such host"};
  }
  if (auto ip = parseIp(hp.host)) return tcp::endpoint(*ip, portNumber);
  return HostName{std::move(hp.host), portNumber};
}

// The addresses to try for `addr`, or the reason there are none; `op` is "dial" or "listen".
asio::awaitable<Endpoints> endpointsFor(std::string_view op, Parsed target,
                                        std::chrono::steady_clock::time_point deadline) {
  const std::string prefix = std::string(op) + " tcp: ";
  if (auto* why = std::get_if<Unusable>(&target)) co_return prefix + why->text;
  if (auto* ep = std::get_if<tcp::endpoint>(&target)) co_return std::vector{*ep};
  const auto& name = std::get<HostName>(target);
  auto found = co_await lookup(name.host, name.port, deadline);
  if (!found) co_return prefix + "lookup " + name.host + ": i/o timeout";
  if (found->ec) co_return prefix + "lookup " + name.host + ": " + lookupErrorText(found->ec);
  if (found->endpoints.empty()) co_return prefix + "lookup " + name.host + ": no such host";
  co_return std::move(found->endpoints);
}

Target::Target(std::string addr) : addr_(std::move(addr)) {
  // An empty address names no host and no port; parsed, it would be this machine's port 0.
  if (addr_.empty()) {
    parsed_ = Unusable{AddressProblem::missingAddress, "missing address"};
    return;
  }
  parsed_ = parseTarget("dial", addr_);
}

const tcp::endpoint* Target::endpoint() const { return std::get_if<tcp::endpoint>(&parsed_); }

}  // namespace pf::forward
