#include "tests/forward/dial_support.h"

namespace pf::test {

Task dialInto(LoopExecutor ex, std::string addr, std::chrono::milliseconds timeout,
              std::optional<DialResult>& out) {
  out = co_await Dial(ex, addr, timeout);
}

}  // namespace pf::test
