// The built program under a small descriptor limit, with a storm of connections beyond it: it
// stays alive and nearly idle, its accept failures are paced by the back-off, and once the storm
// is gone it relays again at once. What it holds when idle fits the limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>

#include "tests/reliability/harness.h"

namespace pf::test {
namespace {

// Read by the child before exec; set before the child is started.
rlim_t gFdLimit = 0;

// The program raises its soft limit to the hard one, so both are set low.
void lowFdLimit() {
  const rlimit lim{gFdLimit, gFdLimit};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(125);
}

int connectNonBlocking(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);  // completes in the background
  return fd;
}

// The accept back-off: a pause of 5 ms after a failure, doubling up to 1 s while failures
// persist, none after a success.
constexpr auto firstPause = std::chrono::milliseconds(5);
constexpr auto maxPause = std::chrono::milliseconds(1000);

// Accept failures that the back-off lets through within `elapsed`: after each success the next
// failure may come at once, and no two failures come closer than the first pause.
std::size_t backoffBound(std::size_t successes, std::chrono::milliseconds elapsed) {
  return successes + 1 + static_cast<std::size_t>(elapsed / firstPause);
}

TEST(DescriptorExhaustion, StormBeyondTheLimitLeavesTheProgramAliveAndIdle) {
  raiseFdLimit();
  TestLoops loops(2);
  LoadTarget target(loops);  // holds every connection until its client ends it
  const std::string targetAddr = "127.0.0.1:" + std::to_string(target.listen());
  const std::uint16_t port = unusedPort();
  const std::string remarks = remarksOf(port, targetAddr);
  const std::string conf = "127.0.0.1:" + std::to_string(port) + " " + targetAddr + "\n";

  // Started, listening and one connection relayed: the program is idle.
  std::string held;  // what the last idle program held, by kind
  Exchange hello;
  hello.act = Act::Echo;
  hello.reqSize = 1000;
  auto idleAfterOneRelay = [&](Program& p) {
    EXPECT_TRUE(p.waitStarted()) << p.log() << p.child().err();
    EXPECT_TRUE(waitFor([&] { return exchangeNow(port, hello) == Outcome::Ok; }));
    EXPECT_TRUE(waitFor([&] { return tallyLog(p.log()).of(remarks).finished == 1; }));
    held = fdSummary(p.child().pid());
    return p.child().openFds();
  };
  // What the program holds when idle decides the limit: room for a few relays only.
  int idleUnlimited = 0;
  std::string heldUnlimited;
  {
    Program probe(conf);
    idleUnlimited = idleAfterOneRelay(probe);
    heldUnlimited = held;
  }
  gFdLimit = static_cast<rlim_t>(idleUnlimited + 40);
  Program program(conf, lowFdLimit);
  idleAfterOneRelay(program);
  ASSERT_FALSE(HasFailure());
  // The client socket closes just after the relay's duration line, so a count taken right
  // after that line may still hold it; the low limit must not make the program hold more.
  EXPECT_TRUE(waitFor([&] { return program.child().openFds() <= idleUnlimited; }))
      << fdSummary(program.child().pid()) << " against " << heldUnlimited;
  const int idleFds = program.child().openFds();
  ASSERT_FALSE(HasFailure());
  const LogTally before = tallyLog(program.log());

  // The storm: several times the limit in connections, opened at a steady pace and held.
  const int stormConnections = 600;
  const auto stormTime = std::chrono::milliseconds(4000);
  const long cpuBefore = program.child().cpuTicks();
  const auto stormStart = std::chrono::steady_clock::now();
  std::vector<int> storm;
  int peakFds = 0;
  for (int i = 0; i < stormConnections; ++i) {
    storm.push_back(connectNonBlocking(port));
    std::this_thread::sleep_until(stormStart + stormTime * (i + 1) / stormConnections);
    if (i % 50 == 0) peakFds = std::max(peakFds, program.child().openFds());
  }
  const long cpuStorm = program.child().cpuTicks() - cpuBefore;
  const auto stormElapsed = std::chrono::steady_clock::now() - stormStart;
  ASSERT_TRUE(program.alive()) << program.obituary();
  const LogTally during = tallyLog(program.log());

  // Released: the storm's clients leave, and a new connection is relayed right after.
  for (const int fd : storm) ::close(fd);
  const auto released = std::chrono::steady_clock::now();
  hello.seed = 1;
  // Connections of the storm still queued when it ends are accepted first, and while they hold
  // the last descriptors a new one can find none for its target; the first that gets through
  // marks the recovery.
  EXPECT_TRUE(
      waitFor([&] { return exchangeNow(port, hello, std::chrono::seconds(5)) == Outcome::Ok; },
              std::chrono::seconds(20)));
  const auto relayedAfter = std::chrono::steady_clock::now() - released;
  // At most the longest pause, plus relaying the storm's connections that were queued before it.
  EXPECT_LT(relayedAfter, maxPause + std::chrono::seconds(1));

  EXPECT_TRUE(
      waitFor([&] { return program.child().openFds() <= idleFds; }, std::chrono::seconds(30)))
      << program.child().openFds() << " open (" << fdSummary(program.child().pid()) << "), "
      << idleFds << " when idle";
  auto settled = [&] {
    const auto r = tallyLog(program.log()).of(remarks);
    return r.accepted == r.finished + r.connectFailed;
  };
  EXPECT_TRUE(waitFor(settled, std::chrono::seconds(30)));
  const auto total = std::chrono::steady_clock::now() - stormStart;
  const LogTally after = tallyLog(program.log());
  const RelayLines r = after.of(remarks);

  using ms = std::chrono::milliseconds;
  const auto accepted = r.accepted - before.of(remarks).accepted;
  EXPECT_GT(during.acceptFailed, 0U) << "the storm never reached the limit";
  EXPECT_LE(after.acceptFailed, backoffBound(accepted, std::chrono::duration_cast<ms>(total)));
  // The same failure, successes or not in between, is logged with a spacing that starts at a
  // second and doubles: over the storm and its end, a handful of lines.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(total).count();
  std::size_t spacedLines = 1;
  for (long long gap = 1, at = 1; at <= seconds; gap *= 2, at += gap) ++spacedLines;
  EXPECT_LE(after.acceptFailed, spacedLines);
  for (const auto& line : lines(program.log())) {
    if (line.find("无法接受请求,错误:") == std::string::npos) continue;
    EXPECT_NE(line.find("too many open files"), std::string::npos) << line;
    break;
  }
  // A spinning accept loop would burn a whole core; a paced one barely registers.
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  const double cpuSeconds = static_cast<double>(cpuStorm) / static_cast<double>(ticksPerSecond);
  const double stormSeconds = std::chrono::duration<double>(stormElapsed).count();
  EXPECT_LT(cpuSeconds, 0.25 * stormSeconds);
  EXPECT_EQ(after.stray, 0U) << (after.samples.empty() ? "" : after.samples[0]);
  EXPECT_TRUE(program.alive()) << program.obituary();
  EXPECT_EQ(program.complaints(), "");

  std::cout << "descriptor exhaustion: limit " << gFdLimit << " (idle " << idleFds << "), "
            << stormConnections << " connections over " << stormTime.count()
            << " ms; peak descriptors " << peakFds << "; CPU over the storm " << cpuSeconds
            << " s of " << stormSeconds << " s; accept failures logged " << after.acceptFailed
            << " (bound " << backoffBound(accepted, std::chrono::duration_cast<ms>(total))
            << "), accepted " << accepted << ", connect failures " << r.connectFailed
            << "; relayed again " << std::chrono::duration_cast<ms>(relayedAfter).count()
            << " ms after release; descriptors after " << program.child().openFds() << "\n";
}

// What the program holds when idle stays within a quarter of its descriptor limit, whatever the
// machine's cores and the number of rules, and every rule still relays: a limit of 64 with one
// rule leaves room for at least 16 relays at once, a limit of 1024 with 30 rules relays on each.
TEST(DescriptorBudget, IdleHoldsAQuarterOfTheLimitAtMost) {
  raiseFdLimit();
  const struct {
    rlim_t limit;
    int rules;
    int together;  // relays held open at once through the first rule
  } cases[] = {{64, 1, 16}, {1024, 30, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.rules) + " rules");
    TestLoops loops(2);
    LoadTarget target(loops);
    const std::string targetAddr = "127.0.0.1:" + std::to_string(target.listen());
    std::vector<std::uint16_t> ports;
    std::string conf;
    for (int i = 0; i < c.rules; ++i) {
      ports.push_back(unusedPort());
      conf += "127.0.0.1:" + std::to_string(ports.back()) + " " + targetAddr + "\n";
    }
    gFdLimit = c.limit;
    Program program(conf, lowFdLimit);
    ASSERT_TRUE(program.waitStarted()) << program.log() << program.child().err();
    Exchange hello;
    hello.act = Act::Echo;
    hello.reqSize = 100;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      hello.seed = static_cast<std::uint32_t>(i);
      EXPECT_TRUE(waitFor([&] { return exchangeNow(ports[i], hello) == Outcome::Ok; }))
          << "rule " << i;
    }
    EXPECT_TRUE(waitFor([&] {
      const auto t = tallyLog(program.log());
      std::size_t finished = 0;
      for (const auto port : ports) finished += t.of(remarksOf(port, targetAddr)).finished;
      return finished == ports.size();
    }));
    EXPECT_TRUE(waitFor([&] { return program.child().openFds() <= static_cast<int>(c.limit / 4); }))
        << program.child().openFds() << " held idle: " << fdSummary(program.child().pid());
    const int idle = program.child().openFds();

    // Relays held open at once: each client sends its header and waits, so the target holds
    // the connection until the client leaves.
    hello.reqSize = 1000;
    const auto header = encodeHeader(hello);
    const auto openBefore = target.stats().open.load();
    std::vector<int> clients;
    for (int i = 0; i < c.together; ++i) {
      const int fd = connectTo(ports[0]);
      ASSERT_GE(fd, 0);
      sendAll(fd, header.data(), header.size());
      clients.push_back(fd);
    }
    EXPECT_TRUE(waitFor([&] {
      return target.stats().open.load() >= openBefore + static_cast<std::uint64_t>(c.together);
    })) << target.stats().open.load() - openBefore
        << " relays open of " << c.together;
    for (const int fd : clients) ::close(fd);
    EXPECT_TRUE(waitFor([&] { return program.child().openFds() <= idle; }));
    EXPECT_EQ(tallyLog(program.log()).acceptFailed, 0U);
    EXPECT_TRUE(program.alive()) << program.obituary();
    std::cout << "descriptor budget: limit " << c.limit << ", " << c.rules << " rules, "
              << std::thread::hardware_concurrency() << " cores: " << idle << " held idle\n";
  }
}

}  // namespace
}  // namespace pf::test
