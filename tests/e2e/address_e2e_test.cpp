// Addresses in the rule file that the system's interfaces would read otherwise than they are
// written.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace pf::test {
namespace {

using namespace std::string_literals;

// A host holding a NUL is a name that does not resolve: the rule listening there fails, and a
// relay to it fails to connect, rather than using the address cut short at the NUL.
TEST(Addresses, AHostWithANulDoesNotResolve) {
  TcpServer target([](int fd) { ::close(fd); });
  TempDir dir;
  const std::string listenPort = std::to_string(unusedPort());
  const auto relayPort = unusedPort();
  const std::string relayListen = "127.0.0.1:" + std::to_string(relayPort);
  const std::string nulListen = "127.0.0.1\0junk:"s + listenPort;
  const std::string nulTarget = "127.0.0.1\0junk:"s + std::to_string(target.port());
  writeFile(dir.file("portForward.conf"),
            nulListen + " " + target.addr() + "\n" + relayListen + " " + nulTarget + "\n");
  Child child(PF_BINARY, {}, dir.path());

  const std::string listenFailed = R"(level=error msg="无法监听:127.0.0.1\x00junk:)" + listenPort +
                                   R"(,错误:listen tcp: lookup 127.0.0.1\x00junk: no such host")";
  ASSERT_TRUE(waitFor([&] { return logHas(dir, listenFailed); }))
      << readFile(dir.file("portForward.log"));
  ASSERT_TRUE(waitFor([&] { return logHas(dir, "开启完成!"); }));
  const int probe = connectTo(static_cast<std::uint16_t>(std::stoi(listenPort)));
  EXPECT_LT(probe, 0) << "something listens on the address cut short";
  if (probe >= 0) ::close(probe);

  int fd = -1;
  ASSERT_TRUE(waitFor([&] { return (fd = connectTo(relayPort)) >= 0; }));
  setRecvTimeout(fd, std::chrono::seconds(30));
  EXPECT_EQ(recvAll(fd), "");
  ::close(fd);
  const std::string remarks =
      relayListen + R"( ----> 127.0.0.1\x00junk:)" + std::to_string(target.port());
  const std::string connectFailed = R"(level=error msg="连接错误:)" + remarks +
                                    R"(错误:dial tcp: lookup 127.0.0.1\x00junk: no such host")";
  EXPECT_TRUE(waitFor([&] { return logHas(dir, connectFailed); }))
      << readFile(dir.file("portForward.log"));
  EXPECT_EQ(target.accepted(), 0);
  EXPECT_TRUE(child.running());
}

}  // namespace
}  // namespace pf::test
