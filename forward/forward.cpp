#include "forward/forward.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/basic_channel.hpp>
#include <asio/experimental/channel_traits.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/version.hpp>
#include <atomic>
#include <charconv>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "forward/connect.h"
#include "forward/copy.h"
#include "forward/dial.h"
#include "forward/dial_share.h"
#include "forward/drain.h"
#include "forward/loop_guard.h"
#include "forward/loops.h"
#include "forward/sockopt.h"
#include "forward/tally.h"
#include "log/log.h"

namespace pf::forward {

using namespace pf::logging;

namespace {

using asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr auto firstBackoff = std::chrono::milliseconds(5);
constexpr auto maxBackoff = std::chrono::milliseconds(1000);
// A failure that has not come for this long is logged at once when it comes again.
constexpr auto settle = std::chrono::milliseconds(60000);
// The spacing of the lines of a failure that repeats.
constexpr auto firstLogGap = std::chrono::milliseconds(1000);
constexpr auto maxLogGap = std::chrono::milliseconds(60000);

// A channel buffer that costs one pointer until something is buffered: the default deque
// allocates on construction, and an unbuffered channel never buffers.
template <typename T>
class LazyBuffer {
 public:
  std::size_t size() const { return items_ ? items_->size() : 0; }
  void push_back(T item) { deque().push_back(std::move(item)); }
  T& front() { return items_->front(); }
  void pop_front() { items_->pop_front(); }
  void clear() { items_.reset(); }

 private:
  std::deque<T>& deque() {
    if (!items_) items_ = std::make_unique<std::deque<T>>();
    return *items_;
  }
  std::unique_ptr<std::deque<T>> items_;
};

// The container a channel keeps its buffered values in is chosen through its traits, a part of
// Asio's experimental channels that may change: check it again on an upgrade.
static_assert(ASIO_VERSION == 102201, "the channel's storage was checked against Asio 1.22.1");
template <typename... Signatures>
struct UnbufferedTraits : asio::experimental::channel_traits<Signatures...> {
  template <typename... NewSignatures>
  struct rebind {
    using other = UnbufferedTraits<NewSignatures...>;
  };
  template <typename Element>
  struct container {
    using type = LazyBuffer<Element>;
  };
};

using ExitChan = asio::experimental::basic_channel<LoopExecutor, UnbufferedTraits<>,
                                                   void(asio::error_code, bool)>;

// Everything a relay and its two copiers share. Each holds a reference, so a copier's last
// step never touches freed memory.
struct Relay {
  Relay(Socket s, Socket d, Remarks r)
      : sconn(std::move(s)),
        dconn(std::move(d)),
        remarks(std::move(r)),
        ExitChan1(sconn.get_executor(), 0),
        ExitChan2(sconn.get_executor(), 0) {}

  Socket sconn;
  Socket dconn;
  Remarks remarks;
  ExitChan ExitChan1;
  ExitChan ExitChan2;
  // Client to target, and target to client: a server speaks when spoken to, and often answers
  // and closes at once.
  CopyDirection dirs[2] = {{sconn, dconn}, {dconn, sconn, {.lookAhead = true, .waitFirst = true}}};
};

std::string show(const tcp::endpoint& ep) {
  const auto ip = ep.address();
  return (ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string()) + ":" +
         std::to_string(ep.port());
}

// "local->remote", or as much of it as the socket still knows.
std::string endpointPair(const Socket& s) {
  asio::error_code ec;
  const auto local = s.local_endpoint(ec);
  if (ec) return {};
  std::string text = show(local);
  const auto remote = s.remote_endpoint(ec);
  if (!ec) text += "->" + show(remote);
  return text;
}

std::string listenerText(const tcp::acceptor& a) {
  asio::error_code ec;
  const auto local = a.local_endpoint(ec);
  return ec ? std::string() : " " + show(local);
}

// "read tcp 127.0.0.1:5000->127.0.0.1:6000: connection reset by peer"
std::string copyErrorText(const CopyDirection& d) {
  const bool reading = d.end == CopyEnd::ReadFailed;
  const std::string where = endpointPair(reading ? d.src : d.dst);
  std::string text = reading ? "read tcp" : "write tcp";
  if (!where.empty()) text += " " + where;
  return text + ": " + netErrorText(d.ec);
}

// Awaits the hand-over of one value on an unbuffered channel.
struct Send {
  ExitChan& chan;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    chan.async_send(std::error_code{}, true, [h](const std::error_code&) { h.resume(); });
  }
  void await_resume() const noexcept {}
};

struct Receive {
  ExitChan& chan;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    chan.async_receive([h](const std::error_code&, bool) { h.resume(); });
  }
  void await_resume() const noexcept {}
};

ExitChan& exitChanOf(Relay& relay, int dir) { return dir == 0 ? relay.ExitChan1 : relay.ExitChan2; }

// A direction has ended: log a failure, stop the other direction when this one's source is
// dead, and pass the end on to the peer this direction wrote to.
void endDirection(Relay& relay, int dir) {
  CopyDirection& d = relay.dirs[dir];
  if (d.end == CopyEnd::ReadFailed || d.end == CopyEnd::WriteFailed) {
    logError(*relay.remarks + "拷贝字节数:" + std::to_string(d.written) +
             ",数据拷贝错误:" + "错误:" + copyErrorText(d));
  }
  asio::error_code ignored;
  CopyDirection& other = relay.dirs[1 - dir];
  if (d.end == CopyEnd::ReadFailed) {
    // Nothing the other direction reads can be delivered to a dead source.
    other.stop = true;
    d.dst.cancel(ignored);
  }
  d.ended = true;
  // Both streams ended cleanly and nothing is left unread: the relay closes both sockets next,
  // and the close ends this stream just as the shutdown would.
  if (d.end == CopyEnd::Eof && other.ended && other.end == CopyEnd::Eof) return;
  d.dst.shutdown(Socket::shutdown_send, ignored);
}

// Kept small: what a copier holds while its relay is idle is its frame.
Task copier(std::shared_ptr<Relay> relay, int dir) {
  CopyDirection& d = relay->dirs[dir];
  for (auto need = d.run(); need != CopyDirection::Need::Done; need = d.run()) {
    if (!d.waited(need, co_await CopyWait{d, need, {}})) break;
  }
  endDirection(*relay, dir);
  co_await Send{exitChanOf(*relay, dir)};
  exitChanOf(*relay, dir).close();
}

// Input may still be waiting on a socket whose reading direction did not see its end.
bool mayHoldInput(CopyEnd end) { return end == CopyEnd::WriteFailed || end == CopyEnd::Stopped; }

}  // namespace

std::string formatSeconds(std::chrono::nanoseconds elapsed) {
  const auto ns = elapsed.count();
  const double seconds =
      static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1000000000.0;
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 2);
  return {buf, res.ptr};
}

namespace {

// The connect has returned (or was refused): on failure log it and close the client; otherwise
// count the relay and start its copiers.
std::shared_ptr<Relay> startRelay(Socket& sconn, DialResult& dialed, Remarks& remarks) {
  if (!dialed.conn) {
    logError("连接错误:" + *remarks + "错误:" + dialed.error);
    closeConnection(std::move(sconn), false, "sconn连接关闭错误!,");
    return nullptr;
  }
  addConnCount(1);
  auto relay =
      std::make_shared<Relay>(std::move(sconn), std::move(*dialed.conn), std::move(remarks));
  copier(relay, 0);
  copier(relay, 1);
  return relay;
}

// Both copiers are done; nothing else uses the sockets.
void finishRelay(Relay& relay, std::chrono::steady_clock::time_point start, LoopTrack& track) {
  track.closing();
  closeConnection(std::move(relay.dconn), mayHoldInput(relay.dirs[1].end), "dconn连接关闭错误!,");
  addConnCount(-1);
  logDebug(*relay.remarks + ",数据交换完毕,时间" +
           formatSeconds(std::chrono::steady_clock::now() - start) + " 秒");
  closeConnection(std::move(relay.sconn), mayHoldInput(relay.dirs[0].end), "sconn连接关闭错误!,");
}

// A client's connection that has come round to the relay's rule again is refused as a connect
// that failed. Apart from handle, so that what it takes stays off the relay's frame.
bool refuseLoop(Socket& sconn, const LoopTrack& track, Remarks& remarks,
                const std::string& targetAddr) {
  auto loop = track.loopReason(*remarks, targetAddr);
  if (!loop) return false;
  DialResult failed{std::nullopt, std::move(*loop)};
  startRelay(sconn, failed, remarks);
  return true;
}

}  // namespace

Task handle(Socket sconn, std::shared_ptr<const Target> target, Remarks remarks, DialSlot dialing) {
  // The relay is counted on its loop until it ends, to steer new relays to lighter loops.
  const struct Counted {
    Counted() = default;
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { EventLoops::instance().relayGone(EventLoops::current()); }
  } counted;
  const auto start = std::chrono::steady_clock::now();
  // A connection from one of this process's own relays comes with the rules it came through;
  // one that comes back to this rule would go round for ever, each round a new connection.
  LoopTrack track;
  std::shared_ptr<Relay> relay;
  {
    if (ownConnectionsOpen()) {
      co_await track.arrival(sconn);
      if (refuseLoop(sconn, track, remarks, target->addr())) co_return;
    }
    track.dialling(target->addr());
    Dial dial(sconn.get_executor(), *target, dialTimeout);
    // A client that resets meanwhile has given up: its connect is abandoned. The watch may have
    // fired just before the connect ended, so it reaches the dial only while that is awaited.
    const auto awaited = std::make_shared<Dial*>(&dial);
    watchForReset(sconn, [awaited](std::error_code why) {
      if (*awaited != nullptr)
        (*awaited)->abandon("abandoned, the client is gone: " + netErrorText(why));
    });
    DialResult dialed = co_await dial;
    *awaited = nullptr;
    asio::error_code ignored;
    sconn.cancel(ignored);  // ends the watch
    dialing.release();
    if (dialed.conn) track.connected(*dialed.conn, remarks);
    relay = startRelay(sconn, dialed, remarks);
  }
  if (!relay) co_return;
  co_await Receive{relay->ExitChan1};
  co_await Receive{relay->ExitChan2};
  finishRelay(*relay, start, track);
}

namespace {

// What the accept loops of one rule share, the back-off among them.
struct Listener {
  Listener(std::string listen, std::string target)
      : listenAddr(std::move(listen)),
        targetAddr(std::move(target)),
        // Every connection of a rule has the same remarks; one immutable copy serves them all.
        remarks(std::make_shared<const std::string>(listenAddr + " ----> " + targetAddr)),
        // What does not change from one connect to the next is worked out once.
        target(std::make_shared<const Target>(targetAddr)) {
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

  const std::string listenAddr;
  const std::string targetAddr;
  const Remarks remarks;
  const std::shared_ptr<const Target> target;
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

// Accepts on this loop's descriptor of the rule's listening socket. A relay runs on this loop
// unless another one carries clearly fewer relays: then the connection is accepted for that
// loop and its relay started there.
asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, asio::io_context& loop, std::size_t index,
                                 std::shared_ptr<Listener> rule) {
  auto& loops = EventLoops::instance();
  asio::steady_timer pause(loop);
  const bool tuned = acceptedInheritOptions();
  asio::error_code ignored;
  acceptor.non_blocking(true, ignored);  // accepts until none is pending, then waits
  for (;;) {
    if (const auto until = rule->resumeAt(); until > std::chrono::steady_clock::now()) {
      pause.expires_at(until);
      co_await pause.async_wait(nothrow);
    }
    // The rule's connects under way fill its share: wait for one to end.
    if (rule->dials && rule->dials->full()) {
      pause.expires_at(std::chrono::steady_clock::time_point::max());
      const bool waiting = rule->dials->waitForRoom(
          [&pause, ex = loop.get_executor()] { asio::post(ex, [&pause] { pause.cancel(); }); });
      if (waiting) co_await pause.async_wait(nothrow);
      continue;
    }
    const std::size_t place = loops.placeRelay(index);
    asio::io_context& target = loops.at(place);
    Socket sconn(target);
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
      if (rule->failed()) {
        logError("无法接受请求,错误:accept tcp" + listenerText(acceptor) + ": " + netErrorText(ec));
      }
      continue;
    }
    rule->succeeded();
    logDebug("新连接: " + *rule->remarks);
    if (!tuned) tuneConnection(sconn);
    DialSlot slot(rule->dials);
    if (&target == &loop) {
      handle(std::move(sconn), rule->target, rule->remarks, std::move(slot));
    } else {
      asio::post(target, [s = std::move(sconn), t = rule->target, r = rule->remarks,
                          d = std::move(slot)]() mutable {
        handle(std::move(s), std::move(t), std::move(r), std::move(d));
      });
    }
  }
}

}  // namespace

asio::awaitable<void> forward(std::string listenAddr, std::string targetAddr) {
  auto listened = co_await listenTcp(listenAddr);
  if (!listened.acceptor) {
    logError("无法监听:" + listenAddr + ",错误:" + listened.error);
    co_return;
  }
  tcp::acceptor& acceptor = *listened.acceptor;
  tuneListener(acceptor, std::chrono::seconds(15));
  auto rule = std::make_shared<Listener>(std::move(listenAddr), std::move(targetAddr));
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
    asio::co_spawn(loops.at(i), acceptLoop(std::move(shared), loops.at(i), i, rule), logStray);
  }
  others.clear();
  co_await acceptLoop(std::move(*listened.acceptor), home, homeIndex, rule);
}

void planForwarding(std::size_t rules) { EventLoops::plan(rules); }

void startForward(std::string listenAddr, std::string targetAddr) {
  asio::io_context& home = EventLoops::instance().pick();
  asio::co_spawn(home.get_executor(), forward(std::move(listenAddr), std::move(targetAddr)),
                 logStray);
}

}  // namespace pf::forward
