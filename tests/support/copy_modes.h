// A test run once per copy path the platform has: the plain path, and the kernel pipe where
// there is one.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forward/copy.h"

namespace pf::test {

class CopyModeTest : public ::testing::TestWithParam<forward::CopyMode> {
 protected:
  void SetUp() override { forward::setCopyMode(GetParam()); }
  void TearDown() override { forward::setCopyMode(forward::CopyMode::Splice); }
};

inline std::vector<forward::CopyMode> copyModes() {
#ifdef _WIN32
  // Windows has no kernel pipe between sockets: one copy path, whatever the mode.
  return {forward::CopyMode::Plain};
#else
  return {forward::CopyMode::Plain, forward::CopyMode::Splice};
#endif
}

inline std::string copyModeName(const ::testing::TestParamInfo<forward::CopyMode>& info) {
  return info.param == forward::CopyMode::Plain ? "Plain" : "Splice";
}

}  // namespace pf::test
