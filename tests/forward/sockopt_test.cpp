// The connection options relays rely on: what the listener passes on to accepted connections.
#include "forward/sockopt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "forward/dial.h"
#include "tests/forward/dial_support.h"
#include "tests/support/loopback.h"

#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace pf {
using namespace pf::forward;
namespace {

#ifdef _WIN32
// Winsock's option numbers for the keep-alive times (ws2ipdef.h of recent SDKs; MinGW-w64's
// headers lack them): TCP_KEEPALIVE, also called TCP_KEEPIDLE, and TCP_KEEPINTVL.
constexpr int kKeepIdle = 3;
constexpr int kKeepInterval = 17;
#else
constexpr int kKeepIdle = TCP_KEEPIDLE;
constexpr int kKeepInterval = TCP_KEEPINTVL;
#endif

using Handle = Socket::native_handle_type;

// The value of an integer option, or -1 when it cannot be read. Winsock writes a single byte
// for some boolean options.
int intOption(Handle fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, reinterpret_cast<char*>(&value), &len) != 0) return -1;
  return value;
}

// Windows 10 reads the keep-alive times back, Wine does not know the options; there only
// keep-alive itself is checked.
bool keepAliveTimesReadable(Handle fd) {
#ifdef _WIN32
  if (intOption(fd, IPPROTO_TCP, kKeepIdle) == -1 && ::WSAGetLastError() == WSAENOPROTOOPT) {
    static const bool noted = [] {
      std::printf("the keep-alive times cannot be read back here (Wine); not checked\n");
      return true;
    }();
    return !noted;
  }
#else
  (void)fd;
#endif
  return true;
}

// No-delay, and keep-alive with 15 s before the first probe and between probes.
void expectTuned(Handle fd) {
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  if (!keepAliveTimesReadable(fd)) return;
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, kKeepIdle), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, kKeepInterval), 15);
}

TEST(SocketOptions, AcceptedConnectionsCarryNoDelayAndKeepAlive) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
  tuneListener(acceptor, std::chrono::seconds(15));
  const test::SocketHandle client = test::connectTo(acceptor.local_endpoint().port());
  ASSERT_NE(client, test::kNoSocket);
  Socket accepted(ctx.get_executor());
  acceptor.accept(accepted);
  if (!acceptedInheritOptions()) tuneConnection(accepted);
  expectTuned(accepted.native_handle());
  test::closeSocket(client);
}

// The relay's own connect, to an IP literal and to a name: both come tuned, and non-blocking
// where the copy waits for readiness. On Windows reads and writes are handed to the system
// (overlapped I/O), and Winsock has no way to read a socket's blocking mode back.
TEST(SocketOptions, RelayConnectsComeTuned) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  for (const std::string& addr : {"127.0.0.1:" + port, "localhost:" + port}) {
    SCOPED_TRACE(addr);
    std::optional<DialResult> r;
    test::dialInto(ctx.get_executor(), addr, std::chrono::seconds(10), r);
    test::runUntilDialled(ctx, r);
    ASSERT_TRUE(r->conn) << r->error;
    const Handle fd = r->conn->native_handle();
    expectTuned(fd);
#ifndef _WIN32
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
#endif
  }
}

}  // namespace
}  // namespace pf
