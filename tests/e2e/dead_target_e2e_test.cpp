// The program under a small descriptor limit. A rule whose target never answers (a full accept
// queue drops every handshake): its clients hold only the rule's share of the descriptors, other
// rules keep relaying, and clients that give up by resetting take their connects with them. A
// burst of connections beyond what the limit can hold at once: the program takes what it can
// relay, the rest wait in the backlog, and every client is relayed in the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace pf::test {
namespace {

constexpr rlim_t kLimit = 256;

void lowFdLimit() {
  const rlimit lim{kLimit, kLimit};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(125);
}

// A listener whose accept queue is full: handshakes to it never complete.
struct DeadTarget {
  DeadTarget() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    filler = connectTo(port);  // takes the only place in the queue
  }
  ~DeadTarget() {
    ::close(filler);
    ::close(fd);
  }
  DeadTarget(const DeadTarget&) = delete;
  DeadTarget& operator=(const DeadTarget&) = delete;
  int fd = -1;
  int filler = -1;
  std::uint16_t port = 0;
};

TEST(DeadTarget, HoldsOnlyItsShareAndResetClientsTakeTheirConnects) {
  DeadTarget dead;
  ASSERT_GE(dead.filler, 0);
  TcpServer healthy(echo);
  const auto deadPort = unusedPort();
  const auto goodPort = unusedPort();
  const std::string dead_ = "127.0.0.1:" + std::to_string(dead.port);
  const std::string deadRemarks = "127.0.0.1:" + std::to_string(deadPort) + " ----> " + dead_;
  TempDir dir;
  writeFile(dir.file("portForward.conf"), "127.0.0.1:" + std::to_string(deadPort) + " " + dead_ +
                                              "\n127.0.0.1:" + std::to_string(goodPort) + " " +
                                              healthy.addr() + "\n");
  Child child(PF_BINARY, {}, dir.path(), lowFdLimit);
  const auto log = [&] { return readFile(dir.file("portForward.log")); };
  ASSERT_TRUE(waitFor([&] { return log().find("开启完成!") != std::string::npos; }));
  const std::string abandoned = "level=error msg=\"连接错误:" + deadRemarks + "错误:dial tcp " +
                                dead_ +
                                ": abandoned, the client is gone: connection reset by peer\"";
  // The rules set up their accepting descriptors after start-up is logged. Once each has taken
  // a connection, all are in place: one relay through the healthy rule, and one client of the
  // dead rule that gives up. What is held then, once it stays put, is the idle count.
  {
    int fd = -1;
    ASSERT_TRUE(waitFor([&] { return (fd = connectTo(goodPort)) >= 0; }));
    setRecvTimeout(fd, std::chrono::seconds(30));
    sendAll(fd, "probe");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(recvAll(fd), "probe");
    ::close(fd);
    int probe = -1;
    ASSERT_TRUE(waitFor([&] { return (probe = connectTo(deadPort)) >= 0; }));
    ASSERT_TRUE(waitFor([&] { return count(log(), "新连接: " + deadRemarks) == 1; })) << log();
    closeWithReset(probe);
    ASSERT_TRUE(waitFor([&] { return count(log(), abandoned) == 1; })) << log();
  }
  int idle = child.openFds();
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] {
    const int now = child.openFds();
    if (now != idle) {
      idle = now;
      since = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(200);
  }));

  // More clients of the dead rule than the whole descriptor limit could hold as relays.
  std::vector<int> waiting;
  for (rlim_t i = 0; i < kLimit + 44; ++i) {
    // Listening comes just after start-up is logged.
    int fd = -1;
    ASSERT_TRUE(waitFor([&] { return (fd = connectTo(deadPort)) >= 0; }));
    sendAll(fd, "x");
    waiting.push_back(fd);
  }
  // The rule takes its share, then stops accepting; the rest wait in its backlog.
  std::size_t accepted = 0;
  EXPECT_TRUE(waitFor([&] {
    const std::size_t now = count(log(), "新连接: " + deadRemarks) - 1;
    const bool settled = now > 0 && now == accepted;
    accepted = now;
    return settled && child.openFds() < static_cast<int>(kLimit) - 16;
  }));
  EXPECT_LT(accepted, waiting.size());

  // The other rule relays meanwhile.
  for (int i = 0; i < 20; ++i) {
    const int fd = connectTo(goodPort);
    ASSERT_GE(fd, 0);
    setRecvTimeout(fd, std::chrono::seconds(30));
    sendAll(fd, "hello " + std::to_string(i));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(recvAll(fd), "hello " + std::to_string(i));
    ::close(fd);
  }
  EXPECT_EQ(count(log(), "无法接受请求"), 0U) << log();

  // The waiting clients give up with a reset: every connect of theirs is abandoned, also those
  // of clients still queued, and the descriptors come back long before the kernel would give
  // up on the handshakes.
  for (const int fd : waiting) closeWithReset(fd);
  EXPECT_TRUE(waitFor([&] { return count(log(), abandoned) == waiting.size() + 1; }))
      << count(log(), abandoned) - 1 << " of " << waiting.size() << " abandoned";
  EXPECT_TRUE(waitFor([&] { return child.openFds() <= idle; })) << child.openFds() << " > " << idle;
  EXPECT_EQ(count(log(), "新连接: " + deadRemarks), waiting.size() + 1);
  EXPECT_TRUE(child.running());
}

// One client of the burst: connects, sends its text and its end, reads the answer to its end.
struct Client {
  int fd = -1;
  std::string text;
  std::string got;
  bool sent = false;
  bool done = false;
};

TEST(Burst, TwiceTheDescriptorLimitIsRelayedWhole) {
#if defined(__SANITIZE_ADDRESS__)
  // This build's UndefinedBehaviorSanitizer checks an object's dynamic type with the help of a
  // pipe, which a program at its descriptor limit cannot make: it then reports a type error
  // that is none and ends the program.
  GTEST_SKIP() << "the type checks of UndefinedBehaviorSanitizer need descriptors of their own";
#endif
  TcpServer target(echo);
  const auto port = unusedPort();
  const std::string remarks = "127.0.0.1:" + std::to_string(port) + " ----> " + target.addr();
  TempDir dir;
  writeFile(dir.file("portForward.conf"),
            "127.0.0.1:" + std::to_string(port) + " " + target.addr() + "\n");
  Child child(PF_BINARY, {}, dir.path(), lowFdLimit);
  const auto log = [&] { return readFile(dir.file("portForward.log")); };
  ASSERT_TRUE(waitFor([&] { return log().find("开启完成!") != std::string::npos; }));
  int probe = -1;
  ASSERT_TRUE(waitFor([&] { return (probe = connectTo(port)) >= 0; }));
  ::close(probe);

  // Every client connects at once; the handshakes complete in the program's backlog.
  std::vector<Client> clients(2 * kLimit);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i].text = "client " + std::to_string(i);
    clients[i].fd = startConnect(port);
    ASSERT_GE(clients[i].fd, 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::size_t finished = 0;
  while (finished < clients.size() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> waits;
    std::vector<Client*> of;
    for (auto& c : clients) {
      if (c.done) continue;
      waits.push_back({c.fd, static_cast<short>(c.sent ? POLLIN : POLLOUT), 0});
      of.push_back(&c);
    }
    if (::poll(waits.data(), waits.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < waits.size(); ++k) {
      Client& c = *of[k];
      if (waits[k].revents == 0) continue;
      if (!c.sent) {
        ::send(c.fd, c.text.data(), c.text.size(), MSG_NOSIGNAL);
        ::shutdown(c.fd, SHUT_WR);
        c.sent = true;
        continue;
      }
      char buf[256];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c.got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) continue;
      c.done = true;
      ::close(c.fd);
      ++finished;
    }
  }
  std::size_t relayed = 0;
  for (auto& c : clients) {
    if (!c.done) ::close(c.fd);
    relayed += c.done && c.got == c.text ? 1 : 0;
  }
  EXPECT_EQ(relayed, clients.size());
  // Descriptors ran out only where accepting paused for them, never for a client's connect.
  const std::string text = log();
  EXPECT_EQ(count(text, "连接错误:"), 0U) << text;
  for (const auto& line : lines(text)) {
    if (line.find("too many open files") == std::string::npos) continue;
    EXPECT_NE(line.find("无法接受请求,错误:"), std::string::npos) << line;
  }
  EXPECT_TRUE(waitFor([&] {
    return count(log(), remarks + ",数据交换完毕,时间") == clients.size() + 1;
  })) << count(log(), remarks + ",数据交换完毕,时间");
  EXPECT_TRUE(child.running()) << child.err();
}

}  // namespace
}  // namespace pf::test
