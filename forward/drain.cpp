#include "forward/drain.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <optional>
#include <string>

#include "forward/as_tuple.h"
#include "forward/copy.h"
#include "forward/sockopt.h"
#include "log/log.h"
#include "log/messages.h"

namespace pf::forward {

using namespace pf::logging;

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto drainCap = std::chrono::seconds(120);
constexpr auto pollStep = std::chrono::milliseconds(50);

void closeNow(Socket& s, const char* failText) {
  asio::error_code ec;
  s.close(ec);
  if (ec) logError(std::string(failText) + netErrorText(ec));
}

// Keeps `s` until the peer has acknowledged what was sent, sending shut down. Input that may
// still come (`readInput`) is read and thrown away until the peer ends it, so that the close
// does not turn into a reset. Ends once nothing is unacknowledged, when `quiet` passes without
// progress, after drainCap, or when the connection dies. Bytes a live peer still has not
// acknowledged then could not be delivered, and the close says so; a peer that reset the
// connection threw them away itself.
asio::awaitable<void> drain(Socket s, bool readInput, const char* failText,
                            std::chrono::milliseconds quiet) {
  asio::error_code ignored;
  s.shutdown(asio::socket_base::shutdown_send, ignored);
  const auto start = std::chrono::steady_clock::now();
  auto lastProgress = start;
  bool dead = false;
  long long unsent = unsentBytes(s, &dead);
  asio::steady_timer timer(s.get_executor());
  std::optional<PooledBuffer> buf;  // what arrives is thrown away
  if (readInput) buf.emplace(waitChunk);
  for (;;) {
    if (dead || unsent == 0 || (unsent < 0 && !readInput)) break;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastProgress >= quiet || now - start >= drainCap) break;
    // Without a send-queue reading, wait for the peer's end of stream within `quiet`.
    timer.expires_after(unsent < 0 ? quiet : std::chrono::milliseconds(pollStep));
    if (readInput) {
      auto r = co_await (s.async_read_some(asio::buffer(buf->data(), buf->size()), asTuple) ||
                         timer.async_wait(asTuple));
      if (r.index() == 0) {
        const auto [ec, got] = std::get<0>(r);
        if (ec == asio::error::eof) {
          readInput = false;  // the peer may still be reading what was sent
        } else if (ec) {
          dead = true;  // nothing more will be acknowledged
          break;
        }
        if (got > 0) lastProgress = std::chrono::steady_clock::now();
      }
    } else {
      co_await timer.async_wait(asTuple);
    }
    const long long nowUnsent = unsentBytes(s, &dead);
    if (nowUnsent >= 0 && nowUnsent < unsent) lastProgress = std::chrono::steady_clock::now();
    unsent = nowUnsent;
  }
  asio::error_code ec;
  s.close(ec);
  if (ec) {
    logError(std::string(failText) + netErrorText(ec));
  } else if (unsent > 0 && !dead) {
    logError(std::string(failText) + text::kUnacknowledgedClose + std::to_string(unsent) +
             text::kUnacknowledged);
  }
}

}  // namespace

void closeConnection(Socket s, bool drainInput, const char* failText,
                     std::chrono::milliseconds quiet) {
  // Bytes the peer has not acknowledged would be left to the kernel with the socket, and the
  // kernel resets such orphans first when its memory runs short.
  bool dead = false;
  if (!s.is_open() || (!drainInput && unsentBytes(s, &dead) <= 0) || dead) {
    closeNow(s, failText);
    return;
  }
  auto ex = s.get_executor();
  asio::co_spawn(ex, drain(std::move(s), drainInput, failText, quiet), asio::detached);
}

}  // namespace pf::forward
