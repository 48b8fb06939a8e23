// The relay's own connect, run on a loop of a test's own, and the check of a failure's text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "forward/dial.h"
#include "forward/task.h"

namespace pf::test {
using namespace pf::forward;

// Connects to `addr` as a relay does; `out` holds the result once the loop has run far enough.
// Defined in dial_support.cpp: a coroutine defined inline in several translation units gets a
// frame type of each one's, which link-time optimisation reports as an ODR violation.
Task dialInto(LoopExecutor ex, std::string addr, std::chrono::milliseconds timeout,
              std::optional<DialResult>& out);

// Checks that `text` holds `fixed`, then the system's reason for a failure, then `end` as its
// last characters. The reason is checked word for word on Linux (Go's
// wording). On Windows it is the system's own message, and Wine has none for some errors
// (Asio's "asio.system error" stands in), so there any reason will do.
inline void expectFailure(const std::string& text, const std::string& fixed,
                          const std::string& reason, const std::string& end = "") {
  const auto at = text.find(fixed);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string rest = text.substr(at + fixed.size());
#ifdef _WIN32
  (void)reason;
  EXPECT_GT(rest.size(), end.size()) << "no reason in: " << text;
  EXPECT_EQ(rest.substr(rest.size() - std::min(rest.size(), end.size())), end) << text;
#else
  EXPECT_EQ(rest, reason + end) << text;
#endif
}

// Runs `ctx` until `out` holds the result. The loop's connect timer may stay set after the
// last connect has ended, so the loop is not run until it has nothing to do.
inline DialResult& runUntilDialled(asio::io_context& ctx, std::optional<DialResult>& out) {
  while (!out) ctx.run_one();
  return *out;
}

}  // namespace pf::test
