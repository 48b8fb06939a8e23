#include "service/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pf::service {
namespace {

TEST(HostCommand, ParsesEachCommandAndRefusesTheRest) {
  using Args = std::vector<std::string>;
  const struct {
    Args args;
    HostCommand::Kind kind;
    std::string folder;
    std::string errorLine;
  } cases[] = {
      {{}, HostCommand::run, "", ""},
      {{"--rules", R"(C:\rules)"}, HostCommand::run, R"(C:\rules)", ""},
      {{"install"}, HostCommand::install, "", ""},
      {{"install", R"(D:\fw\rules)"}, HostCommand::install, R"(D:\fw\rules)", ""},
      {{"uninstall"}, HostCommand::uninstall, "", ""},
      {{"-h"}, HostCommand::help, "", ""},
      {{"--help"}, HostCommand::help, "", ""},
      {{"/?"}, HostCommand::help, "", ""},
      {{"start"}, HostCommand::error, "", "unknown command: start"},
      {{"Install"}, HostCommand::error, "", "unknown command: Install"},
      {{"--rules"}, HostCommand::error, "", "--rules needs the rules folder"},
      {{"--rules", ""}, HostCommand::error, "", "the rules folder is empty"},
      {{"install", ""}, HostCommand::error, "", "the rules folder is empty"},
      {{"install", "a", "b"}, HostCommand::error, "", "too many arguments for install: b"},
      {{"uninstall", "now"}, HostCommand::error, "", "too many arguments for uninstall: now"},
      {{"--rules", "a", "b"}, HostCommand::error, "", "too many arguments for --rules: b"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const HostCommand got = parseHostCommand(c.args);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.errorLine, c.errorLine);
    if (c.kind != HostCommand::error) {
      EXPECT_EQ(got.folder, c.folder);
    }
  }
}

// The Service Control Manager splits the command line as the C runtime does.
TEST(HostCommand, ServiceCommandLineQuotesWhatNeedsIt) {
  EXPECT_EQ(
      serviceCommandLine(R"(C:\Program Files\portForward\portForward-service.exe)",
                         R"(C:\ProgramData\portForward)"),
      R"("C:\Program Files\portForward\portForward-service.exe" --rules C:\ProgramData\portForward)");
  EXPECT_EQ(serviceCommandLine(R"(C:\pf\portForward-service.exe)", R"(C:\my rules\)"),
            R"(C:\pf\portForward-service.exe --rules "C:\my rules\\")");
}

}  // namespace
}  // namespace pf::service
