#include "forward/drain.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "forward/copy.h"
#include "forward/sockopt.h"
#include "log/log.h"

namespace pf {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto drainCap = std::chrono::seconds(120);
constexpr auto pollStep = std::chrono::milliseconds(50);

void closeNow(Socket& s, const char* failText) {
  asio::error_code ec;
  s.close(ec);
  if (ec) logError(std::string(failText) + netErrorText(ec));
}

asio::awaitable<void> drain(Socket s, const char* failText, std::chrono::milliseconds quiet) {
  asio::error_code ignored;
  s.shutdown(asio::socket_base::shutdown_send, ignored);
  const auto start = std::chrono::steady_clock::now();
  auto lastProgress = start;
  long long unsent = unsentBytes(s);
  asio::steady_timer timer(s.get_executor());
  PooledBuffer buf(waitChunk);  // what arrives is thrown away
  for (;;) {
    if (unsent == 0) break;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastProgress >= quiet || now - start >= drainCap) break;
    // Without a send-queue reading, wait for the peer's end of stream within `quiet`.
    timer.expires_after(unsent < 0 ? quiet : std::chrono::milliseconds(pollStep));
    auto r = co_await (s.async_read_some(asio::buffer(buf.data(), buf.size()), nothrow) ||
                       timer.async_wait(nothrow));
    if (r.index() == 0) {
      const auto [ec, got] = std::get<0>(r);
      if (ec) break;  // end of stream or a dead connection: nothing more will be acknowledged
      if (got > 0) lastProgress = std::chrono::steady_clock::now();
    }
    const long long nowUnsent = unsentBytes(s);
    if (nowUnsent >= 0 && nowUnsent < unsent) lastProgress = std::chrono::steady_clock::now();
    unsent = nowUnsent;
  }
  closeNow(s, failText);
}

}  // namespace

void closeConnection(Socket s, bool drainInput, const char* failText,
                     std::chrono::milliseconds quiet) {
  if (!drainInput || !s.is_open()) {
    closeNow(s, failText);
    return;
  }
  auto ex = s.get_executor();
  asio::co_spawn(ex, drain(std::move(s), failText, quiet), asio::detached);
}

}  // namespace pf
