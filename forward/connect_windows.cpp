// Winsock is completion-based: a connection is accepted, and a connect made, by handing the
// operation to the system (AcceptEx, ConnectEx) and being told when it is done. Waiting for a
// listening socket to become readable is a zero-byte receive there, which a listening socket
// never completes.

#include "forward/as_tuple.h"
#include "forward/connect.h"
#include "forward/sockopt.h"

namespace pf::forward {

using asio::ip::tcp;

std::error_code acceptConnection(tcp::acceptor& /*a*/, Socket& /*peer*/) {
  return asio::error::would_block;
}

asio::awaitable<std::tuple<asio::error_code>> awaitConnection(tcp::acceptor& a, Socket& peer) {
  return a.async_accept(peer, asTuple);
}

// No descriptor limit: nothing is kept.
std::error_code SpareSocket::make(int /*family*/) { return {}; }
void SpareSocket::close() {}

// A failed connect shows as an exception on the socket, not as writability: Asio's own connect
// handles both.
void startConnect(Socket& s, const tcp::endpoint& ep, ConnectDone& done, SpareSocket /*spare*/) {
  s.async_connect(ep, [&s, &done](const std::error_code& ec) {
    if (!ec) tuneConnection(s);
    done.connected(ec);
  });
}

// Winsock tells of a reset only to a read, and a read would take the client's first bytes.
void watchForReset(Socket& /*s*/, bool /*fresh*/, std::function<void(std::error_code)> /*gone*/) {}

int moreToCome() { return 0; }

}  // namespace pf::forward
