#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <fstream>

#include "forward/sockopt.h"

#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace pf::forward {

namespace {

// What a relay's socket may hold written but not yet sent (TCP_NOTSENT_LOWAT). Past it the
// socket takes no more and polls as not writable. A relay whose reader has stopped reading then
// holds about this much in that socket instead of a whole send buffer (autotuned up to 4 MiB),
// and stops reading the other side early, before that side's receive buffer has grown: the
// target's bytes wait in the target's own socket, as they would without the relay.
constexpr int unsentBound = 128 * 1024;

// With the bound, a socket polls as writable only while its queue fills at most two thirds of
// its send buffer; on a long path, where bytes in flight fill the buffer, a relay then keeps
// less in flight than a direct sender would (0.6-0.8 x its rate over a 50 ms path). Where the
// system lets a program set a send buffer as large as autotuning's maximum, relay sockets get that
// setting (the kernel doubles it): what is in flight is not held back, and the bound keeps what is
// queued behind it small. Elsewhere autotuning stays.
int relaySendBuffer() {
#if defined(__linux__)
  static const int size = [] {
    long settable = 0;
    long autotuned[3] = {0, 0, 0};
    std::ifstream("/proc/sys/net/core/wmem_max") >> settable;
    std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> autotuned[0] >> autotuned[1] >> autotuned[2];
    const long max = autotuned[2];
    return max > 0 && max <= INT_MAX / 2 && settable >= max ? static_cast<int>(max) : 0;
  }();
  return size;
#else
  return 0;
#endif
}

void boundUnsentOf(int fd) {
#if defined(TCP_NOTSENT_LOWAT)
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentBound, sizeof unsentBound);
  if (const int size = relaySendBuffer(); size > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
#else
  (void)fd;
#endif
}

}  // namespace

void boundUnsent(Socket& s) { boundUnsentOf(s.native_handle()); }

std::error_code setKeepAlive(Socket& s, std::chrono::seconds idle) {
  const int fd = s.native_handle();
  const int on = 1;
  const int secs = static_cast<int>(idle.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

long long unsentBytes(Socket& s, bool* dead) {
#if defined(__linux__)
  int n = 0;
  if (::ioctl(s.native_handle(), SIOCOUTQ, &n) != 0) return -1;
  if (n == 0) return 0;
  // The count holds the end of stream too, once it is queued; and a connection that has ended
  // (a reset) keeps its count, though nothing more will be acknowledged.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
    switch (info.tcpi_state) {
      case TCP_FIN_WAIT1:
      case TCP_CLOSING:
      case TCP_LAST_ACK:
        --n;
        break;
      case TCP_CLOSE:
        if (dead != nullptr) *dead = true;
        break;
      default:
        break;
    }
  }
  return n;
#else
  (void)s;
  (void)dead;
  return -1;
#endif
}

void tuneListener(asio::ip::tcp::acceptor& a, std::chrono::seconds idle) {
  const int fd = a.native_handle();
  const int on = 1;
  const int secs = static_cast<int>(idle.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  boundUnsentOf(fd);
}

#if defined(__linux__)
// Linux copies these options from the listener into every connection it accepts.
bool acceptedInheritOptions() { return true; }
#else
bool acceptedInheritOptions() { return false; }
#endif

void ownAddress(asio::ip::tcp::acceptor& a) {
  asio::error_code ignored;
  a.set_option(asio::ip::tcp::acceptor::reuse_address(true), ignored);
}

std::optional<asio::ip::tcp::acceptor::native_handle_type> duplicateListener(
    asio::ip::tcp::acceptor& a) {
  const int fd = ::fcntl(a.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  return fd;
}

}  // namespace pf::forward
