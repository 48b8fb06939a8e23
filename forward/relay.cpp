#include "forward/relay.h"

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "forward/address.h"
#include "forward/connect.h"
#include "forward/copy.h"
#include "forward/cycle_guard.h"
#include "forward/dial.h"
#include "forward/dial_share.h"
#include "forward/drain.h"
#include "forward/exit_chan.h"
#include "forward/loops.h"
#include "forward/sockopt.h"
#include "forward/tally.h"
#include "log/log.h"
#include "log/messages.h"

namespace pf::forward {

using namespace pf::logging;

namespace {

// Everything a relay and its two copiers share. Each holds a reference, so a copier's last
// step never touches freed memory.
struct Relay {
  Relay(Socket s, Socket d, std::shared_ptr<const Rule> r)
      : sconn(std::move(s)), dconn(std::move(d)), rule(std::move(r)) {}

  Socket sconn;
  Socket dconn;
  std::shared_ptr<const Rule> rule;
  ExitChan ExitChan1;
  ExitChan ExitChan2;
  // Client to target, and target to client: a server speaks when spoken to, and often answers
  // and closes at once.
  CopyDirection dirs[2] = {{sconn, dconn}, {dconn, sconn, {.lookAhead = true, .waitFirst = true}}};
};

// "local->remote", or as much of it as the socket still knows.
std::string endpointPair(const Socket& s) {
  asio::error_code ec;
  const auto local = s.local_endpoint(ec);
  if (ec) return {};
  std::string text = endpointText(local);
  const auto remote = s.remote_endpoint(ec);
  if (!ec) text += "->" + endpointText(remote);
  return text;
}

// "read tcp 127.0.0.1:5000->127.0.0.1:6000: connection reset by peer"
std::string copyErrorText(const CopyDirection& d) {
  const bool reading = d.end == CopyEnd::ReadFailed;
  const std::string where = endpointPair(reading ? d.src : d.dst);
  std::string text = reading ? "read tcp" : "write tcp";
  if (!where.empty()) text += " " + where;
  return text + ": " + netErrorText(d.ec);
}

ExitChan& exitChanOf(Relay& relay, int dir) { return dir == 0 ? relay.ExitChan1 : relay.ExitChan2; }

// A direction has ended: log a failure, stop the other direction when this one's source is
// dead, and pass the end on to the peer this direction wrote to.
void endDirection(Relay& relay, int dir) {
  CopyDirection& d = relay.dirs[dir];
  if (d.end == CopyEnd::ReadFailed || d.end == CopyEnd::WriteFailed) {
    logError(relay.rule->remarks + text::kCopyFailedBytes + std::to_string(d.written) +
             text::kCopyFailedError + copyErrorText(d));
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
  exitChanOf(*relay, dir).send();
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
std::shared_ptr<Relay> startRelay(Socket& sconn, DialResult& dialed,
                                  std::shared_ptr<const Rule>& rule) {
  if (!dialed.conn) {
    logError(text::kConnectFailed + rule->remarks + text::kConnectFailedError + dialed.error);
    closeConnection(std::move(sconn), false, text::kSconnCloseFailed);
    return nullptr;
  }
  addConnCount(1);
  auto relay = std::make_shared<Relay>(std::move(sconn), std::move(*dialed.conn), std::move(rule));
  copier(relay, 0);
  copier(relay, 1);
  return relay;
}

// Both copiers are done; nothing else uses the sockets.
void finishRelay(Relay& relay, std::chrono::steady_clock::time_point start, CycleTrack& track) {
  track.closing();
  closeConnection(std::move(relay.dconn), mayHoldInput(relay.dirs[1].end), text::kDconnCloseFailed);
  addConnCount(-1);
  logDebug(relay.rule->remarks + text::kRelayFinished +
           formatSeconds(std::chrono::steady_clock::now() - start) + text::kRelayFinishedUnit);
  closeConnection(std::move(relay.sconn), mayHoldInput(relay.dirs[0].end), text::kSconnCloseFailed);
}

// A client's connection that has come round to the relay's rule again is refused as a connect
// that failed. Apart from handle, so that what it takes stays off the relay's frame.
bool refuseCycle(Socket& sconn, const CycleTrack& track, std::shared_ptr<const Rule>& rule) {
  auto why = track.cycleReason(*rule);
  if (!why) return false;
  DialResult failed{std::nullopt, std::move(*why)};
  startRelay(sconn, failed, rule);
  return true;
}

// A connect under way for a relay.
struct Dialling {
  Dialling(LoopExecutor ex, const Target& target, SpareSocket spare)
      : dial(ex, target, dialTimeout, std::move(spare)), awaited(std::make_shared<Dial*>(&dial)) {}
  Dial dial;
  std::shared_ptr<Dial*> awaited;  // the dial while it is awaited, for the reset watch
  DialResult dialed;
};

}  // namespace

Task handle(Socket sconn, std::shared_ptr<const Rule> rule, DialSlot slot, SpareSocket spare,
            bool fresh) {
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
  CycleTrack track;
  std::shared_ptr<Relay> relay;
  {
    if (ownConnectionsOpen()) {
      co_await track.arrival(sconn);
      fresh = false;  // the arrival may have waited
      if (refuseCycle(sconn, track, rule)) co_return;
    }
    track.dialling(rule->target);
    // What the connect takes lives apart from the frame, which the relay keeps while it lasts.
    auto dialling =
        std::make_unique<Dialling>(sconn.get_executor(), rule->target, std::move(spare));
    // A client that resets meanwhile has given up: its connect is abandoned. The watch may have
    // fired just before the connect ended, so it reaches the dial only while that is awaited.
    watchForReset(sconn, fresh, [awaited = dialling->awaited](std::error_code why) {
      if (*awaited != nullptr) (*awaited)->abandon(text::kAbandoned + netErrorText(why));
    });
    dialling->dialed = co_await dialling->dial;
    *dialling->awaited = nullptr;
    asio::error_code ignored;
    sconn.cancel(ignored);  // ends the watch
    slot.release();
    if (dialling->dialed.conn) track.connected(*dialling->dialed.conn, rule);
    relay = startRelay(sconn, dialling->dialed, rule);
  }
  if (!relay) co_return;
  co_await Receive{relay->ExitChan1};
  co_await Receive{relay->ExitChan2};
  finishRelay(*relay, start, track);
}

}  // namespace pf::forward
