// The forwarder and its relays, run in-process on the real event loops against loopback
// targets; the log lines are the observable behaviour.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <thread>

#include "forward/copy.h"
#include "forward/dial.h"
#include "forward/forward.h"
#include "forward/sockopt.h"
#include "forward/tally.h"
#include "log/log.h"
#include "tests/forward/dial_support.h"
#include "tests/support/loopback.h"

namespace pf {
namespace {

using test::TcpServer;

// Points the log at a file of the test's own for the whole test program.
class LogFile : public ::testing::Environment {
 public:
  void SetUp() override {
    fd_ = ::open(path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
    setLogOutputForTesting(fd_);
    prepareProcess();  // as the program does: a write to a departed peer must not kill us
  }
  static const std::string& path() {
    static const auto* p =
        new std::string("/tmp/pf-relay-test-" + std::to_string(::getpid()) + ".log");
    return *p;
  }
  void TearDown() override { ::unlink(path().c_str()); }

 private:
  int fd_ = -1;
};

const auto* const logEnv = ::testing::AddGlobalTestEnvironment(new LogFile);

// The log lines written since construction.
class LogMark {
 public:
  LogMark() : offset_(test::readFile(LogFile::path()).size()) {}
  std::vector<std::string> lines() const {
    return test::lines(test::readFile(LogFile::path()).substr(offset_));
  }
  // Lines whose msg holds `needle`.
  std::vector<std::string> matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool waitCount(const std::string& needle, std::size_t n) const {
    return test::waitFor([&] { return matching(needle).size() >= n; });
  }

 private:
  std::size_t offset_;
};

// A rule listening on a fresh loopback port. It returns once a probe connection has been
// relayed and ended, so a test's own log lines start after the probe's.
struct Rule {
  explicit Rule(const std::string& target) : target(target) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      port = test::unusedPort();
      listen = "127.0.0.1:" + std::to_string(port);
      const LogMark mark;
      startForward(listen, target);
      bool failed = false;
      test::waitFor([&] {
        failed = !mark.matching("无法监听:" + listen).empty();
        return failed || probe();
      });
      if (failed) continue;
      EXPECT_TRUE(test::waitFor([&] {
        return mark.matching(remarks() + ",数据交换完毕").size() +
                   mark.matching("连接错误:" + remarks()).size() >=
               1;
      }));
      return;
    }
    ADD_FAILURE() << "no rule could listen";
  }
  bool probe() const {
    const int fd = test::connectTo(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  std::string remarks() const { return listen + " ----> " + target; }

  std::uint16_t port = 0;
  std::string listen;
  std::string target;
};

void echo(int fd) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!test::sendAll(fd, buf, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void waitIdleTally() {
  EXPECT_TRUE(test::waitFor([] { return readConnCount() == 0; })) << readConnCount();
}

class CopyPaths : public ::testing::TestWithParam<CopyMode> {
 protected:
  void SetUp() override { setCopyMode(GetParam()); }
  void TearDown() override { setCopyMode(CopyMode::Splice); }
};

INSTANTIATE_TEST_SUITE_P(Relay, CopyPaths, ::testing::Values(CopyMode::Plain, CopyMode::Splice),
                         [](const auto& info) {
                           return info.param == CopyMode::Plain ? "Plain" : "Splice";
                         });

// Megabytes each way through several relays at once, each half-closed right after its last
// burst: every byte arrives, in order, and every relay ends with its duration line.
TEST_P(CopyPaths, LargeStreamsArriveWholeAndInOrder) {
  TcpServer target(echo);
  Rule rule(target.addr());
  const LogMark mark;
  constexpr int relays = 4;
  std::vector<std::thread> clients;
  std::atomic<int> intact{0};
  for (int i = 0; i < relays; ++i) {
    clients.emplace_back([&, i] {
      const std::string data = test::randomBytes((3U << 20U) + static_cast<unsigned>(i) * 7919U,
                                                 static_cast<std::uint32_t>(i + 1));
      const int fd = test::connectTo(rule.port);
      test::setRecvTimeout(fd, std::chrono::seconds(60));
      std::string got;
      std::thread reader([&] { got = test::recvAll(fd); });
      // Bursts of odd sizes, then the half-close at once.
      for (std::size_t off = 0; off < data.size();) {
        const std::size_t n = std::min<std::size_t>(data.size() - off, 1 + (off * 31) % 100000);
        test::sendAll(fd, data.data() + off, n);
        off += n;
      }
      ::shutdown(fd, SHUT_WR);
      reader.join();
      ::close(fd);
      if (got.size() == data.size() && test::hashBytes(got) == test::hashBytes(data)) ++intact;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(intact.load(), relays);
  EXPECT_TRUE(mark.waitCount(",数据交换完毕,时间", relays));
  EXPECT_TRUE(mark.matching("拷贝字节数").empty());
  waitIdleTally();
}

// The target speaks first and closes first; the client's own direction ends after.
TEST_P(CopyPaths, TargetClosesFirst) {
  TcpServer target([](int fd) {
    test::sendAll(fd, "hello from target");
    ::shutdown(fd, SHUT_WR);
    test::recvAll(fd);  // wait for the client's end
    ::close(fd);
  });
  Rule rule(target.addr());
  const LogMark mark;
  const int fd = test::connectTo(rule.port);
  test::setRecvTimeout(fd, std::chrono::seconds(30));
  EXPECT_EQ(test::recvAll(fd), "hello from target");
  // The relay is still up: the client's direction has not ended.
  EXPECT_EQ(mark.matching(",数据交换完毕,时间").size(), 0U);
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(mark.waitCount(rule.remarks() + ",数据交换完毕,时间", 1));
  ::close(fd);
  waitIdleTally();
}

// The client closes first; the target still answers after seeing the end of the request.
TEST_P(CopyPaths, ClientClosesFirst) {
  TcpServer target([](int fd) {
    std::string req = test::recvAll(fd);
    test::sendAll(fd, req + " answered");
    ::close(fd);
  });
  Rule rule(target.addr());
  const LogMark mark;
  const int fd = test::connectTo(rule.port);
  test::setRecvTimeout(fd, std::chrono::seconds(30));
  test::sendAll(fd, "question");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(test::recvAll(fd), "question answered");
  ::close(fd);
  ASSERT_TRUE(mark.waitCount(",数据交换完毕,时间", 1));
  const auto lines = mark.lines();
  ASSERT_GE(lines.size(), 2U);
  EXPECT_NE(lines[0].find("level=debug msg=\"新连接: " + rule.remarks() + "\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=debug msg=\"" + rule.remarks() + ",数据交换完毕,时间"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find(" 秒\""), std::string::npos) << lines[1];
  waitIdleTally();
}

// A target that resets after sending part of its answer: one copy-failed line whose count is
// what reached the client, and the relay still ends normally.
TEST_P(CopyPaths, TargetResetMidTransfer) {
  TcpServer target([](int fd) {
    test::sendAll(fd, std::string(5000, 'r'));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    test::closeWithReset(fd);
  });
  Rule rule(target.addr());
  const LogMark mark;
  const int fd = test::connectTo(rule.port);
  test::setRecvTimeout(fd, std::chrono::seconds(30));
  EXPECT_EQ(test::recvAll(fd).size(), 5000U);
  ::close(fd);
  ASSERT_TRUE(mark.waitCount(",数据交换完毕,时间", 1));
  const auto failed = mark.matching("拷贝字节数:");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_NE(failed[0].find("level=error msg=\"" + rule.remarks() +
                           "拷贝字节数:5000,数据拷贝错误:错误:read tcp "),
            std::string::npos)
      << failed[0];
  EXPECT_NE(failed[0].find(": connection reset by peer\""), std::string::npos) << failed[0];
  waitIdleTally();
}

// A target that sends a large reply and closes with the request unread while the client is
// still sending and reads slowly: the client still receives every byte of the reply.
TEST_P(CopyPaths, ReplyIsNotLostWhenTheTargetClosesWithUnreadInput) {
  const std::string reply = test::randomBytes(16U << 20U, 99);
  TcpServer target([&](int fd) {
    if (!test::sendAll(fd, reply)) {  // the probe connection leaves early
      ::close(fd);
      return;
    }
    ::shutdown(fd, SHUT_WR);
    // Wait until the reply is acknowledged, then close with the client's bytes unread.
    test::waitFor([&] {
      int unsent = 0;
      return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0;
    });
    ::close(fd);
  });
  Rule rule(target.addr());
  const LogMark mark;
  const int fd = test::connectTo(rule.port);
  test::setRecvTimeout(fd, std::chrono::seconds(60));
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const std::string chunk(16384, 'c');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      if (!test::sendAll(fd, chunk)) break;
    }
  });
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // a slow reader
  }
  done = true;
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  EXPECT_EQ(got.size(), reply.size());
  EXPECT_TRUE(got == reply);
  EXPECT_TRUE(mark.waitCount(",数据交换完毕,时间", 1));
  waitIdleTally();
}

TEST(Relay, RefusedTargetLogsConnectFailureAndClosesTheClient) {
  const std::string target = "127.0.0.1:" + std::to_string(test::unusedPort());
  Rule rule(target);
  const LogMark mark;
  const int fd = test::connectTo(rule.port);
  test::setRecvTimeout(fd, std::chrono::seconds(30));
  EXPECT_EQ(test::recvAll(fd), "");
  ::close(fd);
  ASSERT_TRUE(mark.waitCount("连接错误:", 1));
  const auto lines = mark.lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[0].find(" level=debug msg=\"新连接: " + rule.remarks() + "\""),
            std::string::npos);
  EXPECT_NE(lines[1].find(" level=error msg=\"连接错误:" + rule.remarks() + "错误:dial tcp " +
                          target + ": connect: connection refused\""),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(readConnCount(), 0);
}

TEST(Relay, TallyCountsOpenRelaysOnly) {
  TcpServer target(echo);
  Rule rule(target.addr());
  const LogMark mark;
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    fds.push_back(test::connectTo(rule.port));
    // A round trip proves the relay is connected and counted.
    test::sendAll(fds.back(), "x");
    EXPECT_EQ(test::recvN(fds.back(), 1), "x");
  }
  EXPECT_EQ(readConnCount(), 5);
  for (const int fd : fds) ::close(fd);
  EXPECT_TRUE(mark.waitCount(",数据交换完毕,时间", 5));
  waitIdleTally();
}

TEST(Relay, TwoRulesOnOneAddressOneListens) {
  TcpServer target(echo);
  Rule rule(target.addr());
  const LogMark mark;
  startForward(rule.listen, target.addr());
  ASSERT_TRUE(mark.waitCount("无法监听:", 1));
  const auto failed = mark.matching("无法监听:");
  EXPECT_NE(failed[0].find("level=error msg=\"无法监听:" + rule.listen + ",错误:listen tcp " +
                           rule.listen + ": bind: address already in use\""),
            std::string::npos)
      << failed[0];
  // The first rule still relays.
  const int fd = test::connectTo(rule.port);
  test::sendAll(fd, "still here");
  EXPECT_EQ(test::recvN(fd, 10), "still here");
  ::close(fd);
  waitIdleTally();
}

// ":port" listens on every local address, IPv4 and IPv6 alike.
TEST(Relay, EmptyHostListensOnEveryAddress) {
  TcpServer target(echo);
  const auto port = test::unusedPort();
  const std::string listen = ":" + std::to_string(port);
  const LogMark mark;
  startForward(listen, target.addr());
  int fd = -1;
  ASSERT_TRUE(test::waitFor([&] { return (fd = test::connectTo(port)) >= 0; }));
  test::sendAll(fd, "v4");
  EXPECT_EQ(test::recvN(fd, 2), "v4");
  ::close(fd);
  const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_loopback;
  if (::connect(v6, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    test::sendAll(v6, "v6");
    EXPECT_EQ(test::recvN(v6, 2), "v6");
  } else {
    std::printf("no IPv6 loopback here; only IPv4 was checked\n");
  }
  ::close(v6);
  EXPECT_TRUE(mark.matching("无法监听:").empty());
  waitIdleTally();
}

TEST(Relay, UnusableListenAddressesFailWithAClearReason) {
  struct Case {
    std::string listen;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    const LogMark mark;
    startForward(c.listen, "127.0.0.1:1");
    ASSERT_TRUE(mark.waitCount("无法监听:", 1));
    EXPECT_NE(mark.matching("无法监听:")[0].find(c.error), std::string::npos)
        << mark.matching("无法监听:")[0];
  }
}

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
  auto f = asio::co_spawn(ctx, dial(ctx.get_executor(), addr, timeout), asio::use_future);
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
  };
  const Case cases[] = {
      {"", "dial tcp: missing address"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {refused, "dial tcp " + refused + ": connect: connection refused"},
      {"localhost:no-such-service-x", "dial tcp: lookup tcp/no-such-service-x: unknown port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto r = dialNow(c.addr, std::chrono::seconds(10));
    EXPECT_FALSE(r.connected);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(Dial, NamesAndLiteralsConnect) {
  TcpServer target(echo);
  const std::string port = std::to_string(target.port());
  for (const std::string& addr : {"localhost:" + port, "127.0.0.1:" + port, ":" + port}) {
    const auto r = dialNow(addr, std::chrono::seconds(10));
    EXPECT_TRUE(r.connected) << addr << ": " << r.error;
  }
}

// A listener whose accept queue is full: it drops new handshakes, so a connect to it stays
// pending.
class Blackhole {
 public:
  Blackhole() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd_, 0) != 0) {
      ADD_FAILURE() << "no listener";
    }
    socklen_t len = sizeof sa;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(fd);
    }
  }
  ~Blackhole() {
    for (const int fd : fillers_) ::close(fd);
    ::close(lfd_);
  }
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;
  const std::string& addr() const { return addr_; }

 private:
  int lfd_ = -1;
  std::string addr_;
  std::vector<int> fillers_;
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
  TcpServer target(echo);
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

TEST(FormatSeconds, TwoDecimalsNearestHundredth) {
  using std::chrono::nanoseconds;
  struct Case {
    long long ns;
    const char* text;
  };
  const Case cases[] = {
      {3456789000, "3.46"},
      {120000000, "0.12"},
      {2000000, "0.00"},
      {4999999, "0.00"},
      {125300000000, "125.30"},
      {125000000, "0.12"},  // exact tie: even
      {375000000, "0.38"},
      {0, "0.00"},
      {86400000000000, "86400.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(formatSeconds(nanoseconds(c.ns)), c.text);
  }
}

}  // namespace
}  // namespace pf

// The event loops never stop, as in the program: end without running static destructors
// under their feet.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(rc);
}
