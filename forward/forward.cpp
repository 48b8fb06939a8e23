#include "forward/forward.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <memory>

#include "forward/copy.h"
#include "forward/dial.h"
#include "forward/drain.h"
#include "forward/loops.h"
#include "forward/sockopt.h"
#include "forward/tally.h"
#include "log/log.h"

namespace pf {

namespace {

using asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
using ExitChan = asio::experimental::channel<void(asio::error_code, bool)>;

constexpr auto firstBackoff = std::chrono::milliseconds(5);
constexpr auto maxBackoff = std::chrono::milliseconds(1000);

// Everything a relay and its two copiers share. Each holds a reference, so a copier's last
// step never touches freed memory.
struct Relay {
  Relay(tcp::socket s, tcp::socket d, std::string r)
      : sconn(std::move(s)),
        dconn(std::move(d)),
        remarks(std::move(r)),
        ExitChan1(sconn.get_executor(), 0),
        ExitChan2(sconn.get_executor(), 0) {}

  tcp::socket sconn;
  tcp::socket dconn;
  std::string remarks;
  ExitChan ExitChan1;
  ExitChan ExitChan2;
  // Per direction (0: client to target, 1: target to client).
  bool stop[2] = {false, false};
  CopyEnd end[2] = {CopyEnd::Eof, CopyEnd::Eof};
};

std::string show(const tcp::endpoint& ep) {
  const auto ip = ep.address();
  return (ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string()) + ":" +
         std::to_string(ep.port());
}

// "local->remote", or as much of it as the socket still knows.
std::string endpointPair(const tcp::socket& s) {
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
std::string copyErrorText(const CopyOutcome& out, const tcp::socket& src, const tcp::socket& dst) {
  const bool reading = out.end == CopyEnd::ReadFailed;
  const std::string where = endpointPair(reading ? src : dst);
  std::string text = reading ? "read tcp" : "write tcp";
  if (!where.empty()) text += " " + where;
  return text + ": " + netErrorText(out.ec);
}

asio::awaitable<void> copier(std::shared_ptr<Relay> relay, int dir) {
  tcp::socket& src = dir == 0 ? relay->sconn : relay->dconn;
  tcp::socket& dst = dir == 0 ? relay->dconn : relay->sconn;
  ExitChan& exitChan = dir == 0 ? relay->ExitChan1 : relay->ExitChan2;

  const CopyOutcome out = co_await copyStream(src, dst, relay->stop[dir]);
  relay->end[dir] = out.end;
  if (out.end == CopyEnd::ReadFailed || out.end == CopyEnd::WriteFailed) {
    logError(relay->remarks + "拷贝字节数:" + std::to_string(out.written) +
             ",数据拷贝错误:" + "错误:" + copyErrorText(out, src, dst));
  }
  if (out.end == CopyEnd::ReadFailed) {
    // The source is dead, so nothing the other direction reads can be delivered to it.
    relay->stop[1 - dir] = true;
    asio::error_code ignored;
    dst.cancel(ignored);
  }
  // Pass the end on to the peer this direction wrote to.
  asio::error_code ignored;
  dst.shutdown(asio::socket_base::shutdown_send, ignored);

  co_await exitChan.async_send(asio::error_code{}, true, nothrow);
  exitChan.close();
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

asio::awaitable<void> handle(tcp::socket sconn, std::string targetAddr, std::string remarks) {
  const auto start = std::chrono::steady_clock::now();
  tuneConnection(sconn);
  auto dialed = co_await dial(targetAddr, dialTimeout);
  if (!dialed.conn) {
    logError("连接错误:" + remarks + "错误:" + dialed.error);
    closeConnection(std::move(sconn), false, "sconn连接关闭错误!,");
    co_return;
  }
  tuneConnection(*dialed.conn);
  asio::error_code ignored;
  sconn.non_blocking(true, ignored);
  dialed.conn->non_blocking(true, ignored);
  addConnCount(1);

  auto relay =
      std::make_shared<Relay>(std::move(sconn), std::move(*dialed.conn), std::move(remarks));
  auto ex = relay->sconn.get_executor();
  asio::co_spawn(ex, copier(relay, 0), logStray);
  asio::co_spawn(ex, copier(relay, 1), logStray);
  co_await relay->ExitChan1.async_receive(nothrow);
  co_await relay->ExitChan2.async_receive(nothrow);

  // Both copiers are done; nothing else uses the sockets.
  closeConnection(std::move(relay->dconn), mayHoldInput(relay->end[1]), "dconn连接关闭错误!,");
  addConnCount(-1);
  logDebug(relay->remarks + ",数据交换完毕,时间" +
           formatSeconds(std::chrono::steady_clock::now() - start) + " 秒");
  closeConnection(std::move(relay->sconn), mayHoldInput(relay->end[0]), "sconn连接关闭错误!,");
}

asio::awaitable<void> forward(std::string listenAddr, std::string targetAddr) {
  auto listened = co_await listenTcp(listenAddr);
  if (!listened.acceptor) {
    logError("无法监听:" + listenAddr + ",错误:" + listened.error);
    co_return;
  }
  tcp::acceptor& acceptor = *listened.acceptor;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  std::chrono::milliseconds backoff{0};
  auto& loops = EventLoops::instance();
  for (;;) {
    asio::io_context& loop = loops.pick();
    auto [ec, sconn] = co_await acceptor.async_accept(loop, nothrow);
    if (ec) {
      logError("无法接受请求,错误:accept tcp" + listenerText(acceptor) + ": " + netErrorText(ec));
      // Failures that persist (descriptors run out) would otherwise spin and flood the log.
      backoff = backoff.count() == 0 ? firstBackoff : std::min(backoff * 2, maxBackoff);
      pause.expires_after(backoff);
      co_await pause.async_wait(nothrow);
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    std::string remarks = listenAddr + " ----> " + targetAddr;
    logDebug("新连接: " + remarks);
    asio::co_spawn(loop, handle(std::move(sconn), targetAddr, std::move(remarks)), logStray);
  }
}

void startForward(std::string listenAddr, std::string targetAddr) {
  asio::co_spawn(EventLoops::instance().pick(),
                 forward(std::move(listenAddr), std::move(targetAddr)), logStray);
}

}  // namespace pf
