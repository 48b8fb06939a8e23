// The duration of a relay as its log line gives it.
#include <gtest/gtest.h>

#include <chrono>

#include "forward/relay.h"

namespace pf {
using namespace pf::forward;
namespace {

TEST(FormatSeconds, TwoDecimalsNearestHundredth) {
  using std::chrono::nanoseconds;
  struct Case {
    long long ns;
    const char* text;
  };
  const Case cases[] = {
      {3456789000, "3.46"},
      {120000000, "0.12"},
      {2000000, "0.00"},
      {4999999, "0.00"},
      {125300000000, "125.30"},
      {125000000, "0.12"},  // exact tie: even
      {375000000, "0.38"},
      {0, "0.00"},
      {86400000000000, "86400.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(formatSeconds(nanoseconds(c.ns)), c.text);
  }
}

}  // namespace
}  // namespace pf
