// Taking in and setting up connections with as few system calls as the platform allows.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <system_error>
#include <tuple>
#include <utility>

#include "forward/socket.h"

namespace pf::forward {

// Accepts one pending connection on `a` into `peer` (closed, bound to the loop that will run
// it), in non-blocking mode. would_block when none is pending, and always on completion
// platforms, which take connections only through awaitConnection.
std::error_code acceptConnection(asio::ip::tcp::acceptor& a, Socket& peer);

// Awaits a connection on `a`: on readiness platforms until one is pending (`peer` stays closed;
// accept again), on completion platforms until it is accepted into `peer`.
asio::awaitable<std::tuple<asio::error_code>> awaitConnection(asio::ip::tcp::acceptor& a,
                                                              Socket& peer);

// A socket made before a connection is accepted, for the connect of that connection's relay:
// once a client is taken, its connect never finds the descriptors gone, and while none can be
// had the clients wait in the backlog. Closed unless used. Only where descriptors are counted
// against a limit (readiness platforms); elsewhere it holds nothing.
class SpareSocket {
 public:
  SpareSocket() = default;
  SpareSocket(SpareSocket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), family_(other.family_) {}
  SpareSocket& operator=(SpareSocket&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      family_ = other.family_;
    }
    return *this;
  }
  SpareSocket(const SpareSocket&) = delete;
  SpareSocket& operator=(const SpareSocket&) = delete;
  ~SpareSocket() { close(); }

  // Makes one of the address family `family` unless one is held; the failure when none can be
  // made.
  std::error_code make(int family);
  bool held() const { return fd_ >= 0; }
  int family() const { return family_; }
  // Hands the descriptor over, to be adopted by a socket.
  int take() { return std::exchange(fd_, -1); }
  void close();

 private:
  int fd_ = -1;
  int family_ = 0;
};

// Told when a connect started by startConnect has ended.
struct ConnectDone {
  virtual void connected(std::error_code ec) = 0;

 protected:
  ~ConnectDone() = default;
};

// Opens `s` (closed, bound to its loop) in non-blocking mode, with no-delay and keep-alive set,
// and connects it to `ep`; `spare` is the socket for it where it is of ep's family (and is
// closed otherwise). `done` is told on s's loop, never within this call. Cancelling `s` ends the
// connect with operation_aborted.
void startConnect(Socket& s, const asio::ip::tcp::endpoint& ep, ConnectDone& done,
                  SpareSocket spare = {});

// Calls `gone` with the reason once the peer of `s` has reset it, where the platform can tell
// without reading: bytes the peer sent stay unread, and an orderly end of its stream is no
// reset. Ended by cancelling `s`; `gone` is not called then. On the loop of `s`. `fresh`: the
// loop has not waited since it registered `s`, so a reset that came before is still to be
// reported to it; otherwise one it may have reported already, with nothing waiting, is looked
// for first.
void watchForReset(Socket& s, bool fresh, std::function<void(std::error_code)> gone);

// Send flags saying more bytes follow at once (the end of the stream, here), so the platform
// may send them with what comes next.
int moreToCome();

}  // namespace pf::forward
