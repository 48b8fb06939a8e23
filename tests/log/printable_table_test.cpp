// The committed printable table must be what the generator makes of the installed Unicode data.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/files.h"

namespace {

using pf::test::readFile;

// Skips when the data or python3 is missing, so a machine without them does not report a stale
// table.
TEST(PrintableTable, MatchesTheGeneratorOutput) {
  if (!std::filesystem::exists(PF_UNICODE_DATA)) {
    GTEST_SKIP() << PF_UNICODE_DATA << " is missing (Debian package unicode-data 15.0.0); "
                 << "cannot regenerate the printable table";
  }
  if (std::string_view(PF_PYTHON3).empty()) GTEST_SKIP() << "python3 was not found at configure";

  // popen hands the line to a shell; the single quotes keep a path with spaces in one word.
  const std::string command =
      std::string("'") + PF_PYTHON3 + "' '" + PF_GEN_PRINTABLE + "' '" + PF_UNICODE_DATA + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << command;
  std::string generated;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) generated.append(buf, n);
  // pclose gives the generator's exit status, so a run that fails partway stops here and is not
  // reported as a difference.
  ASSERT_EQ(::pclose(pipe), 0) << command;

  const std::string committed = readFile(PF_PRINTABLE_TABLE);
  ASSERT_FALSE(committed.empty()) << PF_PRINTABLE_TABLE;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both tables in full.
  EXPECT_TRUE(generated == committed)
      << PF_PRINTABLE_TABLE << " differs from the output of " << command
      << "; regenerate it with: python3 tools/gen_printable.py > log/printable_table.cpp";
}

}  // namespace
