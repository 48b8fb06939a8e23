/*
 * Answers HTTP requests for /metrics from a text held in memory, on one background thread. start()
 * binds the socket on the caller's thread, then launches the thread that runs the accept loop;
 * each connection taken on gets a coroutine that reads one request, replies and closes. These
 * coroutines take turns at their co_await points, so none may block. The text is the one thing
 * publisher and server exchange: publish() swaps a shared pointer under a mutex, and a request
 * takes its own reference.
 */
#include "stats/metrics_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace pf::stats {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes an operation yield a tuple that starts with its error code instead of throwing, so callers
// must look at `ec`.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kRequestLimit = 8192;  // request line and headers
constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr int kClientLimit = 64;  // connections served at once; more are closed at once

// `extra` is empty or whole header lines, each with its own line end, since it is pasted in before
// the Connection header.
std::string response(const std::string& status, const std::string& extra, const std::string& type,
                     const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

// Splits at the last colon, so those of an IPv6 address stay in the host: "[::1]:9469" gives "::1"
// and 9469. An empty host, as in ":9469", means every IPv4 interface.
std::optional<tcp::endpoint> endpointOf(const std::string& address, std::string& error) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    error = "missing port in address " + address;
    return std::nullopt;
  }
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // make_address reads numeric addresses and looks up no names, so this one name is translated by
  // hand.
  if (host == "localhost") host = "127.0.0.1";
  // The order matters: std::stoul sees one to five digits at most, so it cannot throw, and 65536
  // falls to the last test. Port 0 passes.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    error = "invalid port in address " + address;
    return std::nullopt;
  }
  asio::error_code ec;
  const auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) {
    error = "not an IP address: " + host;
    return std::nullopt;
  }
  return tcp::endpoint(ip, static_cast<unsigned short>(std::stoul(port)));
}

}  // namespace

struct MetricsServer::State {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::mutex mu;
  // Never null: before the first publish() a GET is answered with an empty body.
  std::shared_ptr<const std::string> metrics = std::make_shared<const std::string>();
  std::atomic<int> clients{0};

  std::shared_ptr<const std::string> current() {
    std::lock_guard lock(mu);
    return metrics;
  }

  asio::awaitable<void> serve(tcp::socket s) {
    // Gives the connection's place back on every way out of the coroutine, the early co_returns
    // included; the matching increment is in acceptLoop.
    struct Counted {
      std::atomic<int>& n;
      ~Counted() { --n; }
    } counted{clients};
    asio::steady_timer timer(s.get_executor());
    // Once the buffer is full without a blank line in it, the read ends with not_found, which
    // becomes the 431 below.
    asio::streambuf request(kRequestLimit);
    timer.expires_after(kReadTimeout);
    // Whichever ends first cancels the other. The timer spans the whole head, so a client sending
    // a byte now and then gains no time, and a read that fails counts as ended because nothrow
    // does not throw.
    auto read = co_await (asio::async_read_until(s, request, "\r\n\r\n", nothrow) ||
                          timer.async_wait(nothrow));
    std::string reply;
    if (read.index() == 1) co_return;  // too slow: closed without an answer
    const auto [ec, n] = std::get<0>(read);
    if (ec == asio::error::not_found) {
      reply = response("431 Request Header Fields Too Large", "", "text/plain", "too large\n");
    } else if (ec) {
      co_return;
    } else {
      // `n` ends just after the blank line; whatever the client sent beyond it stays in the buffer
      // unread.
      const std::string head(asio::buffers_begin(request.data()),
                             asio::buffers_begin(request.data()) + static_cast<long>(n));
      const std::string first = head.substr(0, head.find("\r\n"));
      // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, the target is "/metrics?x=1"
      // and the path "/metrics". Without any space both positions are npos, which ends in the 400.
      const std::size_t sp1 = first.find(' ');
      const std::size_t sp2 = first.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
      const std::string method = first.substr(0, sp1);
      const std::string target = sp1 == std::string::npos || sp2 == std::string::npos
                                     ? std::string()
                                     : first.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string path = target.substr(0, target.find('?'));
      if (sp2 == std::string::npos || first.compare(sp2 + 1, 5, "HTTP/") != 0) {
        reply = response("400 Bad Request", "", "text/plain", "bad request\n");
      } else if (path != "/metrics") {
        reply = response("404 Not Found", "", "text/plain", "only /metrics is served here\n");
      } else if (method != "GET") {
        reply = response("405 Method Not Allowed", "Allow: GET\r\n", "text/plain",
                         "only GET is served here\n");
      } else {
        reply = response("200 OK", "", "text/plain; version=0.0.4; charset=utf-8", *current());
      }
    }
    timer.expires_after(kWriteTimeout);
    // `reply` lives in the coroutine's frame, so it outlasts the write. The outcome is not looked
    // at, as the connection closes either way.
    co_await (asio::async_write(s, asio::buffer(reply), nothrow) || timer.async_wait(nothrow));
    asio::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(nothrow);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors, say: wait a moment rather than spin.
        asio::steady_timer pause(io, std::chrono::milliseconds(100));
        co_await pause.async_wait(nothrow);
        continue;
      }
      if (clients.load() >= kClientLimit) {
        asio::error_code ignored;
        s.close(ignored);
        continue;
      }
      // Counted before the coroutine is spawned, so the next accept already sees it.
      ++clients;
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }
};

MetricsServer::MetricsServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<MetricsServer> MetricsServer::start(const std::string& address,
                                                    std::string& error) {
  const auto ep = endpointOf(address, error);
  if (!ep) return nullptr;
  auto state = std::make_unique<State>();
  asio::error_code ec;
  // Each step runs only while `ec` is clear, so the message names the first failure.
  state->acceptor.open(ep->protocol(), ec);
#ifndef _WIN32
  // A restart may listen at once (on Windows the option would share the port instead).
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) state->acceptor.bind(*ep, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "listen tcp " + address + ": " + ec.message();
    return nullptr;
  }
  State* s = state.get();
  // Queued before the thread starts: run() returns at once when it finds no work.
  asio::co_spawn(s->io, s->acceptLoop(), asio::detached);
  s->thread = std::thread([s] { s->io.run(); });
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(state)));
}

MetricsServer::~MetricsServer() {
  // The thread uses the state through a raw pointer, so it must be stopped and joined before
  // state_ is freed. Replies still being sent are cut off.
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void MetricsServer::publish(std::string metrics) {
  auto next = std::make_shared<const std::string>(std::move(metrics));
  std::lock_guard lock(state_->mu);
  state_->metrics = std::move(next);
}

std::string MetricsServer::address() const {
  asio::error_code ec;
  const auto ep = state_->acceptor.local_endpoint(ec);
  if (ec) return {};
  const auto ip = ep.address();
  return (ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string()) + ":" +
         std::to_string(ep.port());
}

}  // namespace pf::stats
