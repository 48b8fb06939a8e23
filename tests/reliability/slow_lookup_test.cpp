// A target name whose lookup hangs: relays to IP literals and to other names go on meanwhile.
// The program runs with a resolver configuration of the test's own that names only the test's
// DNS responder, so no lookup leaves the machine.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "tests/reliability/harness.h"
#include "tests/support/dns.h"
#include "tests/support/mounts.h"

namespace pf::test {
namespace {

// Read by the child before exec; set before the child is started.
char gResolvConf[256];
char gNsswitch[256];
char gHosts[256];

// Names are looked up in the test's hosts file, then at the test's responder, and nowhere else.
void withTestResolver() {
  if (!enterPrivateMounts() || !bindFile(gResolvConf, "/etc/resolv.conf") ||
      !bindFile(gNsswitch, "/etc/nsswitch.conf") || !bindFile(gHosts, "/etc/hosts")) {
    ::_exit(125);
  }
}

void echo(int fd) {
  sendAll(fd, recvAll(fd));
  ::close(fd);
}

TEST(SlowLookup, OtherTargetsAreNotHeldUp) {
  std::string why;
  if (!privateMountsAllowed(why)) {
    GTEST_SKIP() << "cannot give the program a resolver of the test's own (" << why << ")";
  }
  DnsResponder dns;
  dns.serve("slow.pf.test", "127.0.0.1", true);
  dns.serve("fast.pf.test", "127.0.0.1");
  TempDir etc;
  writeFile(etc.file("resolv.conf"),
            "nameserver " + dns.address() + "\noptions timeout:30 attempts:1\n");
  writeFile(etc.file("nsswitch.conf"), "hosts: files dns\n");
  writeFile(etc.file("hosts"), "127.0.0.1 localhost\n");
  std::strcpy(gResolvConf, etc.file("resolv.conf").c_str());
  std::strcpy(gNsswitch, etc.file("nsswitch.conf").c_str());
  std::strcpy(gHosts, etc.file("hosts").c_str());

  TcpServer target(echo);
  const std::string p = std::to_string(target.port());
  struct Rule {
    std::string target;
    std::uint16_t port = 0;
  };
  Rule slow{"slow.pf.test:" + p};
  Rule others[] = {{"127.0.0.1:" + p}, {"fast.pf.test:" + p}, {"localhost:" + p}};
  std::string conf;
  for (Rule* r : {&slow, &others[0], &others[1], &others[2]}) {
    r->port = unusedPort();
    conf += "127.0.0.1:" + std::to_string(r->port) + " " + r->target + "\n";
  }
  Program program(conf, withTestResolver);
  ASSERT_TRUE(program.waitStarted()) << program.child().err();

  // Relays whose lookups hang at the responder.
  const int slowRelays = 16;
  std::vector<int> waiting;
  for (int i = 0; i < slowRelays; ++i) {
    int fd = -1;
    ASSERT_TRUE(waitFor([&] { return (fd = connectTo(slow.port)) >= 0; }));
    sendAll(fd, "slow " + std::to_string(i));
    ::shutdown(fd, SHUT_WR);
    setRecvTimeout(fd, std::chrono::seconds(60));
    waiting.push_back(fd);
  }
  ASSERT_TRUE(waitFor([&] { return dns.queries("slow.pf.test") >= slowRelays; }))
      << dns.queries("slow.pf.test") << " lookups reached the responder";

  // Meanwhile every other rule relays, with the slow answers still held.
  auto longest = std::chrono::nanoseconds(0);
  for (const Rule& r : others) {
    SCOPED_TRACE(r.target);
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(echoRoundTrip(r.port, "quick " + std::to_string(i), std::chrono::seconds(10)));
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
  }
  EXPECT_GE(dns.queries("fast.pf.test"), 1);
  EXPECT_GE(dns.held(), slowRelays) << "the slow answers went out before the others were done";

  // Once the answers come, the slow relays finish too.
  dns.release();
  for (int i = 0; i < slowRelays; ++i) {
    EXPECT_EQ(recvAll(waiting[static_cast<std::size_t>(i)]), "slow " + std::to_string(i));
    ::close(waiting[static_cast<std::size_t>(i)]);
  }
  // Every relay ended with its duration line, none with a connect failure.
  auto settled = [&] {
    const LogTally t = tallyLog(program.log());
    if (t.of(remarksOf(slow.port, slow.target)).finished != slowRelays) return false;
    for (const Rule& r : others) {
      if (t.of(remarksOf(r.port, r.target)).finished != 3) return false;
    }
    return true;
  };
  EXPECT_TRUE(waitFor(settled));
  const LogTally t = tallyLog(program.log());
  for (const auto& [remarks, r] : t.rules) {
    SCOPED_TRACE(remarks);
    EXPECT_EQ(r.connectFailed, 0U);
    EXPECT_EQ(r.finished, r.accepted);
  }
  EXPECT_EQ(t.stray, 0U) << (t.samples.empty() ? "" : t.samples[0]);
  EXPECT_TRUE(program.alive()) << program.obituary();
  EXPECT_EQ(program.complaints(), "");
  std::cout << "slow lookup: " << slowRelays << " lookups held; the longest other relay took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
            << " ms; queries for names not served: " << dns.unknown() << "\n";
}

}  // namespace
}  // namespace pf::test
