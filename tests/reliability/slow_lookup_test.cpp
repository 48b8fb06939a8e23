// A target name whose lookup hangs: relays to IP literals and to other names go on meanwhile.
// The program runs with a resolver configuration of the test's own that names only the test's
// DNS responder, so no lookup leaves the machine.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <cstring>
#include <iostream>

#include "forward/dial.h"
#include "tests/reliability/harness.h"
#include "tests/support/dns.h"
#include "tests/support/mounts.h"

namespace pf::test {
using namespace pf::forward;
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

// The responder answers fast.pf.test at once and holds the answers for slow.pf.test; the
// program's resolver waits 30 s for an answer.
class SlowLookup : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!privateMountsAllowed(why)) {
      GTEST_SKIP() << "cannot give the program a resolver of the test's own (" << why << ")";
    }
    dns_.serve("slow.pf.test", "127.0.0.1", true);
    dns_.serve("fast.pf.test", "127.0.0.1");
    writeFile(etc_.file("resolv.conf"),
              "nameserver " + dns_.address() + "\noptions timeout:30 attempts:1\n");
    writeFile(etc_.file("nsswitch.conf"), "hosts: files dns\n");
    writeFile(etc_.file("hosts"), "127.0.0.1 localhost\n");
    std::strcpy(gResolvConf, etc_.file("resolv.conf").c_str());
    std::strcpy(gNsswitch, etc_.file("nsswitch.conf").c_str());
    std::strcpy(gHosts, etc_.file("hosts").c_str());
  }

  // Connections to 127.0.0.1:port that have sent their text and ended their side, waiting for
  // the echo.
  static std::vector<int> openWaiting(std::uint16_t port, std::size_t count) {
    std::vector<int> fds;
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      EXPECT_TRUE(waitFor([&] { return (fd = connectTo(port)) >= 0; }));
      if (fd < 0) break;
      sendAll(fd, "slow " + std::to_string(i));
      ::shutdown(fd, SHUT_WR);
      setRecvTimeout(fd, std::chrono::seconds(60));
      fds.push_back(fd);
    }
    return fds;
  }

  static void expectEchoed(std::vector<int>& fds) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      EXPECT_EQ(recvAll(fds[i]), "slow " + std::to_string(i));
      ::close(fds[i]);
    }
  }

  // Opens `count` relays through the rule on `port` whose target is the held name (`remarks`),
  // and waits until the program has accepted them all and their lookup has reached the responder.
  void holdSlowRelays(const Program& program, std::uint16_t port, const std::string& remarks,
                      std::size_t count, std::vector<int>& fds) {
    fds = openWaiting(port, count);
    ASSERT_EQ(fds.size(), count);
    ASSERT_TRUE(waitFor([&] {
      return tallyLog(program.log()).of(remarks).accepted == count &&
             dns_.queries("slow.pf.test") >= 1;
    })) << dns_.queries("slow.pf.test")
        << " lookups reached the responder";
  }

  // Every relay of every rule ended with its duration line, none with a connect failure, and the
  // program runs on without a complaint.
  static void expectEveryRelayFinished(Program& program) {
    const LogTally t = tallyLog(program.log());
    for (const auto& [remarks, r] : t.rules) {
      SCOPED_TRACE(remarks);
      EXPECT_EQ(r.connectFailed, 0U);
      EXPECT_EQ(r.finished, r.accepted);
    }
    EXPECT_EQ(t.stray, 0U) << (t.samples.empty() ? "" : t.samples[0]);
    EXPECT_TRUE(program.alive()) << program.obituary();
    EXPECT_EQ(program.complaints(), "");
  }

  DnsResponder dns_;
  TempDir etc_;
};

struct Rule {
  std::string target;
  std::uint16_t port = 0;
};

std::string rulesFor(std::initializer_list<Rule*> rules) {
  std::string conf;
  for (Rule* r : rules) {
    r->port = unusedPort();
    conf += "127.0.0.1:" + std::to_string(r->port) + " " + r->target + "\n";
  }
  return conf;
}

TEST_F(SlowLookup, OtherTargetsAreNotHeldUp) {
  TcpServer target(echo);
  const std::string p = std::to_string(target.port());
  Rule slow{"slow.pf.test:" + p};
  Rule others[] = {{"127.0.0.1:" + p}, {"fast.pf.test:" + p}, {"localhost:" + p}};
  Program program(rulesFor({&slow, &others[0], &others[1], &others[2]}), withTestResolver);
  ASSERT_TRUE(program.waitStarted()) << program.child().err();
  const std::string slowRemarks = remarksOf(slow.port, slow.target);

  // Relays whose lookups hang at the responder.
  const std::size_t slowRelays = 16;
  std::vector<int> waiting;
  ASSERT_NO_FATAL_FAILURE(holdSlowRelays(program, slow.port, slowRemarks, slowRelays, waiting));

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
  EXPECT_GE(dns_.queries("fast.pf.test"), 1);
  EXPECT_GE(dns_.held(), 1) << "the slow answers went out before the others were done";
  const RelayLines stillSlow = tallyLog(program.log()).of(slowRemarks);
  EXPECT_EQ(stillSlow.finished + stillSlow.connectFailed, 0U);

  // Once the answers come, the slow relays finish too.
  dns_.release();
  expectEchoed(waiting);
  // Every relay ended with its duration line, none with a connect failure.
  auto settled = [&] {
    const LogTally t = tallyLog(program.log());
    if (t.of(slowRemarks).finished != slowRelays) return false;
    for (const Rule& r : others) {
      if (t.of(remarksOf(r.port, r.target)).finished != 3) return false;
    }
    return true;
  };
  EXPECT_TRUE(waitFor(settled));
  expectEveryRelayFinished(program);
  std::cout << "slow lookup: " << slowRelays << " relays wait for the held name; the longest other "
            << "relay took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
            << " ms; queries for names not served: " << dns_.unknown() << "\n";
}

// More connections wait for the held name than the lookup pool has threads: they share one
// lookup, and a relay through a rule whose target is localhost goes through while every one of
// them still waits.
TEST_F(SlowLookup, ManyWaitingForOneNameLeaveLocalhostAlone) {
  raiseFdLimit();
  TcpServer target(echo);
  const std::string p = std::to_string(target.port());
  Rule slow{"slow.pf.test:" + p};
  Rule local{"localhost:" + p};
  Program program(rulesFor({&slow, &local}), withTestResolver);
  ASSERT_TRUE(program.waitStarted()) << program.child().err();
  const std::string slowRemarks = remarksOf(slow.port, slow.target);

  const std::size_t slowRelays = 300;
  std::vector<int> waiting;
  ASSERT_NO_FATAL_FAILURE(holdSlowRelays(program, slow.port, slowRemarks, slowRelays, waiting));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(echoRoundTrip(local.port, "quick", std::chrono::seconds(60)));
  const auto delay = std::chrono::steady_clock::now() - start;
  // The slow ones all still wait: none has ended, and their one lookup is unanswered.
  const RelayLines stillSlow = tallyLog(program.log()).of(slowRemarks);
  EXPECT_EQ(stillSlow.finished + stillSlow.connectFailed, 0U);
  EXPECT_GE(dns_.held(), 1);
  EXPECT_EQ(dns_.queries("slow.pf.test"), 1) << "the waiting connections did not share a lookup";

  dns_.release();
  expectEchoed(waiting);
  EXPECT_TRUE(
      waitFor([&] { return tallyLog(program.log()).of(slowRemarks).finished == slowRelays; }));
  expectEveryRelayFinished(program);
  std::cout << "slow lookup: " << slowRelays << " relays wait for the held name; the relay to "
            << "localhost took " << std::chrono::duration<double, std::milli>(delay).count()
            << " ms\n";
}

// Connects that share the lookup of the held name still end at their own deadlines. They run in
// a child of the test's, which alone sees the test's resolver configuration.
TEST_F(SlowLookup, EachConnectEndsAtItsOwnDeadline) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from threads";
#endif
  struct Ended {
    char error[120];
    long long afterMs;
  };
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::alarm(20);  // long before the resolver itself gives up, at 30 s
    withTestResolver();
    asio::io_context ctx;
    const Target slow{"slow.pf.test:9"};
    const auto start = std::chrono::steady_clock::now();
    for (const auto timeout : {std::chrono::milliseconds(200), std::chrono::milliseconds(1000)}) {
      asio::co_spawn(ctx, dial(ctx.get_executor(), slow, timeout),
                     [&](const std::exception_ptr&, const DialResult& r) {
                       Ended e{};
                       std::strncpy(e.error, r.error.c_str(), sizeof e.error - 1);
                       e.afterMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
                       (void)!::write(out[1], &e, sizeof e);
                     });
    }
    ctx.run();
    ::_exit(0);
  }
  ::close(out[1]);
  std::vector<Ended> ended;
  Ended e{};
  while (::read(out[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e)) ended.push_back(e);
  ::close(out[0]);
  int status = -1;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(ended.size(), 2U);
  for (const Ended& x : ended) EXPECT_STREQ(x.error, "dial tcp: lookup slow.pf.test: i/o timeout");
  EXPECT_GE(ended[0].afterMs, 200);
  EXPECT_GE(ended[1].afterMs, 1000);
  EXPECT_EQ(dns_.queries("slow.pf.test"), 1) << "the connects did not share the lookup";
}

}  // namespace
}  // namespace pf::test
