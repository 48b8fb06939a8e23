// The lookup pool with a resolver of the test's own, whose answers for one name wait until the
// test lets them go.
#include "forward/resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pf {
using namespace pf::forward;
namespace {

using namespace std::chrono_literals;

// Shared with the pool's threads, which may outlive a test that fails.
class HeldResolver {
 public:
  ~HeldResolver() { release(); }

  ResolverPool::Resolve resolve() {
    return [s = s_](const std::string& host) {
      std::unique_lock lock(s->mu);
      ++s->calls[host];
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return host != s->held || s->released; });
      ResolveResult r;
      if (host == "missing") {
        r.ec = std::make_error_code(std::errc::no_such_device_or_address);
      } else {
        r.endpoints.emplace_back(asio::ip::address_v4::loopback(), 0);
        r.endpoints.emplace_back(asio::ip::address_v6::loopback(), 0);
      }
      return r;
    };
  }

  void hold(const std::string& host) {
    const std::lock_guard lock(s_->mu);
    s_->held = host;
  }
  void release() {
    const std::lock_guard lock(s_->mu);
    s_->released = true;
    s_->cv.notify_all();
  }
  int calls(const std::string& host) {
    const std::lock_guard lock(s_->mu);
    return s_->calls[host];
  }
  bool waitCalls(const std::string& host, int n) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, 30s, [&] { return s_->calls[host] >= n; });
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> calls;
    std::string held;
    bool released = false;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

// The answers given to lookups, by the order they were asked in.
class Answers {
 public:
  ResolverPool::Done slot(std::size_t i) {
    return [s = s_, i](ResolveResult r) {
      const std::lock_guard lock(s->mu);
      s->got[i] = std::move(r);
      s->cv.notify_all();
    };
  }
  bool waitFor(std::size_t i) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, 30s, [&] { return s_->got.count(i) != 0; });
  }
  bool has(std::size_t i) {
    const std::lock_guard lock(s_->mu);
    return s_->got.count(i) != 0;
  }
  ResolveResult get(std::size_t i) {
    const std::lock_guard lock(s_->mu);
    return s_->got.at(i);
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::size_t, ResolveResult> got;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

// Three hundred lookups of a name that hangs share one call on one thread, so a pool of two
// threads still answers another name at once; each waiter gets the addresses with its own port.
TEST(ResolverPool, AHangingNameHoldsOneThreadAndOtherNamesGoOn) {
  HeldResolver resolver;
  resolver.hold("slow");
  Answers answers;
  ResolverPool pool(resolver.resolve(), 2);
  const std::size_t slow = 300;
  for (std::size_t i = 0; i < slow; ++i) {
    pool.lookup("slow", static_cast<std::uint16_t>(1000 + i), answers.slot(i));
  }
  ASSERT_TRUE(resolver.waitCalls("slow", 1));
  pool.lookup("localhost", 7, answers.slot(slow));
  pool.lookup("missing", 8, answers.slot(slow + 1));
  ASSERT_TRUE(answers.waitFor(slow));
  ASSERT_TRUE(answers.waitFor(slow + 1));
  EXPECT_EQ(answers.get(slow).endpoints.size(), 2U);
  EXPECT_EQ(answers.get(slow).endpoints.at(0).port(), 7);
  EXPECT_EQ(answers.get(slow + 1).ec, std::errc::no_such_device_or_address);
  for (std::size_t i = 0; i < slow; ++i) EXPECT_FALSE(answers.has(i)) << i;

  resolver.release();
  for (std::size_t i = 0; i < slow; ++i) {
    ASSERT_TRUE(answers.waitFor(i)) << i;
    const auto r = answers.get(i);
    EXPECT_FALSE(r.ec);
    ASSERT_EQ(r.endpoints.size(), 2U);
    for (const auto& ep : r.endpoints) EXPECT_EQ(ep.port(), 1000 + i);
  }
  EXPECT_EQ(resolver.calls("slow"), 1);
}

// A lookup that starts after the last one of its name has ended asks the resolver again: an
// answer is never kept for later connections.
TEST(ResolverPool, EveryLookupAfterTheLastOneEndedAsksAgain) {
  HeldResolver resolver;
  Answers answers;
  ResolverPool pool(resolver.resolve(), 4);
  for (std::size_t i = 0; i < 3; ++i) {
    pool.lookup("localhost", 80, answers.slot(i));
    ASSERT_TRUE(answers.waitFor(i));
    EXPECT_EQ(resolver.calls("localhost"), static_cast<int>(i + 1));
  }
}

}  // namespace
}  // namespace pf
