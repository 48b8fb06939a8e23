// The built program, started in a directory of its own with a rule file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace pf::test {
namespace {}  // namespace
}  // namespace pf::test
