#include "forward/endpoints.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "forward/as_tuple.h"
#include "forward/resolver.h"
#include "forward/sockopt.h"

namespace pf::forward {

namespace {

using asio::ip::tcp;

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
  co_await wait->timer.async_wait(asTuple);
  if (!wait->done) co_return std::nullopt;
  co_return std::move(wait->result);
}

}  // namespace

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

}  // namespace pf::forward
