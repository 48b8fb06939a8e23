#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>

#include "forward/as_tuple.h"
#include "forward/connect.h"
#include "forward/socket_state_posix.h"
#include "forward/sockopt.h"

namespace pf::forward {

namespace {

using asio::ip::tcp;

std::error_code adopt(Socket& s, const tcp& protocol, int fd) {
  asio::error_code ec;
  s.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  markFresh(s);
  return {};
}

std::error_code lastError() { return {errno, asio::error::get_system_category()}; }

}  // namespace

std::error_code acceptConnection(tcp::acceptor& a, Socket& peer) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int fd = -1;
  do {
    fd = ::accept4(a.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return lastError();
  }
  return adopt(peer, addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
}

asio::awaitable<std::tuple<asio::error_code>> awaitConnection(tcp::acceptor& a, Socket& /*peer*/) {
  return a.async_wait(tcp::acceptor::wait_read, asTuple);
}

namespace {

int newSocket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
}

}  // namespace

std::error_code SpareSocket::make(int family) {
  if (fd_ >= 0 && family_ == family) return {};
  close();
  fd_ = newSocket(family);
  if (fd_ < 0) return lastError();
  family_ = family;
  return {};
}

void SpareSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void startConnect(Socket& s, const tcp::endpoint& ep, ConnectDone& done, SpareSocket spare) {
  const auto finish = [&s, &done](std::error_code ec) {
    asio::post(s.get_executor(), [&done, ec] { done.connected(ec); });
  };
  const int family = ep.protocol().family();
  if (spare.held() && spare.family() != family) spare.close();  // makes room for the right one
  const int fd = spare.held() ? spare.take() : newSocket(family);
  if (fd < 0) return finish(lastError());
  if (auto ec = adopt(s, ep.protocol(), fd)) return finish(ec);
  tuneConnection(s);
  int rc = 0;
  do {
    rc = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return finish({});
  if (errno != EINPROGRESS) return finish(lastError());
  s.async_wait(Socket::wait_write, [&s, &done](const std::error_code& ec) {
    if (ec) return done.connected(ec);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    done.connected(err == 0 ? std::error_code{}
                            : std::error_code{err, asio::error::get_system_category()});
  });
}

namespace {

std::error_code pendingError(Socket& s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err == 0 ? std::error_code{} : std::error_code{err, asio::error::get_system_category()};
}

// Takes an urgent byte that is waiting, which is dropped as a reader without SO_OOBINLINE
// drops it; true when there was one.
bool dropUrgentByte(Socket& s) {
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::recv(s.native_handle(), &byte, 1, MSG_OOB | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

}  // namespace

// A reset shows as an error on the socket (EPOLLERR), which wakes a wait for errors; input and
// an orderly end do not. So does an urgent byte (EPOLLPRI), which stays signalled until it is
// read: it is taken, and the watch goes on. A reset that came before the wait began may have
// been reported to the loop already, with nothing waiting, and a wait does not report it again:
// unless the socket is fresh, it is looked for first.
void watchForReset(Socket& s, bool fresh, std::function<void(std::error_code)> gone) {
  if (const auto ec = fresh ? std::error_code{} : pendingError(s)) {
    asio::post(s.get_executor(), [ec, gone = std::move(gone)] { gone(ec); });
    return;
  }
  s.async_wait(Socket::wait_error, [&s, gone = std::move(gone)](const std::error_code& ec) mutable {
    if (ec) return;  // cancelled
    if (const auto why = pendingError(s)) return gone(why);
    if (dropUrgentByte(s)) watchForReset(s, false, std::move(gone));
  });
}

#if defined(MSG_MORE)
int moreToCome() { return MSG_MORE; }
#else
int moreToCome() { return 0; }
#endif

}  // namespace pf::forward
