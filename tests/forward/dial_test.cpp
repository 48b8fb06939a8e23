// The relay's connect, on a loop of the test's own: its errors, names and literals, its
// time-out and the loop's shared connect timer.
#include "forward/dial.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/forward/dial_support.h"
#include "tests/support/loopback.h"

namespace pf {
using namespace pf::forward;
namespace {

using test::expectFailure;
using test::kNoSocket;
using test::SocketHandle;
using test::TcpServer;

struct Dialled {
  bool connected;
  std::string error;
};

// Dials on a loop of the test's own, through the relay's way (IP literals without a lookup
// or a coroutine) and through dial() itself; both must agree. The connection is closed before
// the loop goes.
Dialled dialNow(const std::string& addr, std::chrono::milliseconds timeout) {
  asio::io_context ctx;
  std::optional<DialResult> relays;
  test::dialInto(ctx.get_executor(), addr, timeout, relays);
  const Target target{addr};
  auto f = asio::co_spawn(ctx, dial(ctx.get_executor(), target, timeout), asio::use_future);
  test::runUntilDialled(ctx, relays);
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ctx.run_one();
  auto r = f.get();
  EXPECT_EQ(relays->conn.has_value(), r.conn.has_value()) << addr;
  EXPECT_EQ(relays->error, r.error) << addr;
  return {r.conn.has_value(), r.error};
}

TEST(Dial, ErrorsNameTheOperationAndAddress) {
  const std::string refused = "127.0.0.1:" + std::to_string(test::unusedPort());
  struct Case {
    std::string addr;
    std::string error;
    std::string systemReason;  // follows `error` where the system words the failure
  };
  const Case cases[] = {
      {"", "dial tcp: missing address", ""},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address", ""},
      {refused, "dial tcp " + refused + ": connect: ", "connection refused"},
      {"localhost:no-such-service-x", "dial tcp: lookup tcp/no-such-service-x: unknown port", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto r = dialNow(c.addr, std::chrono::seconds(10));
    EXPECT_FALSE(r.connected);
    if (c.systemReason.empty()) {
      EXPECT_EQ(r.error, c.error);
    } else {
      EXPECT_EQ(r.error.rfind(c.error, 0), 0U) << r.error;
      expectFailure(r.error, c.error, c.systemReason);
    }
  }
}

TEST(Dial, NamesAndLiteralsConnect) {
  TcpServer target(test::echo);
  const std::string port = std::to_string(target.port());
  for (const std::string& addr : {"localhost:" + port, "127.0.0.1:" + port, ":" + port}) {
    const auto r = dialNow(addr, std::chrono::seconds(10));
    EXPECT_TRUE(r.connected) << addr << ": " << r.error;
  }
}

// A listener whose accept queue is full: it drops new handshakes, so a connect to it stays
// pending. That is Linux's way, and Wine's, whose sockets are Linux's; Windows itself refuses
// a connect to a full queue.
class Blackhole {
 public:
  Blackhole() {
    std::uint16_t port = 0;
    lfd_ = test::listenLoopback(0, port);
    if (lfd_ == kNoSocket) ADD_FAILURE() << "no listener";
    addr_ = "127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 3; ++i) fillers_.push_back(test::startConnect(port));
  }
  ~Blackhole() {
    for (const SocketHandle fd : fillers_) test::closeSocket(fd);
    test::closeSocket(lfd_);
  }
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;
  const std::string& addr() const { return addr_; }

 private:
  SocketHandle lfd_ = kNoSocket;
  std::string addr_;
  std::vector<SocketHandle> fillers_;
};

TEST(Dial, TimeOutBoundsTheConnect) {
  const Blackhole hole;
  const auto r = dialNow(hole.addr(), std::chrono::milliseconds(300));
  EXPECT_FALSE(r.connected);
  EXPECT_EQ(r.error, "dial tcp " + hole.addr() + ": i/o timeout");
}

// Connects on one loop share its connect timer: a connect that starts after another has ended
// leaves the loop idle while it waits (no timer set and reset over and over), and still times
// out.
TEST(Dial, ConnectsOneAfterAnotherShareTheLoopsTimer) {
  TcpServer target(test::echo);
  const Blackhole hole;
  asio::io_context ctx;
  std::optional<DialResult> first;
  test::dialInto(ctx.get_executor(), "127.0.0.1:" + std::to_string(target.port()),
                 std::chrono::seconds(10), first);
  EXPECT_TRUE(test::runUntilDialled(ctx, first).conn) << first->error;
  std::optional<DialResult> second;
  test::dialInto(ctx.get_executor(), hole.addr(), std::chrono::milliseconds(500), second);
  int ran = 0;
  for (int i = 0; i < 1000; ++i) ran += static_cast<int>(ctx.poll_one());
  EXPECT_LT(ran, 10);
  EXPECT_EQ(test::runUntilDialled(ctx, second).error, "dial tcp " + hole.addr() + ": i/o timeout");
}

}  // namespace
}  // namespace pf
