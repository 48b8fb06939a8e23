// Tens of thousands of short connections through the built program, every kind of ending mixed
// in parallel: afterwards no byte is corrupted, every accepted connection has exactly one ending
// in the log, and the program is back to its idle descriptors and near its idle memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <iostream>
#include <random>

#include "tests/reliability/harness.h"

namespace pf::test {
namespace {

enum class Kind {
  Exchange,
  ClientClosesFirst,
  TargetClosesFirst,
  ClientResets,
  TargetResets,
  Refused,
  Leaves
};
constexpr int kinds = 7;
const char* const kindNames[kinds] = {
    "exchange",      "client closes first", "target closes first", "client resets",
    "target resets", "target refuses",      "connects and leaves"};

// Sizes spread over three orders of magnitude, most of them small.
std::uint32_t pickSize(std::mt19937& rng) {
  const auto bucket = rng() % 10;
  if (bucket < 6) return static_cast<std::uint32_t>(rng() % 2048);
  if (bucket < 9) return static_cast<std::uint32_t>(2048 + rng() % 30720);
  return static_cast<std::uint32_t>(32768 + rng() % 229376);
}

Exchange exchangeFor(Kind kind, std::uint32_t index) {
  std::mt19937 rng(index);
  Exchange x;
  x.seed = index;
  x.reqSize = pickSize(rng);
  x.replySize = pickSize(rng);
  switch (kind) {
    case Kind::Exchange:
      x.act = Act::Echo;
      break;
    case Kind::ClientClosesFirst:
      x.act = Act::ClientClosesFirst;
      break;
    case Kind::TargetClosesFirst:
      x.act = Act::TargetClosesFirst;
      break;
    case Kind::ClientResets:
      x.act = Act::ClientResets;
      x.cutAt = x.reqSize / 2;
      break;
    case Kind::TargetResets:
      x.act = Act::TargetResets;
      x.reqSize %= 4096;
      x.replySize += 1;
      x.cutAt = x.replySize / 2;
      break;
    default:
      break;
  }
  return x;
}

struct Results {
  std::atomic<std::uint64_t> outcomes[kinds][5] = {};
  std::atomic<std::uint32_t> next{0};  // the next connection's number
  std::atomic<std::uint32_t> end{0};   // the number after the current round's last
  std::atomic<int> workersDone{0};
};

asio::awaitable<void> worker(Results& results, const std::vector<std::uint16_t>& ports) {
  constexpr auto deadline = std::chrono::seconds(120);
  for (;;) {
    const std::uint32_t i = results.next.fetch_add(1);
    if (i >= results.end) break;
    const auto kind = static_cast<Kind>(i % kinds);
    const auto port = ports[static_cast<std::size_t>(kind)];
    Outcome o = Outcome::Ok;
    if (kind == Kind::Refused) {
      o = co_await runRefused(port, deadline);
    } else if (kind == Kind::Leaves) {
      o = co_await runLeave(port);
    } else {
      o = co_await runExchange(port, exchangeFor(kind, i), deadline);
    }
    ++results.outcomes[static_cast<int>(kind)][static_cast<int>(o)];
  }
  ++results.workersDone;
}

TEST(Soak, ShortConnectionsOfEveryKindLeaveNothingBehind) {
  raiseFdLimit();
  const std::uint32_t total = sanitized ? 14000 : 49000;
  const int window = sanitized ? 1000 : 4000;

  TestLoops loops(4);
  LoadTarget target(loops);
  std::vector<std::uint16_t> ports;
  std::vector<std::string> remarks;
  std::string conf;
  for (int k = 0; k < kinds; ++k) {
    const std::uint16_t targetPort =
        static_cast<Kind>(k) == Kind::Refused ? unusedPort() : target.listen();
    const std::uint16_t listenPort = unusedPort();
    const std::string targetAddr = "127.0.0.1:" + std::to_string(targetPort);
    ports.push_back(listenPort);
    remarks.push_back(remarksOf(listenPort, targetAddr));
    conf += "127.0.0.1:" + std::to_string(listenPort) + " " + targetAddr + "\n";
  }
  Program program(conf);
  ASSERT_TRUE(program.waitStarted()) << program.log();
  // Idle: every rule listening, proven by one connection each that has ended.
  for (const std::uint16_t port : ports) {
    ASSERT_TRUE(waitFor([&] {
      const int fd = connectTo(port);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }));
  }
  auto probesEnded = [&] {
    const LogTally t = tallyLog(program.log());
    for (const auto& r : remarks) {
      if (t.of(r).finished + t.of(r).connectFailed != 1) return false;
    }
    return true;
  };
  ASSERT_TRUE(waitFor(probesEnded)) << program.log();
  const int idleFds = program.child().openFds();
  const std::string idleKinds = fdSummary(program.child().pid());
  const long idleRss = program.child().rssKiB();

  // Two rounds, each back to idle after it: a leak grows from one round to the next, pools and
  // allocator caches do not.
  Results results;
  int busyFds = 0;
  std::uint64_t connected[kinds] = {};
  long roundRss[2] = {};
  auto elapsed = std::chrono::steady_clock::duration{};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    results.next = round * total / 2;
    results.end = (round + 1) * total / 2;
    results.workersDone = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int w = 0; w < window; ++w) {
      asio::co_spawn(loops.pick(), worker(results, ports), asio::detached);
    }
    const bool finished = waitFor(
        [&] {
          busyFds = std::max(busyFds, program.child().openFds());
          return results.workersDone == window;
        },
        std::chrono::seconds(sanitized ? 240 : 180));
    elapsed += std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(finished) << results.next << " of " << results.end << " started";

    for (int k = 0; k < kinds; ++k) {
      SCOPED_TRACE(kindNames[k]);
      connected[k] = 0;
      for (int o = 0; o < 5; ++o) {
        const auto n = results.outcomes[k][o].load();
        if (o != static_cast<int>(Outcome::ConnectFailed)) connected[k] += n;
        if (o != static_cast<int>(Outcome::Ok)) {
          EXPECT_EQ(n, 0U) << outcomeName(static_cast<Outcome>(o));
        }
      }
    }
    // Every accepted connection ends exactly once: a duration line, or a connect failure for
    // the refusing target. Each rule's probe counts too.
    auto settled = [&] {
      const LogTally t = tallyLog(program.log());
      for (int k = 0; k < kinds; ++k) {
        const RelayLines r = t.of(remarks[k]);
        if (r.accepted != connected[k] + 1 || r.finished + r.connectFailed != r.accepted) {
          return false;
        }
      }
      return true;
    };
    EXPECT_TRUE(waitFor(settled, std::chrono::seconds(60)));
    // Back to idle: every relay's descriptors closed.
    EXPECT_TRUE(
        waitFor([&] { return program.child().openFds() <= idleFds; }, std::chrono::seconds(30)))
        << program.child().openFds() << " open (" << fdSummary(program.child().pid()) << "), "
        << idleFds << " when idle (" << idleKinds << ")";
    roundRss[round] = program.child().rssKiB();
    ASSERT_TRUE(program.alive()) << program.obituary();
  }
  const int afterFds = program.child().openFds();

  // The target checked every request: whole where the client ended normally.
  auto& ts = target.stats();
  EXPECT_EQ(ts.corrupt, 0U);
  for (const Act a : {Act::ClientClosesFirst, Act::TargetClosesFirst, Act::TargetResets}) {
    SCOPED_TRACE(static_cast<int>(a));
    EXPECT_EQ(ts.requestsCut[static_cast<int>(a)], 0U);
  }
  EXPECT_EQ(ts.requestsWhole[static_cast<int>(Act::ClientClosesFirst)],
            connected[static_cast<int>(Kind::ClientClosesFirst)]);
  EXPECT_EQ(ts.requestsWhole[static_cast<int>(Act::TargetClosesFirst)],
            connected[static_cast<int>(Kind::TargetClosesFirst)]);

  const LogTally t = tallyLog(program.log());
  for (int k = 0; k < kinds; ++k) {
    SCOPED_TRACE(kindNames[k]);
    const RelayLines r = t.of(remarks[k]);
    EXPECT_EQ(r.accepted, connected[k] + 1);
    if (static_cast<Kind>(k) == Kind::Refused) {
      EXPECT_EQ(r.connectFailed, r.accepted);
      EXPECT_EQ(r.finished, 0U);
    } else if (static_cast<Kind>(k) == Kind::ClientResets) {
      // A client that resets before its relay's connect has ended takes the connect with it.
      EXPECT_EQ(r.finished + r.connectFailed, r.accepted);
      const std::string log = program.log();
      const std::string abandoned = "连接错误:" + remarks[k] + "错误:dial tcp ";
      std::size_t lines = 0;
      for (auto at = log.find(abandoned); at != std::string::npos;
           at = log.find(abandoned, at + 1)) {
        const auto end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        EXPECT_NE(line.find(": abandoned, the client is gone: connection reset by peer\""),
                  std::string::npos)
            << line;
        ++lines;
      }
      EXPECT_EQ(lines, r.connectFailed);
    } else {
      EXPECT_EQ(r.finished, r.accepted);
      EXPECT_EQ(r.connectFailed, 0U);
    }
  }
  EXPECT_EQ(t.stray, 0U) << (t.samples.empty() ? "" : t.samples[0]);
  EXPECT_EQ(t.malformed, 0U) << (t.samples.empty() ? "" : t.samples[0]);
  EXPECT_EQ(t.acceptFailed, 0U);

#if !defined(__SANITIZE_ADDRESS__)
  // Near the start after the first round, and no growth from the first round to the second.
  // (AddressSanitizer's quarantine keeps freed memory, so its builds report the figures only.)
  EXPECT_LE(roundRss[0], idleRss + std::max(idleRss, 64L * 1024)) << "idle " << idleRss << " KiB";
  EXPECT_LE(roundRss[1], roundRss[0] + 16L * 1024) << "after round 1 " << roundRss[0] << " KiB";
#endif
  EXPECT_TRUE(program.alive()) << program.obituary();
  EXPECT_EQ(program.complaints(), "");

  std::uint64_t copyFailed = 0;
  for (const auto& [r, lines] : t.rules) copyFailed += lines.copyFailed;
  std::cout << "soak: " << total << " connections, " << window << " at once, in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms; "
            << "copy failures logged " << copyFailed << "; descriptors idle " << idleFds
            << ", at most " << busyFds << ", after " << afterFds << "; RSS idle " << idleRss
            << " KiB, after round 1 " << roundRss[0] << " KiB, after round 2 " << roundRss[1]
            << " KiB; target saw " << ts.connections << " connections, " << ts.headerless
            << " without header; client resets cut "
            << ts.requestsCut[static_cast<int>(Act::ClientResets)] << " requests\n";
}

}  // namespace
}  // namespace pf::test
