#include "forward/cycle_guard.h"

#include <array>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <compare>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "log/messages.h"

namespace pf::forward {

using asio::ip::tcp;

namespace {

// The rules a connection of this process's own came through, the latest first.
struct RuleLink {
  std::shared_ptr<const Rule> rule;
  std::shared_ptr<const RuleLink> previous;
};
using RuleChain = std::shared_ptr<const RuleLink>;

// One end of a connection, IPv4 addresses in their IPv6-mapped form: a listener on every
// address, IPv4 and IPv6, sees an IPv4 peer that way.
struct End {
  std::array<unsigned char, 16> ip{};
  std::uint16_t port = 0;
  auto operator<=>(const End&) const = default;
};

// An outgoing connection by its local end, then its remote end: the accepted connection at its
// other end has them the other way round. A local port may serve connections to different
// targets at once, so the local end alone does not name one.
struct Key {
  End local;
  End remote;
  auto operator<=>(const Key&) const = default;
};

// An accepted connection waiting for the connects that may be its other end.
struct ArrivalWait {
  ArrivalWait(LoopExecutor e, Key k, std::uint64_t b) : ex(e), timer(e), key(k), before(b) {}
  LoopExecutor ex;
  asio::steady_timer timer;
  Key key;               // as the other end's connection would be kept
  std::uint64_t before;  // connects announced before this one may be the other end
  std::coroutine_handle<> h;
  // Guarded by the registry's mutex:
  bool listed = false;
  RuleChain chain;
};

// Long enough for a loop to note a connection its connect has made, however busy it is; a
// connect that takes longer (a name lookup that hangs) does not hold up the accept any longer.
constexpr auto arrivalWaitLimit = std::chrono::milliseconds(500);

End endOf(const tcp::endpoint& ep) {
  End e;
  e.port = ep.port();
  const auto ip = ep.address();
  e.ip = ip.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()).to_bytes()
                    : ip.to_v6().to_bytes();
  return e;
}

// The ports this process listens on, one bit each.
std::atomic<std::uint64_t> listeningPorts[65536 / 64];

bool listensOn(std::uint16_t port) {
  return (listeningPorts[port / 64].load(std::memory_order_relaxed) >> (port % 64) & 1U) != 0;
}

// Outgoing connections to listening ports, open or being made: read at every accept, so kept
// apart from the registry and its lock.
std::atomic<std::size_t> ownActive{0};

struct Registry {
  std::mutex mu;
  std::map<Key, RuleChain> open;  // by the connection's ends
  // Announced connects still being made, by target port: their sequence numbers.
  std::map<std::uint16_t, std::set<std::uint64_t>> dialling;
  // Accepted connections that wait, by key, and by port and the sequence number before which
  // the connects they wait for were announced.
  std::map<Key, std::shared_ptr<ArrivalWait>> waiting;
  std::set<std::tuple<std::uint16_t, std::uint64_t, Key>> waitOrder;
  std::uint64_t nextSeq = 1;

  // Whether a connect to `port` announced before `before` is still being made.
  bool dialledBefore(std::uint16_t port, std::uint64_t before) const {
    const auto it = dialling.find(port);
    return it != dialling.end() && *it->second.begin() < before;
  }

  void list(const std::shared_ptr<ArrivalWait>& w) {
    w->listed = true;
    waiting.emplace(w->key, w);
    waitOrder.emplace(w->key.remote.port, w->before, w->key);
  }
  void unlist(ArrivalWait& w) {
    w.listed = false;
    waitOrder.erase({w.key.remote.port, w.before, w.key});
    waiting.erase(w.key);
  }

  // The connect `seq` to `port` has ended, kept as `key` when it made a connection: takes out
  // the waits decided now, that connection's other end and those no connect may be the other
  // end of any longer.
  std::vector<std::shared_ptr<ArrivalWait>> ended(std::uint64_t seq, std::uint16_t port,
                                                  const Key* key) {
    if (const auto it = dialling.find(port); it != dialling.end()) {
      it->second.erase(seq);
      if (it->second.empty()) dialling.erase(it);
    }
    std::vector<std::shared_ptr<ArrivalWait>> out;
    if (const auto it = key != nullptr ? waiting.find(*key) : waiting.end(); it != waiting.end()) {
      out.push_back(it->second);
      out.back()->chain = open.at(*key);
      unlist(*out.back());
    }
    const auto pending = dialling.find(port);
    const std::uint64_t first = pending == dialling.end()
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : *pending->second.begin();
    while (true) {
      const auto it = waitOrder.lower_bound({port, 0, Key{}});
      if (it == waitOrder.end() || std::get<0>(*it) != port || std::get<1>(*it) > first) break;
      out.push_back(waiting.at(std::get<2>(*it)));
      unlist(*out.back());
    }
    return out;
  }
};

// Never destroyed: loops may still run while the process exits.
Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

void wake(std::vector<std::shared_ptr<ArrivalWait>> waits) {
  for (auto& w : waits) {
    asio::post(w->ex, [w] { w->h.resume(); });
  }
}

// The announced connect `seq` to `port` has ended: kept as `key` with `chain` when it made a
// connection.
void endDial(std::uint64_t seq, std::uint16_t port, const Key* key, RuleChain chain) {
  auto& r = registry();
  std::vector<std::shared_ptr<ArrivalWait>> woken;
  {
    const std::lock_guard lock(r.mu);
    if (key != nullptr && r.open.insert_or_assign(*key, std::move(chain)).second) {
      ownActive.fetch_add(1);
    }
    ownActive.fetch_sub(1);
    woken = r.ended(seq, port, key);
  }
  wake(std::move(woken));
}

// The port a connect to `target` goes to, known without a lookup; nothing for an unusable
// address.
std::optional<std::uint16_t> targetPort(const Target& target) {
  if (const auto* ep = target.endpoint()) return ep->port();
  if (const auto* name = std::get_if<HostName>(&target.parsed())) return name->port;
  return std::nullopt;
}

// The reason a relay of `rule`, reached through `chain`, must not dial its target.
std::optional<std::string> cycleReason(const RuleChain& chain, const Rule& rule) {
  std::vector<const Rule*> through;  // the rules passed since, the latest first
  for (const RuleLink* link = chain.get(); link != nullptr; link = link->previous.get()) {
    if (!link->rule) continue;
    if (link->rule.get() == &rule) {
      std::string why = "dial tcp " + rule.target.addr() + ": " + logging::text::kForwardingLoop +
                        "the connection comes back to rule " + rule.listenAddr;
      for (auto it = through.rbegin(); it != through.rend(); ++it) {
        why += it == through.rbegin() ? " through " : ", ";
        why += (*it)->listenAddr;
      }
      return why;
    }
    through.push_back(link->rule.get());
  }
  return std::nullopt;
}

}  // namespace

void noteListening(const tcp::acceptor& acceptor) {
  asio::error_code ec;
  const auto ep = acceptor.local_endpoint(ec);
  if (ec || ep.port() == 0) return;
  listeningPorts[ep.port() / 64].fetch_or(std::uint64_t{1} << (ep.port() % 64));
}

bool ownConnectionsOpen() { return ownActive.load() != 0; }

struct CycleTrack::State {
  RuleChain chain;                    // that brought the client's connection
  std::uint64_t seq = 0;              // of the announced connect; 0: none
  std::uint16_t port = 0;             // its target port
  std::shared_ptr<ArrivalWait> wait;  // while the arrival waits
  std::optional<Key> kept;            // the connection the connect made
};

CycleTrack::CycleTrack() = default;

CycleTrack::~CycleTrack() {
  if (!state_) return;
  if (state_->seq != 0) endDial(state_->seq, state_->port, nullptr, nullptr);
  closing();
}

void CycleTrack::closing() {
  if (!state_ || !state_->kept) return;
  auto& r = registry();
  const std::lock_guard lock(r.mu);
  if (r.open.erase(*state_->kept) != 0) ownActive.fetch_sub(1);
  state_->kept.reset();
}

CycleTrack::State& CycleTrack::state() {
  if (!state_) state_ = std::make_unique<State>();
  return *state_;
}

bool CycleTrack::arrived(Socket& conn) {
  auto& r = registry();
  asio::error_code ec;
  const auto peer = conn.remote_endpoint(ec);
  if (ec) return true;
  Key key{endOf(peer), {}};
  std::uint64_t before = 0;
  {
    const std::lock_guard lock(r.mu);
    const auto it = r.open.lower_bound(Key{key.local, End{}});
    const bool ownEnd = it != r.open.end() && it->first.local == key.local;
    if (!ownEnd && r.dialling.empty()) return true;
    before = r.nextSeq;
  }
  // The local end tells which connection of that end this is, and which connects may be it.
  const auto local = conn.local_endpoint(ec);
  if (ec) return true;
  key.remote = endOf(local);
  const std::lock_guard lock(r.mu);
  if (const auto it = r.open.find(key); it != r.open.end()) {
    state().chain = it->second;
    return true;
  }
  if (!r.dialledBefore(key.remote.port, before)) return true;
  state().wait = std::make_shared<ArrivalWait>(conn.get_executor(), key, before);
  return false;
}

bool CycleTrack::wait(std::coroutine_handle<> h) {
  auto& r = registry();
  auto& w = state_->wait;
  w->h = h;
  {
    const std::lock_guard lock(r.mu);
    if (const auto it = r.open.find(w->key); it != r.open.end()) {
      state_->chain = it->second;
      w.reset();
      return false;
    }
    if (!r.dialledBefore(w->key.remote.port, w->before)) {
      w.reset();
      return false;
    }
    r.list(w);
  }
  // A wake-up from another loop is posted to this one, so it runs after this returns.
  w->timer.expires_after(arrivalWaitLimit);
  w->timer.async_wait([w](const std::error_code& ec) {
    if (ec) return;
    auto& reg = registry();
    {
      const std::lock_guard lock(reg.mu);
      if (!w->listed) return;
      reg.unlist(*w);
    }
    w->h.resume();
  });
  return true;
}

void CycleTrack::waited() {
  if (!state_ || !state_->wait) return;
  state_->chain = state_->wait->chain;  // set before the wake-up was posted, or never
  state_->wait->timer.cancel();
  state_->wait.reset();
}

std::optional<std::string> CycleTrack::cycleReason(const Rule& rule) const {
  if (!state_ || !state_->chain) return std::nullopt;
  return pf::forward::cycleReason(state_->chain, rule);
}

void CycleTrack::dialling(const Target& target) {
  const auto port = targetPort(target);
  if (!port || !listensOn(*port)) return;
  auto& r = registry();
  auto& s = state();
  const std::lock_guard lock(r.mu);
  s.seq = r.nextSeq++;
  s.port = *port;
  r.dialling[s.port].insert(s.seq);
  ownActive.fetch_add(1);
}

void CycleTrack::connected(const Socket& conn, std::shared_ptr<const Rule> rule) {
  if (!state_ || state_->seq == 0) return;
  const auto seq = std::exchange(state_->seq, 0);
  asio::error_code localError;
  asio::error_code remoteError;
  const auto local = conn.local_endpoint(localError);
  const auto remote = conn.remote_endpoint(remoteError);
  if (localError || remoteError) {
    endDial(seq, state_->port, nullptr, nullptr);
    return;
  }
  state_->kept = Key{endOf(local), endOf(remote)};
  endDial(seq, state_->port, &*state_->kept,
          std::make_shared<const RuleLink>(RuleLink{std::move(rule), std::move(state_->chain)}));
}

}  // namespace pf::forward
