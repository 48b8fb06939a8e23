// The relay's own connect, run on a loop of a test's own.
#pragma once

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

// Runs `ctx` until `out` holds the result. The loop's connect timer may stay set after the
// last connect has ended, so the loop is not run until it has nothing to do.
inline DialResult& runUntilDialled(asio::io_context& ctx, std::optional<DialResult>& out) {
  while (!out) ctx.run_one();
  return *out;
}

}  // namespace pf::test
