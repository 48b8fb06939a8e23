// Closing a relay whose target has not yet taken what was sent to it: the program keeps the
// connection, shut down for sending, until the target has acknowledged every byte, instead of
// leaving the bytes to the kernel with an orphaned socket; bytes that are never acknowledged
// are reported.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace pf::test {
namespace {

// A listening socket on 127.0.0.1 whose connections have a small receive window.
struct NarrowTarget {
  NarrowTarget() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~NarrowTarget() { ::close(fd); }
  NarrowTarget(const NarrowTarget&) = delete;
  NarrowTarget& operator=(const NarrowTarget&) = delete;
  int fd = -1;
  std::uint16_t port = 0;
};

// The target ends its side at once and reads nothing yet; the client sends more than the
// target's window and ends. Both directions have ended cleanly while the bytes still wait in
// the program's connection to the target.
TEST(Close, BytesTheTargetHasNotTakenAreKeptUntilAcknowledged) {
  NarrowTarget target;
  TempDir dir;
  const auto port = unusedPort();
  const std::string remarks =
      "127.0.0.1:" + std::to_string(port) + " ----> 127.0.0.1:" + std::to_string(target.port);
  writeFile(dir.file("portForward.conf"), "127.0.0.1:" + std::to_string(port) +
                                              " 127.0.0.1:" + std::to_string(target.port) + "\n");
  Child child(PF_BINARY, {}, dir.path());
  const auto log = [&] { return readFile(dir.file("portForward.log")); };
  ASSERT_TRUE(waitFor([&] { return log().find("开启完成!") != std::string::npos; }));
  // More than the target's window, less than what the program's socket may queue.
  const std::string upload = randomBytes(64 * 1024, 3);

  // A target that takes its bytes after the relay has ended receives all of them, and the
  // program says nothing more; one that never takes them is reported.
  for (const bool takes : {true, false}) {
    SCOPED_TRACE(takes ? "the target reads late" : "the target never reads");
    const std::size_t before = count(log(), ",数据交换完毕,时间");
    int fd = -1;
    ASSERT_TRUE(waitFor([&] { return (fd = connectTo(port)) >= 0; }));
    const int tfd = ::accept(target.fd, nullptr, nullptr);
    ASSERT_GE(tfd, 0);
    ::shutdown(tfd, SHUT_WR);
    setRecvTimeout(fd, std::chrono::seconds(30));
    setRecvTimeout(tfd, std::chrono::seconds(30));
    ASSERT_TRUE(sendAll(fd, upload));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(recvAll(fd), "");
    ::close(fd);
    ASSERT_TRUE(waitFor([&] { return count(log(), ",数据交换完毕,时间") == before + 1; })) << log();
    if (takes) {
      const std::string got = recvAll(tfd);
      EXPECT_EQ(got.size(), upload.size());
      EXPECT_EQ(hashBytes(got), hashBytes(upload));
      EXPECT_EQ(count(log(), "dconn连接关闭错误!,"), 0U) << log();
    } else {
      // Kept for the quiet time without progress, then closed and reported.
      EXPECT_TRUE(waitFor([&] { return count(log(), "dconn连接关闭错误!,") == 1; },
                          std::chrono::seconds(30)))
          << log();
      EXPECT_NE(log().find("level=error msg=\"dconn连接关闭错误!,close: "), std::string::npos);
      EXPECT_NE(log().find(" bytes sent were not acknowledged by the peer\""), std::string::npos);
    }
    ::close(tfd);
  }
  EXPECT_TRUE(child.running());
}

}  // namespace
}  // namespace pf::test
