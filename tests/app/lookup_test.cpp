#include "app/lookup.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pf {
using namespace pf::app;
namespace {

// A file system and environment given as tables. Files listed under the same `sameAs` key are
// one file under several names.
class FakeSystem final : public LookupSystem {
 public:
  std::map<std::string, std::string, std::less<>> vars;
  std::map<std::string, FileKind> files;
  std::map<std::string, std::string> identity;  // path -> file identity

  std::optional<std::string> env(std::string_view name) const override {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  FileKind fileKind(const std::string& path) const override {
    const auto it = files.find(path);
    return it == files.end() ? FileKind::missing : it->second;
  }
  bool sameFile(const std::string& a, const std::string& b) const override {
    const auto ia = identity.find(a);
    const auto ib = identity.find(b);
    return ia != identity.end() && ib != identity.end() && ia->second == ib->second;
  }
};

constexpr auto X = FileKind::executable;
constexpr auto F = FileKind::file;
constexpr auto D = FileKind::directory;

struct Case {
  const char* what;
  std::string name;
  std::map<std::string, std::string, std::less<>> vars;
  std::map<std::string, FileKind> files;
  std::map<std::string, std::string> identity;
  std::string path;   // expected file, when found
  std::string error;  // expected full error text, when not
};

void check(const Case& c, LookupResult (*look)(std::string_view, const LookupSystem&)) {
  SCOPED_TRACE(c.what);
  FakeSystem sys;
  sys.vars = c.vars;
  sys.files = c.files;
  sys.identity = c.identity;
  const LookupResult r = look(c.name, sys);
  EXPECT_EQ(r.path, c.path);
  EXPECT_EQ(r.error, c.error);
  EXPECT_EQ(r.ok(), c.error.empty());
}

const std::string kNotFound = R"(exec: "pf": executable file not found in %PATH%)";
const std::string kRelative =
    R"(exec: "pf": cannot run executable found relative to current directory)";

TEST(LookPathPosix, Table) {
  const Case cases[] = {
      {"first executable along PATH wins",
       "pf",
       {{"PATH", "/a:/b:/c"}},
       {{"/b/pf", X}, {"/c/pf", X}},
       {},
       "/b/pf",
       ""},
      {"a directory does not count",
       "pf",
       {{"PATH", "/a:/b"}},
       {{"/a/pf", D}, {"/b/pf", X}},
       {},
       "/b/pf",
       ""},
      {"a file without an execute bit does not count",
       "pf",
       {{"PATH", "/a:/b"}},
       {{"/a/pf", F}, {"/b/pf", X}},
       {},
       "/b/pf",
       ""},
      {"the working directory is not searched",
       "pf",
       {{"PATH", "/a"}},
       {{"./pf", X}, {"pf", X}},
       {},
       "",
       kNotFound},
      {"nothing found", "pf", {{"PATH", "/a:/b"}}, {{"/a/pf", F}, {"/b/pf", D}}, {}, "", kNotFound},
      {"PATH unset", "pf", {}, {{"./pf", X}}, {}, "", kNotFound},
      {"PATH empty", "pf", {{"PATH", ""}}, {{"./pf", X}}, {}, "", kNotFound},
      {"first match from an empty entry is refused",
       "pf",
       {{"PATH", "/a::/b"}},
       {{"./pf", X}, {"/b/pf", X}},
       {},
       "",
       kRelative},
      {"first match from a trailing empty entry is refused",
       "pf",
       {{"PATH", "/a:"}},
       {{"./pf", X}},
       {},
       "",
       kRelative},
      {"first match from \".\" is refused",
       "pf",
       {{"PATH", ".:/b"}},
       {{"./pf", X}, {"/b/pf", X}},
       {},
       "",
       kRelative},
      {"first match from a relative directory is refused",
       "pf",
       {{"PATH", "bin:/b"}},
       {{"bin/pf", X}, {"/b/pf", X}},
       {},
       "",
       kRelative},
      {"a relative entry without a match is passed over",
       "pf",
       {{"PATH", ".:bin::/b"}},
       {{"/b/pf", X}},
       {},
       "/b/pf",
       ""},
      {"absolute match before the relative entry",
       "pf",
       {{"PATH", "/b:."}},
       {{"./pf", X}, {"/b/pf", X}},
       {},
       "/b/pf",
       ""},
      {"a name with a slash is used directly",
       "./pf",
       {{"PATH", "/b"}},
       {{"./pf", X}, {"/b/pf", X}},
       {},
       "./pf",
       ""},
      {"a relative name with a directory is used directly",
       "bin/pf",
       {{"PATH", "/b"}},
       {{"bin/pf", X}},
       {},
       "bin/pf",
       ""},
      {"an absolute name is used directly", "/opt/pf", {}, {{"/opt/pf", X}}, {}, "/opt/pf", ""},
      {"a name with a slash is not searched for",
       "bin/pf",
       {{"PATH", "/b"}},
       {{"/b/bin/pf", X}},
       {},
       "",
       R"(exec: "bin/pf": file does not exist)"},
      {"a named directory does not count",
       "/opt/pf",
       {},
       {{"/opt/pf", D}},
       {},
       "",
       R"(exec: "/opt/pf": file does not exist)"},
      {"a named file without an execute bit does not count",
       "./pf",
       {},
       {{"./pf", F}},
       {},
       "",
       R"(exec: "./pf": file does not exist)"},
      {"backslashes are no separators and are doubled in the error",
       "a\\pf",
       {{"PATH", "/b"}},
       {{"a\\pf", X}},
       {},
       "",
       R"(exec: "a\\pf": executable file not found in %PATH%)"},
      {"a bare name holding a backslash is found along PATH",
       "a\\pf",
       {{"PATH", "/b"}},
       {{"/b/a\\pf", X}},
       {},
       "/b/a\\pf",
       ""},
      {"the empty name finds nothing",
       "",
       {{"PATH", "/b"}},
       {{"/b/", D}},
       {},
       "",
       R"(exec: "": executable file not found in %PATH%)"},
  };
  for (const auto& c : cases) check(c, lookPathPosix);
}

TEST(LookPathWindows, Extensions) {
  EXPECT_EQ(windowsExtensions(std::nullopt),
            (std::vector<std::string>{".com", ".exe", ".bat", ".cmd"}));
  EXPECT_EQ(windowsExtensions(std::string()),
            (std::vector<std::string>{".com", ".exe", ".bat", ".cmd"}));
  EXPECT_EQ(windowsExtensions(std::string(".EXE;;Cmd;.Ps1;")),
            (std::vector<std::string>{".exe", ".cmd", ".ps1"}));
  EXPECT_EQ(windowsExtensions(std::string(";")), std::vector<std::string>{});
}

TEST(LookPathWindows, Table) {
  const auto noDot =
      std::pair<const std::string, std::string>{"NoDefaultCurrentDirectoryInExePath", ""};
  const Case cases[] = {
      {"found along PATH with the first extension that exists",
       "pf",
       {{"PATH", "C:\\a;C:\\b"}},
       {{"C:\\b\\pf.bat", F}, {"C:\\b\\pf.exe", F}},
       {},
       "C:\\b\\pf.exe",
       ""},
      {"the bare name itself is not tried",
       "pf",
       {{"PATH", "C:\\a;C:\\b"}},
       {{"C:\\a\\pf", F}, {"C:\\b\\pf.cmd", F}},
       {},
       "C:\\b\\pf.cmd",
       ""},
      {"a name with an extension is tried as it is first",
       "pf.exe",
       {{"PATH", "C:\\a"}},
       {{"C:\\a\\pf.exe", F}, {"C:\\a\\pf.exe.com", F}},
       {},
       "C:\\a\\pf.exe",
       ""},
      {"then with the extensions appended",
       "pf.v2",
       {{"PATH", "C:\\a"}},
       {{"C:\\a\\pf.v2.exe", F}},
       {},
       "C:\\a\\pf.v2.exe",
       ""},
      {"PATHEXT is lower-cased and dotted",
       "pf",
       {{"PATH", "C:\\a"}, {"PATHEXT", "PS1;.EXE"}},
       {{"C:\\a\\pf.exe", F}, {"C:\\a\\pf.ps1", F}, {"C:\\a\\pf.com", F}},
       {},
       "C:\\a\\pf.ps1",
       ""},
      {"an empty PATHEXT gives the defaults",
       "pf",
       {{"PATH", "C:\\a"}, {"PATHEXT", ""}},
       {{"C:\\a\\pf.com", F}},
       {},
       "C:\\a\\pf.com",
       ""},
      {"directories do not count",
       "pf",
       {{"PATH", "C:\\a;C:\\b"}},
       {{"C:\\a\\pf.com", D}, {"C:\\b\\pf.exe", F}},
       {},
       "C:\\b\\pf.exe",
       ""},
      {"the current directory alone is refused",
       "pf",
       {{"PATH", "C:\\a"}},
       {{".\\pf.exe", F}},
       {},
       "",
       kRelative},
      {"the current directory alone is refused also without PATH",
       "pf",
       {},
       {{".\\pf.exe", F}},
       {},
       "",
       kRelative},
      {"the current directory and a different PATH file is refused",
       "pf",
       {{"PATH", "C:\\a"}},
       {{".\\pf.exe", F}, {"C:\\a\\pf.exe", F}},
       {{".\\pf.exe", "one"}, {"C:\\a\\pf.exe", "two"}},
       "",
       kRelative},
      {"the current directory file found again along PATH is run from PATH",
       "pf",
       {{"PATH", "C:\\x;C:\\work"}},
       {{".\\pf.exe", F}, {"C:\\work\\pf.exe", F}},
       {{".\\pf.exe", "one"}, {"C:\\work\\pf.exe", "one"}},
       "C:\\work\\pf.exe",
       ""},
      {"only the first PATH match is compared",
       "pf",
       {{"PATH", "C:\\x;C:\\work"}},
       {{".\\pf.exe", F}, {"C:\\x\\pf.exe", F}, {"C:\\work\\pf.exe", F}},
       {{".\\pf.exe", "one"}, {"C:\\work\\pf.exe", "one"}, {"C:\\x\\pf.exe", "two"}},
       "",
       kRelative},
      {"NoDefaultCurrentDirectoryInExePath turns the current directory off",
       "pf",
       {{"PATH", "C:\\a"}, noDot},
       {{".\\pf.exe", F}},
       {},
       "",
       kNotFound},
      {"NoDefaultCurrentDirectoryInExePath, PATH match used",
       "pf",
       {{"PATH", "C:\\a"}, noDot},
       {{".\\pf.exe", F}, {"C:\\a\\pf.exe", F}},
       {},
       "C:\\a\\pf.exe",
       ""},
      {"a relative PATH entry is refused",
       "pf",
       {{"PATH", "bin;C:\\a"}, noDot},
       {{"bin\\pf.exe", F}, {"C:\\a\\pf.exe", F}},
       {},
       "",
       kRelative},
      {"a drive-relative PATH entry is refused",
       "pf",
       {{"PATH", "D:tools;C:\\a"}, noDot},
       {{"D:tools\\pf.exe", F}, {"C:\\a\\pf.exe", F}},
       {},
       "",
       kRelative},
      {"a relative PATH entry that is the current-directory file is refused",
       "pf",
       {{"PATH", ".;C:\\a"}},
       {{".\\pf.exe", F}, {"C:\\a\\pf.exe", F}},
       {{".\\pf.exe", "one"}, {"C:\\a\\pf.exe", "one"}},
       "",
       kRelative},
      {"UNC entries and trailing separators",
       "pf",
       {{"PATH", "\\\\srv\\share\\;C:\\a\\"}},
       {{"\\\\srv\\share\\pf.exe", F}},
       {},
       "\\\\srv\\share\\pf.exe",
       ""},
      {"quoted entries may hold \";\"",
       "pf",
       {{"PATH", "\"C:\\odd;dir\";C:\\a"}},
       {{"C:\\odd;dir\\pf.exe", F}, {"C:\\a\\pf.exe", F}},
       {},
       "C:\\odd;dir\\pf.exe",
       ""},
      {"empty entries are relative but find nothing here",
       "pf",
       {{"PATH", ";;C:\\a"}, noDot},
       {{"C:\\a\\pf.exe", F}},
       {},
       "C:\\a\\pf.exe",
       ""},
      {"nothing found", "pf", {{"PATH", "C:\\a"}}, {}, {}, "", kNotFound},
      {"a name with a backslash is used directly",
       "tools\\pf",
       {{"PATH", "C:\\a"}},
       {{"tools\\pf.exe", F}, {"C:\\a\\tools\\pf.exe", F}},
       {},
       "tools\\pf.exe",
       ""},
      {"a name with a slash is used directly",
       ".\\pf.exe",
       {{"PATH", "C:\\a"}},
       {{".\\pf.exe", F}},
       {},
       ".\\pf.exe",
       ""},
      {"a name with a drive prefix is used directly",
       "C:pf",
       {{"PATH", "C:\\a"}},
       {{"C:pf.exe", F}, {"C:\\a\\C:pf.exe", F}},
       {},
       "C:pf.exe",
       ""},
      {"an absolute name with its extension",
       "C:\\t\\pf.exe",
       {},
       {{"C:\\t\\pf.exe", F}},
       {},
       "C:\\t\\pf.exe",
       ""},
      {"a dot in a directory is no extension",
       "C:\\v1.2\\pf",
       {},
       {{"C:\\v1.2\\pf", F}, {"C:\\v1.2\\pf.bat", F}},
       {},
       "C:\\v1.2\\pf.bat",
       ""},
      {"a name with a directory part that does not exist",
       "C:\\t\\pf",
       {{"PATH", "C:\\t"}},
       {{"C:\\t\\pf", F}},
       {},
       "",
       R"(exec: "C:\\t\\pf": file does not exist)"},
      {"a named directory does not count",
       "C:\\t\\pf.exe",
       {},
       {{"C:\\t\\pf.exe", D}},
       {},
       "",
       R"(exec: "C:\\t\\pf.exe": file does not exist)"},
  };
  for (const auto& c : cases) check(c, lookPathWindows);
}

}  // namespace
}  // namespace pf
