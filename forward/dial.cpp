#include "forward/dial.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <vector>

#include "forward/address.h"
#include "forward/connect.h"
#include "forward/loop_guard.h"
#include "forward/resolver.h"
#include "forward/sockopt.h"
#include "forward/task.h"

namespace pf::forward {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

std::string endpointText(const tcp::endpoint& ep) {
  const auto ip = ep.address();
  std::string host = ip.to_string();
  if (ip.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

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

using Named = Target::Name;

// What `addr` names without a lookup: its endpoint, the reason it is unusable, or the name to
// look up. `op` is "dial" or "listen"; an empty host is every local address when listening and
// this machine when dialling.
std::variant<tcp::endpoint, std::string, Named> parseTarget(std::string_view op,
                                                            std::string_view addr) {
  // An empty address is an empty host with port 0.
  auto split = addr.empty() ? std::variant<HostPort, std::string>(HostPort{}) : splitHostPort(addr);
  if (auto* why = std::get_if<std::string>(&split)) return std::move(*why);
  auto& hp = std::get<HostPort>(split);
  auto port = parsePort(hp.port);
  if (auto* why = std::get_if<std::string>(&port)) return std::move(*why);
  const auto portNumber = std::get<std::uint16_t>(port);
  if (hp.host.empty()) {
    if (op == "listen") return tcp::endpoint(asio::ip::address_v6::any(), portNumber);
    return tcp::endpoint(asio::ip::address_v4::loopback(), portNumber);
  }
  // Such a host is no name the system could look up: it would cut the text short at a NUL.
  if (hasControlByte(hp.host)) return "lookup " + hp.host + ": no such host";
  if (auto ip = parseIp(hp.host)) return tcp::endpoint(*ip, portNumber);
  return Named{std::move(hp.host), portNumber};
}

using Endpoints = std::variant<std::vector<tcp::endpoint>, std::string>;

// The addresses to try for `addr`, or the reason there are none; `op` is "dial" or "listen".
asio::awaitable<Endpoints> endpointsFor(std::string_view op,
                                        std::variant<tcp::endpoint, std::string, Named> target,
                                        std::chrono::steady_clock::time_point deadline) {
  const std::string prefix = std::string(op) + " tcp: ";
  if (auto* why = std::get_if<std::string>(&target)) co_return prefix + *why;
  if (auto* ep = std::get_if<tcp::endpoint>(&target)) co_return std::vector{*ep};
  const auto& name = std::get<Named>(target);
  auto found = co_await lookup(name.host, name.port, deadline);
  if (!found) co_return prefix + "lookup " + name.host + ": i/o timeout";
  if (found->ec) co_return prefix + "lookup " + name.host + ": " + lookupErrorText(found->ec);
  if (found->endpoints.empty()) co_return prefix + "lookup " + name.host + ": no such host";
  co_return std::move(found->endpoints);
}

}  // namespace

Target::Target(std::string addr) : addr_(std::move(addr)) {
  // An empty address names no host and no port; parsed, it would be this machine's port 0.
  if (addr_.empty()) {
    parsed_ = std::string("missing address");
    return;
  }
  parsed_ = parseTarget("dial", addr_);
}

const tcp::endpoint* Target::endpoint() const { return std::get_if<tcp::endpoint>(&parsed_); }

asio::awaitable<DialResult> dial(LoopExecutor ex, std::string_view addr,
                                 std::chrono::steady_clock::duration timeout) {
  const Target target{std::string(addr)};
  co_return co_await dial(ex, target, timeout);
}

asio::awaitable<DialResult> dial(LoopExecutor ex, const Target& target,
                                 std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto targets = co_await endpointsFor("dial", target.parsed_, deadline);
  if (auto* why = std::get_if<std::string>(&targets)) co_return DialResult{std::nullopt, *why};

  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  std::string firstError;
  for (const auto& ep : std::get<std::vector<tcp::endpoint>>(targets)) {
    Socket sock(ex);
    auto result = co_await (sock.async_connect(ep, nothrow) || timer.async_wait(nothrow));
    if (result.index() == 1) {
      co_return DialResult{std::nullopt, "dial tcp " + endpointText(ep) + ": i/o timeout"};
    }
    const auto [ec] = std::get<0>(result);
    if (!ec) co_return DialResult{std::move(sock), {}};
    if (firstError.empty()) {
      firstError = "dial tcp " + endpointText(ep) + ": connect: " + netErrorText(ec);
    }
  }
  co_return DialResult{std::nullopt, firstError};
}

std::optional<tcp::endpoint> literalEndpoint(std::string_view addr) {
  const Target target{std::string(addr)};
  if (const auto* ep = target.endpoint()) return *ep;
  return std::nullopt;
}

namespace {

// The pending connects of one loop, by deadline. They nearly always share one timeout, so a new
// one goes at the end: one timer, set for the earliest, serves them all, and a connect that
// starts or ends changes no timer.
class ConnectWatch : public asio::execution_context::service {
 public:
  struct Entry {
    Socket* sock = nullptr;
    std::chrono::steady_clock::time_point deadline;
    bool expired = false;
    bool linked = false;
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };

  static asio::execution_context::id id;

  explicit ConnectWatch(asio::io_context& ctx)
      : asio::execution_context::service(ctx), timer_(ctx) {}

  void add(Entry& e) {
    Entry* after = tail_;
    while (after != nullptr && after->deadline > e.deadline) after = after->prev;
    e.prev = after;
    e.next = after != nullptr ? after->next : head_;
    (e.next != nullptr ? e.next->prev : tail_) = &e;
    (after != nullptr ? after->next : head_) = &e;
    e.linked = true;
    // A timer set for an earlier deadline that has gone looks again when it fires.
    if (!armed_ || e.deadline < armedFor_) arm();
  }

  void remove(Entry& e) {
    if (!e.linked) return;
    (e.prev != nullptr ? e.prev->next : head_) = e.next;
    (e.next != nullptr ? e.next->prev : tail_) = e.prev;
    e.prev = e.next = nullptr;
    e.linked = false;
  }

 private:
  void shutdown() override {
    closing_ = true;
    while (head_ != nullptr) remove(*head_);
    timer_.cancel();
  }

  // Set for the earliest deadline; a connect that ended before it only makes the timer
  // look again.
  void arm() {
    if (head_ == nullptr || closing_) return;
    armed_ = true;
    armedFor_ = head_->deadline;
    timer_.expires_at(armedFor_);
    timer_.async_wait([this](const std::error_code& ec) {
      if (ec || closing_) return;  // set again, or the loop is going
      armed_ = false;
      const auto now = std::chrono::steady_clock::now();
      while (head_ != nullptr && head_->deadline <= now) {
        Entry& e = *head_;
        remove(e);
        e.expired = true;
        asio::error_code ignored;
        e.sock->cancel(ignored);
      }
      arm();
    });
  }

  asio::steady_timer timer_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  std::chrono::steady_clock::time_point armedFor_;
  bool armed_ = false;
  bool closing_ = false;
};

asio::execution_context::id ConnectWatch::id;

}  // namespace

struct Dial::Pending final : ConnectDone {
  explicit Pending(LoopExecutor ex) : sock(ex) {}

  void connected(std::error_code e) override {
    watch->remove(entry);
    ec = e;
    h.resume();
  }

  Socket sock;
  tcp::endpoint ep;
  ConnectWatch* watch = nullptr;
  ConnectWatch::Entry entry;
  std::coroutine_handle<> h;
  std::error_code ec;
  std::optional<DialResult> result;  // from dial(), for an address that needs a lookup
  asio::cancellation_signal cancel;  // ends dial()
  std::optional<std::string> abandoned;
};

Dial::Dial(LoopExecutor ex, const Target& target, std::chrono::steady_clock::duration timeout)
    : ex_(ex), target_(target), timeout_(timeout) {}

Dial::Dial(LoopExecutor ex, const std::string& addr, std::chrono::steady_clock::duration timeout)
    : ex_(ex), owned_(std::make_unique<Target>(addr)), target_(*owned_), timeout_(timeout) {}

Dial::~Dial() = default;

void Dial::await_suspend(std::coroutine_handle<> h) {
  p_ = std::make_unique<Pending>(ex_);
  p_->h = h;
  if (const auto* ep = target_.endpoint()) {
    p_->ep = *ep;
    p_->watch = &asio::use_service<ConnectWatch>(ex_.context());
    p_->entry.sock = &p_->sock;
    p_->entry.deadline = std::chrono::steady_clock::now() + timeout_;
    p_->watch->add(p_->entry);
    startConnect(p_->sock, *ep, *p_);
    return;
  }
  asio::co_spawn(
      ex_, dial(ex_, target_, timeout_),
      asio::bind_cancellation_slot(p_->cancel.slot(),
                                   [p = p_.get(), this](const std::exception_ptr& e, DialResult r) {
                                     if (e) {
                                       logStray(e);
                                       r.error = "dial tcp " + target_.addr() + ": internal error";
                                     }
                                     p->result = std::move(r);
                                     p->h.resume();
                                   }));
}

void Dial::abandon(std::string why) {
  if (!p_ || p_->abandoned) return;
  p_->abandoned = std::move(why);
  asio::error_code ignored;
  p_->sock.cancel(ignored);
  p_->cancel.emit(asio::cancellation_type::terminal);
}

DialResult Dial::await_resume() {
  std::unique_ptr<Pending> p = std::move(p_);
  if (p->abandoned) return {std::nullopt, "dial tcp " + target_.addr() + ": " + *p->abandoned};
  if (p->result) {
    if (p->result->conn) {
      tuneConnection(*p->result->conn);
      asio::error_code ignored;
      p->result->conn->non_blocking(true, ignored);
    }
    return std::move(*p->result);
  }
  if (p->entry.expired) return {std::nullopt, "dial tcp " + endpointText(p->ep) + ": i/o timeout"};
  if (p->ec) {
    return {std::nullopt, "dial tcp " + endpointText(p->ep) + ": connect: " + netErrorText(p->ec)};
  }
  return {std::move(p->sock), {}};
}

asio::awaitable<ListenResult> listenTcp(std::string_view addr) {
  auto ex = co_await asio::this_coro::executor;
  auto targets = co_await endpointsFor("listen", parseTarget("listen", addr),
                                       std::chrono::steady_clock::time_point::max());
  if (auto* why = std::get_if<std::string>(&targets)) co_return ListenResult{std::nullopt, *why};
  const auto& eps = std::get<std::vector<tcp::endpoint>>(targets);
  // A name listens on its first IPv4 address where it has one.
  tcp::endpoint ep = eps.front();
  for (const auto& e : eps) {
    if (e.address().is_v4()) {
      ep = e;
      break;
    }
  }
  const std::string prefix = "listen tcp " + std::string(addr) + ": ";
  const auto colon = addr.rfind(':');
  const bool anyHost = ep.address().is_v6() && ep.address().is_unspecified() &&
                       (colon == std::string_view::npos || colon == 0);
  tcp::acceptor acceptor(ex);
  asio::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (ec && anyHost) {
    // No IPv6 on this machine: every IPv4 address instead.
    ep = tcp::endpoint(asio::ip::address_v4::any(), ep.port());
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) co_return ListenResult{std::nullopt, prefix + "socket: " + netErrorText(ec)};
  if (anyHost && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  ownAddress(acceptor);
  acceptor.bind(ep, ec);
  if (ec) co_return ListenResult{std::nullopt, prefix + "bind: " + netErrorText(ec)};
  acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) co_return ListenResult{std::nullopt, prefix + "listen: " + netErrorText(ec)};
  noteListening(acceptor);
  co_return ListenResult{std::move(acceptor), {}};
}

void tuneConnection(Socket& s) {
  asio::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  setKeepAlive(s, std::chrono::seconds(15));
  boundUnsent(s);
}

}  // namespace pf::forward
