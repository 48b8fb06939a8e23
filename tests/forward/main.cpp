// forward_test's main.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// The event loops never stop, as in the program: end without running static destructors
// under their feet.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(rc);
}
