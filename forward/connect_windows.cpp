#include <asio/post.hpp>

#include "forward/connect.h"
#include "forward/dial.h"

namespace pf {

using asio::ip::tcp;

std::error_code acceptConnection(tcp::acceptor& a, Socket& peer) {
  asio::error_code ec;
  if (!a.non_blocking()) a.non_blocking(true, ec);
  a.accept(peer, ec);
  if (ec) return ec;
  peer.non_blocking(true, ec);
  return ec;
}

// Winsock reports a failed non-blocking connect as an exception, not as writability: Asio's
// own connect handles both.
void startConnect(Socket& s, const tcp::endpoint& ep, ConnectDone& done) {
  s.async_connect(ep, [&s, &done](const std::error_code& ec) {
    if (!ec) {
      tuneConnection(s);
      asio::error_code ignored;
      s.non_blocking(true, ignored);
    }
    done.connected(ec);
  });
}

int moreToCome() { return 0; }

}  // namespace pf
