// A thousand clients that trickle a byte every few seconds beside normal traffic: the normal
// traffic keeps its pace, every trickled byte comes back, and nothing is left open afterwards.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <iostream>
#include <random>

#include "forward/as_tuple.h"
#include "tests/reliability/harness.h"
#include "tests/reliability/stream.h"

namespace pf::test {
namespace {

using asio::ip::tcp;
using forward::asTuple;

struct Trickle {
  std::atomic<bool> stop{false};
  std::atomic<int> echoedOnce{0};  // clients whose first byte came back
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::atomic<int> done{0};
};

// Sends the echo header, then one byte every `gap` (the first after a random part of it), each
// checked when it comes back, until told to stop; then ends and expects the end back.
asio::awaitable<void> trickler(std::uint16_t port, std::uint32_t seed,
                               std::chrono::milliseconds gap, Trickle& t) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  asio::steady_timer timer(ex);
  bool good = false;
  auto [cec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asTuple);
  if (!cec) {
    Exchange x;
    x.act = Act::Echo;
    x.seed = seed;
    const auto header = encodeHeader(x);
    auto [hec, hn] = co_await asio::async_write(s, asio::buffer(header), asTuple);
    good = !hec;
    std::mt19937 rng(seed);
    auto wait = std::chrono::milliseconds(rng() % gap.count());
    std::uint64_t sent = 0;
    while (good && (!t.stop || sent < 2)) {
      timer.expires_after(wait);
      co_await timer.async_wait(asTuple);
      wait = gap;
      const auto byte = static_cast<char>(streamByte(2ULL * seed, sent));
      char back = 0;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(&byte, 1), asTuple);
      auto [rec, rn] = co_await asio::async_read(s, asio::buffer(&back, 1), asTuple);
      good = !wec && !rec && back == byte;
      if (good && sent++ == 0) ++t.echoedOnce;
    }
    asio::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    char extra = 0;
    auto [eec, en] = co_await s.async_read_some(asio::buffer(&extra, 1), asTuple);
    good = good && eec == asio::error::eof && en == 0;
  }
  ++(good ? t.ok : t.failed);
  ++t.done;
}

// `count` echo exchanges of 16 KiB, `parallel` at a time; returns the time they took, or
// nothing when one failed.
std::optional<std::chrono::nanoseconds> normalTraffic(std::uint16_t port, int count, int parallel,
                                                      std::uint32_t seedBase) {
  asio::io_context ctx;
  std::atomic<int> next{0};
  std::atomic<int> bad{0};
  auto lane = [&]() -> asio::awaitable<void> {
    for (int i; (i = next++) < count;) {
      Exchange x;
      x.act = Act::Echo;
      x.seed = seedBase + static_cast<std::uint32_t>(i);
      x.reqSize = 16384;
      if (co_await runExchange(port, x, std::chrono::seconds(60)) != Outcome::Ok) ++bad;
    }
  };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < parallel; ++i) asio::co_spawn(ctx, lane(), asio::detached);
  ctx.run();
  if (bad != 0) return std::nullopt;
  return std::chrono::steady_clock::now() - start;
}

TEST(SlowClients, DoNotSlowNormalTrafficAndLeaveNothingOpen) {
  raiseFdLimit();
  const int slowClients = 1000;
  const int normal = sanitized ? 200 : 400;
  const auto gap = std::chrono::milliseconds(2000);

  TestLoops loops(2);
  LoadTarget target(loops);
  const std::string targetAddr = "127.0.0.1:" + std::to_string(target.listen());
  const std::uint16_t port = unusedPort();
  const std::string remarks = remarksOf(port, targetAddr);
  Program program("127.0.0.1:" + std::to_string(port) + " " + targetAddr + "\n");
  ASSERT_TRUE(program.waitStarted()) << program.log();
  Exchange warmUp;
  warmUp.act = Act::Echo;
  warmUp.reqSize = 100;
  ASSERT_TRUE(waitFor([&] { return exchangeNow(port, warmUp) == Outcome::Ok; }));
  ASSERT_TRUE(waitFor([&] { return tallyLog(program.log()).of(remarks).finished == 1; }));
  // Each event loop holds a descriptor of the listening socket and, from its first wait to
  // accept, a socket ready for its next connect: the program is idle once every loop has both.
  const pid_t pid = program.child().pid();
  ASSERT_TRUE(waitFor([&] {
    auto kinds = fdKinds(pid);
    return kinds["socket"] == 2 * kinds["anon_inode:[eventpoll]"];
  })) << fdSummary(pid);
  const int idleFds = program.child().openFds();

  const auto baseline = normalTraffic(port, normal, 4, 1000000);
  ASSERT_TRUE(baseline.has_value());

  Trickle t;
  for (int i = 0; i < slowClients; ++i) {
    asio::co_spawn(loops.pick(), trickler(port, static_cast<std::uint32_t>(i), gap, t),
                   asio::detached);
  }
  // Every slow client is connected and relayed before the normal traffic is timed again.
  ASSERT_TRUE(
      waitFor([&] { return t.echoedOnce + t.failed == slowClients; }, std::chrono::seconds(120)));
  EXPECT_EQ(t.failed, 0);
  const int busyFds = program.child().openFds();
  const auto loaded = normalTraffic(port, normal, 4, 2000000);
  t.stop = true;
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(waitFor([&] { return t.done == slowClients; }, std::chrono::seconds(120)));
  EXPECT_EQ(t.ok, slowClients);

  using ms = std::chrono::milliseconds;
  const auto base = std::chrono::duration_cast<ms>(*baseline);
  const auto beside = std::chrono::duration_cast<ms>(*loaded);
  // A generous bound: slow clients cost a relay each, never a share of the traffic's time.
  EXPECT_LE(beside, 4 * base + ms(500)) << "baseline " << base.count() << " ms";

  const std::size_t connections = 1 + 2 * static_cast<std::size_t>(normal) + slowClients;
  auto settled = [&] {
    const auto r = tallyLog(program.log()).of(remarks);
    return r.accepted == connections && r.finished == connections;
  };
  EXPECT_TRUE(waitFor(settled, std::chrono::seconds(60)));
  const LogTally tally = tallyLog(program.log());
  EXPECT_EQ(tally.of(remarks).connectFailed, 0U);
  EXPECT_EQ(tally.of(remarks).copyFailed, 0U);
  EXPECT_EQ(tally.stray, 0U) << (tally.samples.empty() ? "" : tally.samples[0]);
  EXPECT_TRUE(
      waitFor([&] { return program.child().openFds() <= idleFds; }, std::chrono::seconds(30)))
      << program.child().openFds() << " open (" << fdSummary(program.child().pid()) << "), "
      << idleFds << " when idle";
  EXPECT_TRUE(waitFor([&] { return target.stats().open == 0; }));
  EXPECT_TRUE(program.alive()) << program.obituary();
  EXPECT_EQ(program.complaints(), "");
  std::cout << "slow clients: " << slowClients << " trickling one byte every " << gap.count()
            << " ms; " << normal << " normal exchanges took " << base.count() << " ms alone, "
            << beside.count() << " ms beside them; descriptors idle " << idleFds << ", busy "
            << busyFds << "\n";
}

}  // namespace
}  // namespace pf::test
