#include "forward/dial.h"

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "forward/address.h"
#include "forward/as_tuple.h"
#include "forward/connect.h"
#include "forward/endpoints.h"
#include "forward/resolver.h"
#include "forward/sockopt.h"
#include "forward/task.h"

namespace pf::forward {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// startConnect as an Asio operation, so that a name's addresses are connected to just as an
// IP literal is, with the same socket set-up. Cancelling it cancels the socket.
template <typename Token>
auto asyncConnect(Socket& s, const tcp::endpoint& ep, SpareSocket spare, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&s, ep, spare = std::move(spare)](auto handler) mutable {
        using Handler = decltype(handler);
        struct Op final : ConnectDone {
          explicit Op(Handler h) : handler(std::move(h)) {}
          void connected(std::error_code ec) override {
            Handler done = std::move(handler);
            delete this;
            std::move(done)(ec);
          }
          Handler handler;
        };
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([&s](asio::cancellation_type) {
            asio::error_code ignored;
            s.cancel(ignored);
          });
        }
        startConnect(s, ep, *new Op(std::move(handler)), std::move(spare));
      },
      token);
}

// The texts of a failed connect, the same whichever path the dial took.
std::string timedOut(const tcp::endpoint& ep) {
  return "dial tcp " + endpointText(ep) + ": i/o timeout";
}
std::string connectFailed(const tcp::endpoint& ep, const std::error_code& ec) {
  return "dial tcp " + endpointText(ep) + ": connect: " + netErrorText(ec);
}

// How long an address has to answer before the next one is tried beside it (RFC 8305).
constexpr auto attemptDelay = std::chrono::milliseconds(250);

// The connects of one dial, one per address tried, in the addresses' order. Their completions
// hold it, so it outlives a dial that returned with connects still being cancelled.
struct Race {
  struct Attempt {
    explicit Attempt(LoopExecutor ex) : sock(ex) {}
    Socket sock;
    std::optional<std::error_code> ended;  // how the connect ended, once it has
  };
  explicit Race(LoopExecutor ex) : wake(ex) {}
  ~Race() {
    for (auto& a : attempts) {
      asio::error_code ignored;
      a->sock.close(ignored);
    }
  }
  Race(const Race&) = delete;
  Race& operator=(const Race&) = delete;

  // Ends every connect still under way.
  void cancel() {
    for (auto& a : attempts) {
      if (a->ended) continue;
      asio::error_code ignored;
      a->sock.close(ignored);
    }
  }

  asio::steady_timer wake;  // waited on between events; a connect that ends cancels it
  std::vector<std::unique_ptr<Attempt>> attempts;
};

}  // namespace

asio::awaitable<DialResult> dial(LoopExecutor ex, const Target& target,
                                 std::chrono::steady_clock::duration timeout, SpareSocket spare) {
  // An abandoned dial ends here, with its connects, rather than with an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto targets = co_await endpointsFor("dial", target.parsed(), deadline);
  if (auto* why = std::get_if<std::string>(&targets)) co_return DialResult{std::nullopt, *why};
  const auto& eps = std::get<std::vector<tcp::endpoint>>(targets);

  // An address that has not answered within attemptDelay keeps going while the next one is
  // tried, and one that fails makes way for the next at once; the first to connect wins.
  auto race = std::make_shared<Race>(ex);
  auto nextAt = std::chrono::steady_clock::now();
  for (;;) {
    std::size_t running = 0;
    for (auto& a : race->attempts) {
      if (!a->ended) {
        ++running;
      } else if (!*a->ended) {
        race->cancel();
        co_return DialResult{std::move(a->sock), {}};
      }
    }
    const std::size_t started = race->attempts.size();
    if (started == eps.size() && running == 0) {
      // All failed: the first address's failure tells, as when they are tried one by one.
      co_return DialResult{std::nullopt,
                           connectFailed(eps.front(), *race->attempts.front()->ended)};
    }
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      race->cancel();
      co_return DialResult{std::nullopt, "dial tcp " + target.addr() + ": abandoned"};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // The address tried longest of those still under way, or the next one.
      std::size_t waiting = 0;
      while (waiting < started && race->attempts[waiting]->ended) ++waiting;
      race->cancel();
      co_return DialResult{std::nullopt, timedOut(eps[waiting])};
    }
    if (started < eps.size() && (running == 0 || now >= nextAt)) {
      auto& a = *race->attempts.emplace_back(std::make_unique<Race::Attempt>(ex));
      asyncConnect(a.sock, eps[started], std::exchange(spare, SpareSocket{}),
                   [race, &a](std::error_code ec) {
                     a.ended = ec;
                     race->wake.cancel();
                   });
      nextAt = now + attemptDelay;
      continue;
    }
    race->wake.expires_at(started < eps.size() ? std::min(nextAt, deadline) : deadline);
    co_await race->wake.async_wait(asTuple);
  }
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

Dial::Dial(LoopExecutor ex, const Target& target, std::chrono::steady_clock::duration timeout,
           SpareSocket spare)
    : ex_(ex), target_(target), timeout_(timeout), spare_(std::move(spare)) {}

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
    startConnect(p_->sock, *ep, *p_, std::move(spare_));
    return;
  }
  asio::co_spawn(
      ex_, dial(ex_, target_, timeout_, std::move(spare_)),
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
  if (p->result) return std::move(*p->result);
  if (p->entry.expired) return {std::nullopt, timedOut(p->ep)};
  if (p->ec) {
    return {std::nullopt, connectFailed(p->ep, p->ec)};
  }
  return {std::move(p->sock), {}};
}

}  // namespace pf::forward
