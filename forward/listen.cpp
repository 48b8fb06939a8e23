// Listening on a rule's address and accepting its connections: the rule, its back-off and
// share of connects, and the accept loops, one per loop that accepts for it.
#include "forward/listen.h"

#include <asio/co_spawn.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "forward/address.h"
#include "forward/as_tuple.h"
#include "forward/connect.h"
#include "forward/cycle_guard.h"
#include "forward/dial_share.h"
#include "forward/endpoints.h"
#include "forward/loops.h"
#include "forward/relay.h"
#include "forward/rule.h"
#include "forward/sockopt.h"
#include "forward/target.h"
#include "log/log.h"
#include "log/messages.h"

namespace pf::forward {

using namespace pf::logging;

namespace {

using asio::ip::tcp;

constexpr auto firstBackoff = std::chrono::milliseconds(5);
constexpr auto maxBackoff = std::chrono::milliseconds(1000);
// A failure that has not come for this long is logged at once when it comes again.
constexpr auto settle = std::chrono::milliseconds(60000);
// The spacing of the lines of a failure that repeats.
constexpr auto firstLogGap = std::chrono::milliseconds(1000);
constexpr auto maxLogGap = std::chrono::milliseconds(60000);

std::string listenerText(const tcp::acceptor& a) {
  asio::error_code ec;
  const auto local = a.local_endpoint(ec);
  return ec ? std::string() : " " + endpointText(local);
}

}  // namespace

asio::awaitable<ListenResult> listenTcp(std::string_view addr) {
  auto ex = co_await asio::this_coro::executor;
  auto targets = co_await endpointsFor("listen", parseTarget(AddressUse::listen, addr),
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

namespace {

// What the accept loops of one rule share: the rule, the back-off among them and the share of
// connects.
struct RuleState {
  RuleState(std::string listenAddr, std::string targetAddr)
      // What does not change from one connect to the next is worked out once, and one immutable
      // copy serves every relay.
      : rule(std::make_shared<const Rule>(std::move(listenAddr), std::move(targetAddr))) {
    if (const auto cap = EventLoops::dialsPerRule(); cap != static_cast<std::size_t>(-1)) {
      dials = std::make_shared<DialShare>(cap);
    }
  }

  // Read on every accept, so without the lock: the loops of a rule would otherwise contend
  // for it at every connection.
  std::chrono::steady_clock::time_point resumeAt() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(resumeAt_.load(std::memory_order_relaxed)));
  }
  // Failures that persist (descriptors run out) would otherwise spin and flood the log.
  // The loops that fail during one pause share it: only a failure after the pause has passed
  // doubles it, so the retries of a failure that persists do not grow with the number of
  // loops. A failure that keeps coming back, successes or not in between, is logged with
  // growing spacing, up to once a minute, until it has not come for a while. Returns whether
  // this failure is to be logged.
  bool failed() {
    const std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    if (!failedBefore_ || now - lastFailure_ >= settle) {
      logGap_ = firstLogGap;
      logAfter_ = now;
    }
    lastFailure_ = now;
    failedBefore_ = true;
    if (now < resumeAt()) return false;
    backoff_ = backoff_.count() == 0 ? firstBackoff : std::min(backoff_ * 2, maxBackoff);
    resumeAt_.store((now + backoff_).time_since_epoch().count(), std::memory_order_relaxed);
    backingOff_.store(true, std::memory_order_relaxed);
    if (now < logAfter_) return false;
    logAfter_ = now + logGap_;
    logGap_ = std::min(logGap_ * 2, maxLogGap);
    return true;
  }
  // A success ends the pause for every loop of the rule and halves the next one: failures
  // that keep coming between successes stay paced, and a run of successes ends the back-off.
  void succeeded() {
    if (!backingOff_.load(std::memory_order_relaxed)) return;
    const std::lock_guard lock(mu);
    backoff_ /= 2;
    if (backoff_ < firstBackoff) {
      backoff_ = std::chrono::milliseconds{0};
      backingOff_.store(false, std::memory_order_relaxed);
    }
    resumeAt_.store(0, std::memory_order_relaxed);
  }

  const std::shared_ptr<const Rule> rule;
  std::shared_ptr<DialShare> dials;  // none where the process has no descriptor limit

 private:
  std::mutex mu;
  std::atomic<std::chrono::steady_clock::rep> resumeAt_{0};
  std::atomic<bool> backingOff_{false};
  // Guarded by mu:
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point lastFailure_;
  bool failedBefore_ = false;
  std::chrono::steady_clock::time_point logAfter_;
  std::chrono::milliseconds logGap_ = firstLogGap;
};

// The sockets kept for the connect of the next connection this loop accepts, of either family:
// one serves every rule the loop accepts for.
thread_local SpareSocket spares[2];

// Accepts on this loop's descriptor of the rule's listening socket. A relay runs on this loop
// unless another one carries clearly fewer relays: then the connection is accepted for that
// loop and its relay started there.
asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, asio::io_context& loop, std::size_t index,
                                 std::shared_ptr<RuleState> state) {
  auto& loops = EventLoops::instance();
  asio::steady_timer pause(loop);
  const bool tuned = acceptedInheritOptions();
  // The target's address family where it is an IP literal; a name is mostly IPv4.
  const auto* literal = state->rule->target.endpoint();
  const int family = literal != nullptr ? literal->protocol().family() : tcp::v4().family();
  asio::error_code ignored;
  acceptor.non_blocking(true, ignored);  // accepts until none is pending, then waits
  for (;;) {
    if (const auto until = state->resumeAt(); until > std::chrono::steady_clock::now()) {
      pause.expires_at(until);
      co_await pause.async_wait(asTuple);
    }
    // The rule's connects under way fill its share: wait for one to end.
    if (state->dials && state->dials->full()) {
      pause.expires_at(std::chrono::steady_clock::time_point::max());
      const bool waiting = state->dials->waitForRoom(
          [&pause, ex = loop.get_executor()] { asio::post(ex, [&pause] { pause.cancel(); }); });
      if (waiting) co_await pause.async_wait(asTuple);
      continue;
    }
    // The socket for the connect first: a client taken without one could find the descriptors
    // gone when its relay connects. None to be had fails like the accept it prevents.
    SpareSocket& spare = spares[family == tcp::v6().family() ? 1 : 0];
    if (const auto ec = spare.make(family)) {
      if (state->failed()) {
        logError(text::kAcceptFailed + ("accept tcp" + listenerText(acceptor)) + ": " +
                 netErrorText(ec));
      }
      continue;
    }
    const std::size_t place = loops.placeRelay(index);
    asio::io_context& relayLoop = loops.at(place);
    Socket sconn(relayLoop);
    std::error_code ec = acceptConnection(acceptor, sconn);
    if (ec == asio::error::would_block) {
      std::tie(ec) = co_await awaitConnection(acceptor, sconn);
      if (!ec && !sconn.is_open()) {
        loops.relayGone(place);
        continue;  // a connection is pending now: place it afresh
      }
    }
    if (ec) {
      loops.relayGone(place);
      if (state->failed()) {
        logError(text::kAcceptFailed + ("accept tcp" + listenerText(acceptor)) + ": " +
                 netErrorText(ec));
      }
      continue;
    }
    state->succeeded();
    logDebug(text::kNewConnection + state->rule->remarks);
    if (!tuned) tuneConnection(sconn);
    DialSlot slot(state->dials);
    if (&relayLoop == &loop) {
      handle(std::move(sconn), state->rule, std::move(slot), std::move(spare), true);
    } else {
      asio::post(relayLoop, [s = std::move(sconn), r = state->rule, d = std::move(slot),
                             f = std::move(spare)]() mutable {
        handle(std::move(s), std::move(r), std::move(d), std::move(f));
      });
    }
  }
}

}  // namespace

asio::awaitable<void> forward(std::string listenAddr, std::string targetAddr) {
  auto listened = co_await listenTcp(listenAddr);
  if (!listened.acceptor) {
    logError(text::kListenFailed + listenAddr + text::kListenFailedError + listened.error);
    co_return;
  }
  tcp::acceptor& acceptor = *listened.acceptor;
  tuneListener(acceptor, std::chrono::seconds(15));
  auto state = std::make_shared<RuleState>(std::move(listenAddr), std::move(targetAddr));
  // Each accepting loop has a descriptor of the listening socket of its own, so accepting
  // scales with the cores and a relay never changes threads.
  auto& loops = EventLoops::instance();
  const auto ex = co_await asio::this_coro::executor;
  // startForward runs this on one of the loops: that loop accepts on the original descriptor.
  const auto* mine = ex.target<LoopExecutor>();
  asio::io_context& home = mine != nullptr ? mine->context() : loops.at(0);
  const auto protocol = acceptor.local_endpoint().protocol();
  std::size_t homeIndex = EventLoops::npos;
  // Every descriptor is in place before any loop accepts: a rule that has relayed a connection
  // holds all it will hold while idle.
  std::vector<std::pair<std::size_t, tcp::acceptor>> others;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    if (&loops.at(i) == &home) homeIndex = i;
  }
  // The loops after the home loop accept too, as many as the descriptor budget allows; rules
  // start on the loops in turn, so their accept loops spread.
  const std::size_t accepting = EventLoops::acceptLoops();
  for (std::size_t k = 1; k < accepting && homeIndex != EventLoops::npos; ++k) {
    const std::size_t i = (homeIndex + k) % loops.size();
    asio::io_context& loop = loops.at(i);
    if (auto fd = duplicateListener(acceptor)) {
      asio::error_code ec;
      tcp::acceptor shared(loop);
      shared.assign(protocol, *fd, ec);
      if (!ec) others.emplace_back(i, std::move(shared));
    }
  }
  for (auto& [i, shared] : others) {
    asio::co_spawn(loops.at(i), acceptLoop(std::move(shared), loops.at(i), i, state), logStray);
  }
  others.clear();
  co_await acceptLoop(std::move(*listened.acceptor), home, homeIndex, state);
}

void planForwarding(std::size_t rules) { EventLoops::plan(rules); }

void startForward(std::string listenAddr, std::string targetAddr) {
  asio::io_context& home = EventLoops::instance().pick();
  asio::co_spawn(home.get_executor(), forward(std::move(listenAddr), std::move(targetAddr)),
                 logStray);
}

}  // namespace pf::forward
