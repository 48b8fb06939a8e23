// The built program with target names served by a DNS responder of the test's own, the only one
// its resolver configuration names, so no lookup leaves the machine: a name that does not
// resolve fails every connect and nothing else; a name whose first address never answers is
// reached through the next.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/dns.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/mounts.h"
#include "tests/support/process.h"

namespace pf::test {
namespace {

// Read by the child before exec; set before the child is started.
char gServices[256];

TEST(Lookup, NameThatDoesNotResolveFailsEachConnectAndNothingElse) {
  std::string why;
  if (!privateMountsAllowed(why)) {
    GTEST_SKIP() << "cannot give the program a resolver of the test's own (" << why << ")";
  }
  DnsResponder dns;  // knows no name: NXDOMAIN for all
  const ResolverFiles files(dns);

  TempDir dir;
  const auto port = unusedPort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const std::string target = "no-such-host.invalid:80";
  writeFile(dir.file("portForward.conf"), listen + " " + target + "\n");
  Child child(PF_BINARY, {}, dir.path(), ResolverFiles::enter);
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

// How long the system tries a handshake that is never answered before it gives up: its first
// wait of a second, doubled at each retry.
std::chrono::seconds handshakeGiveUp() {
  int retries = 6;
  std::istringstream(readFile("/proc/sys/net/ipv4/tcp_syn_retries")) >> retries;
  return std::chrono::seconds((1LL << (retries + 1)) - 1);
}

// Handshakes under way from this machine to `ip`:`port` (sockets in SYN-SENT).
int handshakesTo(const std::string& ip, std::uint16_t port) {
  in_addr addr{};
  ::inet_pton(AF_INET, ip.c_str(), &addr);
  char remote[32];
  std::snprintf(remote, sizeof remote, "%08X:%04X", addr.s_addr, port);
  int n = 0;
  for (const auto& line : lines(readFile("/proc/net/tcp"))) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (peer == remote && state == "02") ++n;
  }
  return n;
}

// A target name with two addresses, the first of which drops every handshake: the second is
// tried while the first still waits, and the relay goes through it long before the system
// would give up on the first.
TEST(Lookup, NameWhoseFirstAddressDoesNotAnswerConnectsThroughTheNext) {
  std::string why;
  if (!privateMountsAllowed(why)) {
    GTEST_SKIP() << "cannot give the program a resolver of the test's own (" << why << ")";
  }
  constexpr auto kBound = std::chrono::seconds(30);
  if (handshakeGiveUp() <= 2 * kBound) {
    GTEST_SKIP() << "the system gives up a handshake after " << handshakeGiveUp().count()
                 << " s: too soon to tell a second address tried beside the first";
  }
  const std::uint16_t port = unusedPort();
  HeldListener dead("127.0.0.2", port);
  ASSERT_TRUE(dead.hold());
  HeldListener live("127.0.0.3", port);
  DnsResponder dns;
  dns.serve("two.test", std::vector<std::string>{"127.0.0.2", "127.0.0.3"});
  const ResolverFiles files(dns);

  TempDir dir;
  const auto listenPort = unusedPort();
  const std::string remarks =
      "127.0.0.1:" + std::to_string(listenPort) + " ----> two.test:" + std::to_string(port);
  writeFile(dir.file("portForward.conf"),
            "127.0.0.1:" + std::to_string(listenPort) + " two.test:" + std::to_string(port) + "\n");
  Child child(PF_BINARY, {}, dir.path(), ResolverFiles::enter);
  const auto log = [&] { return readFile(dir.file("portForward.log")); };
  ASSERT_TRUE(waitFor([&] { return log().find("开启完成!") != std::string::npos; })) << log();

  int fd = -1;
  ASSERT_TRUE(waitFor([&] { return (fd = connectTo(listenPort)) >= 0; }));
  setRecvTimeout(fd, kBound);
  sendAll(fd, "through the second");
  ::shutdown(fd, SHUT_WR);
  const int t = live.take(kBound);
  ASSERT_GE(t, 0) << "no connect reached the second address within " << kBound.count() << " s";
  setRecvTimeout(t, kBound);
  EXPECT_EQ(recvAll(t), "through the second");
  sendAll(t, "answered");
  ::close(t);
  EXPECT_EQ(recvAll(fd), "answered");
  ::close(fd);
  EXPECT_TRUE(waitFor([&] { return count(log(), remarks + ",数据交换完毕,时间") == 1; })) << log();
  EXPECT_EQ(count(log(), "连接错误:"), 0U) << log();
  EXPECT_EQ(dns.queries("two.test"), 1);
  // The connect to the first address was given up once the second had won.
  EXPECT_TRUE(waitFor([&] { return handshakesTo("127.0.0.2", port) == 0; }, kBound));
}

void withTestServices() {
  if (!enterPrivateMounts() || !bindFile(gServices, "/etc/services")) ::_exit(125);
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
