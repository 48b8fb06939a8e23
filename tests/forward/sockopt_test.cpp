// The connection options relays rely on: what the listener passes on to accepted connections.
#include "forward/sockopt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "forward/dial.h"
#include "tests/forward/dial_support.h"
#include "tests/support/loopback.h"

namespace pf {
namespace {

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(fd, level, name, &value, &len);
  return value;
}

TEST(SocketOptions, AcceptedConnectionsCarryNoDelayAndKeepAlive) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
  tuneListener(acceptor, std::chrono::seconds(15));
  const int client = test::connectTo(acceptor.local_endpoint().port());
  ASSERT_GE(client, 0);
  Socket accepted(ctx.get_executor());
  acceptor.accept(accepted);
  if (!acceptedInheritOptions()) tuneConnection(accepted);
  const int fd = accepted.native_handle();
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  ::close(client);
}

// The relay's own connect, to an IP literal and to a name: both come tuned and non-blocking.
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
    const int fd = r->conn->native_handle();
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  }
}

TEST(SocketOptions, DialledConnectionsAreTunedToo) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
  Socket dialled(ctx.get_executor());
  dialled.connect(acceptor.local_endpoint());
  tuneConnection(dialled);
  const int fd = dialled.native_handle();
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

}  // namespace
}  // namespace pf
