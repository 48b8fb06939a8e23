// The forwarder and its relays, run in-process on the real event loops against loopback
// targets; the log lines are the observable behaviour. Built for Linux and for Windows, where
// the relays take the completion-based path (AcceptEx, overlapped reads and writes).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include "forward/copy.h"
#include "forward/listen.h"
#include "forward/sockopt.h"
#include "forward/system.h"
#include "forward/tally.h"
#include "log/log.h"
#include "tests/forward/dial_support.h"
#include "tests/support/copy_modes.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/urgent.h"

namespace pf {
using namespace pf::logging;
using namespace pf::forward;
namespace {

using test::expectFailure;
using test::kNoSocket;
using test::SocketHandle;
using test::TcpServer;

// The log's output as a C runtime descriptor, which is what the log takes on either platform.
#ifdef _WIN32
int openLogFile(const std::string& path) {
  return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}
void closeLogFile(int fd) { ::_close(fd); }
#else
int openLogFile(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}
void closeLogFile(int fd) { ::close(fd); }
#endif

// Points the log at a file of the test's own for the whole test program.
class LogFile : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>();
    path_ = dir_->file("relay.log");
    fd_ = openLogFile(path_);
    ASSERT_GE(fd_, 0);
    setLogOutputForTesting(fd_);
    prepareProcess();  // as the program does: a write to a departed peer must not kill us
  }
  static const std::string& path() { return path_; }
  void TearDown() override {
    // Standard error from now on: Windows removes no file that is still open.
    setLogOutputForTesting(2);
    closeLogFile(fd_);
    dir_.reset();
  }

 private:
  static inline std::string path_;
  std::unique_ptr<test::TempDir> dir_;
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
  explicit Rule(const std::string& targetAddr) : target(targetAddr) {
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
    const SocketHandle fd = test::connectTo(port);
    if (fd == kNoSocket) return false;
    test::closeSocket(fd);
    return true;
  }
  std::string remarks() const { return listen + " ----> " + target; }

  std::uint16_t port = 0;
  std::string listen;
  std::string target;
};

// Sends each piece back as it arrives (unlike test::echo, which waits for the end), then ends its
// stream once the peer has ended its own.
void echoAsItComes(SocketHandle fd) {
  char buf[65536];
  for (;;) {
    const long long n = test::recvSome(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (!test::sendAll(fd, buf, static_cast<std::size_t>(n))) break;
  }
  test::shutdownSend(fd);
  test::closeSocket(fd);
}

// A copy-failure line for a read that a reset ended: `what` (remarks and count), then the
// connection's endpoints as far as the reset socket still knows them, then the reason.
void expectReadFailure(const std::string& line, const std::string& what) {
  const std::string prefix = "level=error msg=\"" + what + ",数据拷贝错误:错误:read tcp ";
  const auto at = line.find(prefix);
  ASSERT_NE(at, std::string::npos) << line;
  const std::string rest = line.substr(at + prefix.size());
  const auto colon = rest.find(": ");
  ASSERT_NE(colon, std::string::npos) << line;
  expectFailure(rest, rest.substr(0, colon + 2), "connection reset by peer", "\"");
}

void waitIdleTally() {
  EXPECT_TRUE(test::waitFor([] { return readConnCount() == 0; })) << readConnCount();
}

class CopyPaths : public test::CopyModeTest {};

INSTANTIATE_TEST_SUITE_P(Relay, CopyPaths, ::testing::ValuesIn(test::copyModes()),
                         test::copyModeName);

// Megabytes each way through several relays at once, each half-closed right after its last
// burst: every byte arrives, in order, and every relay ends with its duration line.
TEST_P(CopyPaths, LargeStreamsArriveWholeAndInOrder) {
  TcpServer target(echoAsItComes);
  Rule rule(target.addr());
  const LogMark mark;
  constexpr int relays = 4;
  std::vector<std::thread> clients;
  std::atomic<int> intact{0};
  for (int i = 0; i < relays; ++i) {
    clients.emplace_back([&, i] {
      const std::string data = test::randomBytes((3U << 20U) + static_cast<unsigned>(i) * 7919U,
                                                 static_cast<std::uint32_t>(i + 1));
      const SocketHandle fd = test::connectTo(rule.port);
      test::setRecvTimeout(fd, std::chrono::seconds(60));
      std::string got;
      std::thread reader([&] { got = test::recvAll(fd); });
      // Bursts of odd sizes, then the half-close at once.
      for (std::size_t off = 0; off < data.size();) {
        const std::size_t n = std::min<std::size_t>(data.size() - off, 1 + (off * 31) % 100000);
        test::sendAll(fd, data.data() + off, n);
        off += n;
      }
      test::shutdownSend(fd);
      reader.join();
      test::closeSocket(fd);
      if (got.size() == data.size() && test::hashBytes(got) == test::hashBytes(data)) ++intact;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(intact.load(), relays);
  EXPECT_TRUE(mark.waitCount(",数据交换完毕,时间", relays));
  EXPECT_TRUE(mark.matching("拷贝字节数").empty());
  waitIdleTally();
}

// One kept connection, one message at a time, each answered before the next: sizes around
// what a waiting direction reads into (a few bytes, then 1 KiB once messages outgrow them),
// growing and shrinking, each echoed whole and in order.
TEST_P(CopyPaths, MessagesOfEverySizeAreEchoedOneAtATime) {
  TcpServer target(echoAsItComes);
  Rule rule(target.addr());
  const LogMark mark;
  const SocketHandle fd = test::connectTo(rule.port);
  test::setRecvTimeout(fd, std::chrono::seconds(30));
  const std::size_t sizes[] = {1,    47,   48,   49, 48, 200, 1023,  1024,  1025, 47,
                               2048, 1024, 5000, 1,  49, 1,   32768, 40000, 1024, 3};
  std::uint32_t seed = 1;
  for (const std::size_t n : sizes) {
    const std::string msg = test::randomBytes(n, seed++);
    ASSERT_TRUE(test::sendAll(fd, msg));
    const std::string got = test::recvN(fd, n);
    ASSERT_EQ(got.size(), n) << "message of " << n << " bytes";
    EXPECT_EQ(test::hashBytes(got), test::hashBytes(msg)) << "message of " << n << " bytes";
  }
  test::shutdownSend(fd);
  EXPECT_EQ(test::recvAll(fd), "");
  test::closeSocket(fd);
  EXPECT_TRUE(mark.waitCount(rule.remarks() + ",数据交换完毕,时间", 1));
  EXPECT_TRUE(mark.matching("拷贝字节数").empty());
  waitIdleTally();
}

// The target speaks first and closes first; the client's own direction ends after.
TEST_P(CopyPaths, TargetClosesFirst) {
  TcpServer target([](SocketHandle fd) {
    test::sendAll(fd, "hello from target");
    test::shutdownSend(fd);
    test::recvAll(fd);  // wait for the client's end
    test::closeSocket(fd);
  });
  Rule rule(target.addr());
  const LogMark mark;
  const SocketHandle fd = test::connectTo(rule.port);
  test::setRecvTimeout(fd, std::chrono::seconds(30));
  EXPECT_EQ(test::recvAll(fd), "hello from target");
  // The relay is still up: the client's direction has not ended.
  EXPECT_EQ(mark.matching(",数据交换完毕,时间").size(), 0U);
  test::shutdownSend(fd);
  EXPECT_TRUE(mark.waitCount(rule.remarks() + ",数据交换完毕,时间", 1));
  test::closeSocket(fd);
  waitIdleTally();
}

// The client closes first; the target still answers after seeing the end of the request.
TEST_P(CopyPaths, ClientClosesFirst) {
  TcpServer target([](SocketHandle fd) {
    std::string req = test::recvAll(fd);
    test::sendAll(fd, req + " answered");
    test::closeSocket(fd);
  });
  Rule rule(target.addr());
  const LogMark mark;
  const SocketHandle fd = test::connectTo(rule.port);
  test::setRecvTimeout(fd, std::chrono::seconds(30));
  test::sendAll(fd, "question");
  test::shutdownSend(fd);
  EXPECT_EQ(test::recvAll(fd), "question answered");
  test::closeSocket(fd);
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
  TcpServer target([](SocketHandle fd) {
    test::sendAll(fd, std::string(5000, 'r'));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    test::closeWithReset(fd);
  });
  Rule rule(target.addr());
  const LogMark mark;
  const SocketHandle fd = test::connectTo(rule.port);
  test::setRecvTimeout(fd, std::chrono::seconds(30));
  EXPECT_EQ(test::recvAll(fd).size(), 5000U);
  // The relay ends on its own, the client still connected: nothing the client might send could
  // reach the target any more.
  ASSERT_TRUE(mark.waitCount(",数据交换完毕,时间", 1));
  test::closeSocket(fd);
  const auto failed = mark.matching("拷贝字节数:");
  ASSERT_EQ(failed.size(), 1U);
  expectReadFailure(failed[0], rule.remarks() + "拷贝字节数:5000");
  waitIdleTally();
}

// A client that resets while the target has nothing to say: the relay ends at once, the target
// sees the end of the request, and one copy-failure line counts what reached the target.
TEST_P(CopyPaths, ClientResetEndsTheRelay) {
  const std::string request = "part of a request";
  std::atomic<bool> arrived{false};
  std::atomic<bool> endSeen{false};
  TcpServer target([&](SocketHandle fd) {
    test::setRecvTimeout(fd, std::chrono::seconds(30));
    std::string got;
    char buf[4096];
    long long n = 0;
    while ((n = test::recvSome(fd, buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      if (got == request) arrived = true;
    }
    if (got == request && n == 0) endSeen = true;  // an orderly end, not a reset or time-out
    test::closeSocket(fd);
  });
  Rule rule(target.addr());
  const LogMark mark;
  const SocketHandle fd = test::connectTo(rule.port);
  test::sendAll(fd, request);
  ASSERT_TRUE(test::waitFor([&] { return arrived.load(); }));
  test::closeWithReset(fd);
  ASSERT_TRUE(mark.waitCount(",数据交换完毕,时间", 1));
  EXPECT_TRUE(test::waitFor([&] { return endSeen.load(); }));
  const auto failed = mark.matching("拷贝字节数:");
  ASSERT_EQ(failed.size(), 1U);
  expectReadFailure(failed[0], rule.remarks() + "拷贝字节数:" + std::to_string(request.size()));
  waitIdleTally();
}

// Urgent bytes either way, around the point where a bulky stream turns to the kernel pipe, and
// while the connect is under way: the normal bytes arrive whole, the urgent one is dropped, and
// the relay neither ends early nor spins. Windows tells of no reset while connecting.
TEST_P(CopyPaths, UrgentBytesAreDroppedAndTheRestArrives) {
  test::HeldListener target;
  std::thread probed([&] { test::closeSocket(target.take()); });  // ends the rule's probe
  Rule rule(target.addr());
  probed.join();
  const test::UrgentForwarder fw{
      rule.port, rule.remarks(),
      [](const std::string& needle) {
        std::size_t n = 0;
        for (const auto& l : test::lines(test::readFile(LogFile::path()))) {
          n += l.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
      },
      test::processCpuSeconds};
#ifdef _WIN32
  constexpr bool resetWatch = false;
#else
  constexpr bool resetWatch = true;
#endif
  for (const auto& c : test::urgentCases(resetWatch)) {
    SCOPED_TRACE(c.name);
    test::runUrgentCase(c, fw, target);
  }
  waitIdleTally();
}

#ifdef __linux__
// A target that sends a large reply and closes with the request unread while the client is
// still sending and reads slowly: the client still receives every byte of the reply.
// Linux only: the target's close resets the connection and throws away what it has not sent
// yet, so it must first know its whole reply acknowledged, and only Linux counts that
// (SIOCOUTQ); Wine's Winsock has no such count (no SIO_TCP_INFO).
TEST_P(CopyPaths, ReplyIsNotLostWhenTheTargetClosesWithUnreadInput) {
  const std::string reply = test::randomBytes(16U << 20U, 99);
  TcpServer target([&](SocketHandle fd) {
    if (!test::sendAll(fd, reply)) {  // the probe connection leaves early
      test::closeSocket(fd);
      return;
    }
    test::shutdownSend(fd);
    // Wait until the reply is acknowledged, then close with the client's bytes unread.
    test::waitFor([&] {
      int unsent = 0;
      return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0;
    });
    test::closeSocket(fd);
  });
  Rule rule(target.addr());
  const LogMark mark;
  const SocketHandle fd = test::connectTo(rule.port);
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
    const long long n = test::recvSome(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // a slow reader
  }
  done = true;
  test::shutdownBoth(fd);
  sender.join();
  test::closeSocket(fd);
  EXPECT_EQ(got.size(), reply.size());
  EXPECT_TRUE(got == reply);
  EXPECT_TRUE(mark.waitCount(",数据交换完毕,时间", 1));
  waitIdleTally();
}
#endif

TEST(Relay, RefusedTargetLogsConnectFailureAndClosesTheClient) {
  const std::string target = "127.0.0.1:" + std::to_string(test::unusedPort());
  Rule rule(target);
  const LogMark mark;
  const SocketHandle fd = test::connectTo(rule.port);
  test::setRecvTimeout(fd, std::chrono::seconds(30));
  EXPECT_EQ(test::recvAll(fd), "");
  test::closeSocket(fd);
  ASSERT_TRUE(mark.waitCount("连接错误:", 1));
  const auto lines = mark.lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[0].find(" level=debug msg=\"新连接: " + rule.remarks() + "\""),
            std::string::npos);
  expectFailure(
      lines[1],
      " level=error msg=\"连接错误:" + rule.remarks() + "错误:dial tcp " + target + ": connect: ",
      "connection refused", "\"");
  EXPECT_EQ(readConnCount(), 0);
}

TEST(Relay, TallyCountsOpenRelaysOnly) {
  TcpServer target(echoAsItComes);
  Rule rule(target.addr());
  const LogMark mark;
  std::vector<SocketHandle> fds;
  for (int i = 0; i < 5; ++i) {
    fds.push_back(test::connectTo(rule.port));
    // A round trip proves the relay is connected and counted.
    test::sendAll(fds.back(), "x");
    EXPECT_EQ(test::recvN(fds.back(), 1), "x");
  }
  EXPECT_EQ(readConnCount(), 5);
  for (const SocketHandle fd : fds) test::closeSocket(fd);
  EXPECT_TRUE(mark.waitCount(",数据交换完毕,时间", 5));
  waitIdleTally();
}

TEST(Relay, TwoRulesOnOneAddressOneListens) {
  TcpServer target(echoAsItComes);
  Rule rule(target.addr());
  const LogMark mark;
  startForward(rule.listen, target.addr());
  ASSERT_TRUE(mark.waitCount("无法监听:", 1));
  const auto failed = mark.matching("无法监听:");
  expectFailure(
      failed[0],
      "level=error msg=\"无法监听:" + rule.listen + ",错误:listen tcp " + rule.listen + ": bind: ",
      "address already in use", "\"");
  // The first rule still relays.
  const SocketHandle fd = test::connectTo(rule.port);
  test::sendAll(fd, "still here");
  EXPECT_EQ(test::recvN(fd, 10), "still here");
  test::closeSocket(fd);
  waitIdleTally();
}

// ":port" listens on every local address, IPv4 and IPv6 alike.
TEST(Relay, EmptyHostListensOnEveryAddress) {
  TcpServer target(echoAsItComes);
  const auto port = test::unusedPort();
  const std::string listen = ":" + std::to_string(port);
  const LogMark mark;
  startForward(listen, target.addr());
  SocketHandle fd = kNoSocket;
  ASSERT_TRUE(test::waitFor([&] { return (fd = test::connectTo(port)) != kNoSocket; }));
  test::sendAll(fd, "v4");
  EXPECT_EQ(test::recvN(fd, 2), "v4");
  test::closeSocket(fd);
  const SocketHandle v6 = test::connectToV6(port);
  if (v6 != kNoSocket) {
    test::sendAll(v6, "v6");
    EXPECT_EQ(test::recvN(v6, 2), "v6");
    test::closeSocket(v6);
  } else {
    std::printf("no IPv6 loopback here; only IPv4 was checked\n");
  }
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

}  // namespace
}  // namespace pf
