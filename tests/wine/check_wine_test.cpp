// portForward-check.exe under Wine gives the findings and exit statuses of the Linux program on
// the files Windows users write: cmd's echo with its trailing space, Notepad's byte-order mark,
// PowerShell's UTF-16, a tab, a good file and a missing one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace pf::test {
namespace {

struct Run {
  int status = -1;
  std::string out;
};

std::string withoutCr(std::string s) {
  std::erase(s, '\r');
  return s;
}

// The status stays -1 when the program has not ended within two minutes; the output is what it had
// written by then, and the child is killed on return.
Run run(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
  Child child(program, args, dir);
  Run r;
  r.status = child.wait(std::chrono::seconds(120)).value_or(-1);
  r.out = withoutCr(child.out());
  return r;
}

// Neither program is given a file name, so the directory it starts in decides which
// portForward.conf is checked.
Run windowsCheck(const std::string& dir) { return run(PF_WINE, {PF_WINDOWS_CHECK}, dir); }
Run linuxCheck(const std::string& dir) { return run(PF_CHECK, {}, dir); }

// Little-endian with its byte-order mark. Each character is followed by a zero byte, which is
// right for ASCII alone: "1" becomes 31 00.
std::string utf16(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(WindowsCheck, CmdEchoWritesATrailingSpaceThatTheCheckNames) {
  TempDir dir;
  const auto echo =
      run(PF_WINE, {"cmd", "/c", "echo 127.0.0.1:18087 127.0.0.1:18000 > portForward.conf"},
          dir.path());
  ASSERT_EQ(echo.status, 0);
  // Pins the bytes cmd wrote before the check runs, so a shell that writes something else fails
  // here and not in the comparison of findings.
  ASSERT_EQ(readFile(dir.file("portForward.conf")), "127.0.0.1:18087 127.0.0.1:18000 \r\n");
  const auto got = windowsCheck(dir.path());
  EXPECT_EQ(got.out,
            "portForward.conf:1: note: CR LF line ends: fine, the forwarder drops the carriage "
            "returns\n"
            "portForward.conf:1: error: not a rule (3 fields, a rule has 2): a space at the end of "
            "the line (cmd's echo writes one before >); remove it\n"
            "portForward.conf: error: no rule: the forwarder would start and forward nothing\n"
            "0 rules, 2 errors, 0 warnings\n");
  EXPECT_EQ(got.status, 1);

  // The redirection put first, as README.txt advises, writes the rule alone.
  ASSERT_EQ(run(PF_WINE, {"cmd", "/c", "> portForward.conf echo 127.0.0.1:18087 127.0.0.1:18000"},
                dir.path())
                .status,
            0);
  EXPECT_EQ(readFile(dir.file("portForward.conf")), "127.0.0.1:18087 127.0.0.1:18000\r\n");
  EXPECT_EQ(windowsCheck(dir.path()).status, 0);
}

TEST(WindowsCheck, SameFindingsAsOnLinux) {
  // In the last case the first two rules forward to each other's port, and the third takes port
  // 18087 again with no host.
  const struct {
    const char* name;
    std::string content;
  } files[] = {
      {"good", "# rules\r\n127.0.0.1:18087 127.0.0.1:18000\r\n"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "127.0.0.1:18087 127.0.0.1:18000\r\n"},
      {"UTF-16", utf16("127.0.0.1:18087 127.0.0.1:18000\r\n")},
      {"tab", "127.0.0.1:18087\t127.0.0.1:18000\r\n"},
      {"duplicate and loop",
       "127.0.0.1:18087 127.0.0.1:18088\r\n127.0.0.1:18088 127.0.0.1:18087\r\n"
       ":18087 127.0.0.1:18000\r\n"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    writeFile(dir.file("portForward.conf"), f.content);
    const auto linux = linuxCheck(dir.path());
    const auto windows = windowsCheck(dir.path());
    // The Linux run is the yardstick, so no finding is spelled out here: a reworded message passes
    // as long as both programs print it.
    EXPECT_EQ(windows.out, linux.out);
    EXPECT_EQ(windows.status, linux.status);
  }
}

TEST(WindowsCheck, MissingFileIsAnError) {
  TempDir dir;
  const auto got = windowsCheck(dir.path());
  // The prefix stops where the system's error text begins, as that wording may differ under Wine;
  // the summary line is matched separately from the end.
  const std::string start =
      "portForward.conf: error: cannot read the rule file: open portForward.conf: ";
  // When the output is shorter than the prefix, substr returns what there is, so the comparison
  // fails and prints it instead of throwing.
  EXPECT_EQ(got.out.substr(0, start.size()), start) << got.out;
  EXPECT_TRUE(got.out.ends_with("\n0 rules, 1 error, 0 warnings\n")) << got.out;
  EXPECT_EQ(got.status, 1);
}

}  // namespace
}  // namespace pf::test
