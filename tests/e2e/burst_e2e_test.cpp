// A burst of connections beyond what the descriptor limit can hold at once: the program takes
// what it can relay, the rest wait in the backlog, and every client is relayed in the end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace pf::test {
namespace {

constexpr rlim_t kLimit = 256;

void lowFdLimit() {
  const rlimit lim{kLimit, kLimit};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(125);
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

void echo(int fd) {
  setRecvTimeout(fd, std::chrono::seconds(60));
  sendAll(fd, recvAll(fd));
  ::close(fd);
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
  EXPECT_TRUE(child.running());
}

}  // namespace
}  // namespace pf::test
