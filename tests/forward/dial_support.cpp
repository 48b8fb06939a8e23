#include "tests/forward/dial_support.h"

namespace pf::test {

Task dialInto(LoopExecutor ex, std::string addr, std::chrono::milliseconds timeout,
              std::optional<DialResult>& out) {
  const Target target{std::move(addr)};
  out = co_await Dial(ex, target, timeout);
}

}  // namespace pf::test
