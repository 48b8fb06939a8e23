// The built program with a target name that does not resolve: its resolver configuration names
// only a DNS responder of the test's own, which answers NXDOMAIN, so no lookup leaves the
// machine. Every connection gets its connect-failed line and the program goes on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/dns.h"
#include "tests/support/loopback.h"
#include "tests/support/mounts.h"
#include "tests/support/process.h"

namespace pf::test {
namespace {

// Read by the child before exec; set before the child is started.
char gResolvConf[256];
char gNsswitch[256];
char gHosts[256];
char gServices[256];

void withTestResolver() {
  if (!enterPrivateMounts() || !bindFile(gResolvConf, "/etc/resolv.conf") ||
      !bindFile(gNsswitch, "/etc/nsswitch.conf") || !bindFile(gHosts, "/etc/hosts")) {
    ::_exit(125);
  }
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Lookup, NameThatDoesNotResolveFailsEachConnectAndNothingElse) {
  std::string why;
  if (!privateMountsAllowed(why)) {
    GTEST_SKIP() << "cannot give the program a resolver of the test's own (" << why << ")";
  }
  DnsResponder dns;  // knows no name: NXDOMAIN for all
  TempDir etc;
  writeFile(etc.file("resolv.conf"), "nameserver " + dns.address() + "\n");
  writeFile(etc.file("nsswitch.conf"), "hosts: files dns\n");
  writeFile(etc.file("hosts"), "127.0.0.1 localhost\n");
  std::strcpy(gResolvConf, etc.file("resolv.conf").c_str());
  std::strcpy(gNsswitch, etc.file("nsswitch.conf").c_str());
  std::strcpy(gHosts, etc.file("hosts").c_str());

  TempDir dir;
  const auto port = unusedPort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const std::string target = "no-such-host.invalid:80";
  writeFile(dir.file("portForward.conf"), listen + " " + target + "\n");
  Child child(PF_BINARY, {}, dir.path(), withTestResolver);
  const auto log = [&] { return readFile(dir.file("portForward.log")); };
  ASSERT_TRUE(waitFor([&] { return log().find("开启完成!") != std::string::npos; })) << log();

  const std::string failed = "level=error msg=\"连接错误:" + listen + " ----> " + target +
                             "错误:dial tcp: lookup no-such-host.invalid: no such host\"";
  constexpr std::size_t connections = 3;
  for (std::size_t i = 1; i <= connections; ++i) {
    int fd = -1;
    ASSERT_TRUE(waitFor([&] { return (fd = connectTo(port)) >= 0; }));
    setRecvTimeout(fd, std::chrono::seconds(30));
    EXPECT_EQ(recvAll(fd), "");  // closed once the lookup has failed
    ::close(fd);
    EXPECT_TRUE(waitFor([&] { return count(log(), failed) == i; })) << log();
    ASSERT_TRUE(child.running()) << "ended with "
                                 << child.wait(std::chrono::seconds(1)).value_or(-1) << "\n"
                                 << log() << child.err();
  }
  EXPECT_EQ(count(log(), "新连接: " + listen + " ----> " + target), connections);
  EXPECT_EQ(count(log(), ",数据交换完毕"), 0U);
  EXPECT_GE(dns.unknown(), 1);
  EXPECT_EQ(child.err(), "");
}

void withTestServices() {
  if (!enterPrivateMounts() || !bindFile(gServices, "/etc/services")) ::_exit(125);
}

void echo(int fd) {
  setRecvTimeout(fd, std::chrono::seconds(30));
  sendAll(fd, recvAll(fd));
  ::close(fd);
}

// A target's port given by a service name is looked up once for the rule, not for every
// connection: once the name has gone from the system's service list, connections still go to
// the port it named at start.
TEST(Lookup, TargetServiceNameIsLookedUpOnce) {
  std::string why;
  if (!privateMountsAllowed(why)) {
    GTEST_SKIP() << "cannot give the program a service list of the test's own (" << why << ")";
  }
  TcpServer target(echo);
  TempDir etc;
  writeFile(etc.file("services"), "pf-test-target " + std::to_string(target.port()) + "/tcp\n");
  std::strcpy(gServices, etc.file("services").c_str());
  TempDir dir;
  const auto port = unusedPort();
  writeFile(dir.file("portForward.conf"),
            "127.0.0.1:" + std::to_string(port) + " 127.0.0.1:pf-test-target\n");
  Child child(PF_BINARY, {}, dir.path(), withTestServices);
  const auto log = [&] { return readFile(dir.file("portForward.log")); };
  ASSERT_TRUE(waitFor([&] { return log().find("开启完成!") != std::string::npos; })) << log();
  const auto roundTrip = [&](const std::string& text) {
    int fd = -1;
    EXPECT_TRUE(waitFor([&] { return (fd = connectTo(port)) >= 0; }));
    if (fd < 0) return std::string();
    setRecvTimeout(fd, std::chrono::seconds(30));
    sendAll(fd, text);
    ::shutdown(fd, SHUT_WR);
    std::string got = recvAll(fd);
    ::close(fd);
    return got;
  };
  EXPECT_EQ(roundTrip("first"), "first");
  // The same file, seen through the program's bind mount, now lists nothing.
  writeFile(etc.file("services"), "# emptied\n");
  EXPECT_EQ(roundTrip("second"), "second");
  EXPECT_EQ(count(log(), "连接错误:"), 0U) << log();
  EXPECT_EQ(count(log(), ",数据交换完毕,时间"), 2U) << log();
}

}  // namespace
}  // namespace pf::test
