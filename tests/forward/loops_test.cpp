#include "forward/loops.h"

#include <gtest/gtest.h>

namespace pf {
using namespace pf::forward;
namespace {

// What an idle program holds: `held` + loops * perLoop + rules * acceptLoops.
TEST(PlanLoops, FitsAQuarterOfTheLimit) {
  const struct {
    std::size_t cores, rules;
    std::optional<std::size_t> limit;
    std::size_t held, perLoop;
    LoopPlan want;
  } cases[] = {
      {15, 1, std::nullopt, 5, 3, {15, 15}},  // no limit: every core, every loop accepts
      {15, 1, 1048576, 5, 3, {15, 15}},       // room enough
      {15, 1, 64, 4, 3, {3, 3}},              // fewer loops, each accepting: 4 + 9 + 3 = 16
      {15, 30, 1024, 4, 3, {15, 6}},          // accept loops go first: 4 + 45 + 180 = 229
      {15, 100, 1024, 4, 3, {15, 2}},         // 4 + 45 + 200 = 249
      {15, 200, 1024, 4, 3, {15, 1}},         // 4 + 45 + 200 = 249
      {15, 300, 1024, 4, 3, {1, 1}},          // then loops: 4 + 3 + 300 is still over
      {64, 100, 65536, 6, 3, {64, 64}},       // 6 + 192 + 6400 = 6598 of 16384
      {15, 2000, 1024, 4, 3, {1, 1}},         // beyond any budget: one loop, one accept loop each
      {2, 1, 64, 4, 3, {2, 2}},
      {1, 1, 8, 4, 3, {1, 1}},
  };
  for (const auto& c : cases) {
    const LoopPlan got = planLoops(c.cores, c.rules, c.limit, c.held, c.perLoop);
    EXPECT_EQ(got.loops, c.want.loops) << c.cores << " cores, " << c.rules << " rules";
    EXPECT_EQ(got.acceptLoops, c.want.acceptLoops) << c.cores << " cores, " << c.rules << " rules";
  }
}

// Connects under way hold two descriptors each; all rules' together at most half the room left.
TEST(PlanLoops, BoundsTheConnectsOfEachRule) {
  EXPECT_EQ(planLoops(15, 1, std::nullopt, 5, 3).dialsPerRule, static_cast<std::size_t>(-1));
  // 4096 - (4 + 45 + 30) = 4017 left for relays; a quarter of it per rule of two, in connects.
  EXPECT_EQ(planLoops(15, 2, 4096, 4, 3).dialsPerRule, 4017U / 8U);
  EXPECT_EQ(planLoops(15, 1, 64, 4, 3).dialsPerRule, 16U);  // never fewer than 16
}

}  // namespace
}  // namespace pf
