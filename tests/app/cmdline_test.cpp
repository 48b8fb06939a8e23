/*
 * Checks a program's start-up path: arguments are parsed into a kind of command, and a decision
 * turns that into output, an exit status and possibly a relaunched copy. The relaunch goes through
 * a fake starter that records its arguments, so no process is started. The command line built for
 * a Windows copy is split again and compared with the original arguments, by a small model of the
 * C runtime's rules on every platform and also by the system's parser on Windows. The last tests
 * cover how the program gets its own arguments, which differs by platform.
 */
#include "app/cmdline.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/relaunch.h"

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "log/utf16.h"
#else
#include <unistd.h>
#endif

namespace pf {
using namespace pf::app;
namespace {

using Args = std::vector<std::string>;

// The usage text for the name "prog", which the decision tests expect after each flag error and
// alone for help.
const std::string kUsage = "Usage of prog:\n  -d\trun app as a daemon with -d=true.\n";

// One row of the parsing table. errorLine is empty unless the kind is error, and `remaining` holds
// the arguments left after the flags.
struct ParseCase {
  Args args;
  CommandKind kind;
  std::string errorLine;
  Args remaining;
};

// The rows fix the flag rules: one or two dashes mean the same, a repeated `-d` takes its last
// value, and the first argument that is not a flag ends parsing. A "--" also ends it and is itself
// dropped, so "-d -- --" leaves one "--".
TEST(ParseCommandLine, Table) {
  const ParseCase cases[] = {
      {{}, CommandKind::foreground, "", {}},
      {{"-d"}, CommandKind::relaunch, "", {}},
      {{"--d"}, CommandKind::relaunch, "", {}},
      {{"-d=1"}, CommandKind::relaunch, "", {}},
      {{"-d=t"}, CommandKind::relaunch, "", {}},
      {{"-d=T"}, CommandKind::relaunch, "", {}},
      {{"-d=TRUE"}, CommandKind::relaunch, "", {}},
      {{"-d=true"}, CommandKind::relaunch, "", {}},
      {{"--d=True"}, CommandKind::relaunch, "", {}},
      {{"-d=0"}, CommandKind::foreground, "", {}},
      {{"-d=f"}, CommandKind::foreground, "", {}},
      {{"-d=F"}, CommandKind::foreground, "", {}},
      {{"-d=FALSE"}, CommandKind::foreground, "", {}},
      {{"-d=false"}, CommandKind::foreground, "", {}},
      {{"--d=False"}, CommandKind::foreground, "", {}},
      // The value of `d` only ever comes after "=": the next argument ends the flags.
      {{"-d", "true"}, CommandKind::relaunch, "", {"true"}},
      {{"-d", "false"}, CommandKind::relaunch, "", {"false"}},
      {{"-d", "a", "b"}, CommandKind::relaunch, "", {"a", "b"}},
      {{"-d", "a", "-x", "--", "-d=yes"}, CommandKind::relaunch, "", {"a", "-x", "--", "-d=yes"}},
      {{"-d", "--"}, CommandKind::relaunch, "", {}},
      {{"-d", "--", "-d"}, CommandKind::relaunch, "", {"-d"}},
      {{"-d", "--", "--"}, CommandKind::relaunch, "", {"--"}},
      {{"-d", "-", "x"}, CommandKind::relaunch, "", {"-", "x"}},
      {{"-d", ""}, CommandKind::relaunch, "", {""}},
      {{"-d", "-d=false"}, CommandKind::foreground, "", {}},
      {{"-d=false", "-d"}, CommandKind::relaunch, "", {}},
      {{"x", "-d"}, CommandKind::foreground, "", {"x", "-d"}},
      {{"-", "-d"}, CommandKind::foreground, "", {"-", "-d"}},
      {{"", "-d"}, CommandKind::foreground, "", {"", "-d"}},
      {{"--", "-d"}, CommandKind::foreground, "", {"-d"}},
      // Help requests, with or without a value, stop parsing before anything after them.
      {{"-h"}, CommandKind::help, "", {}},
      {{"-help"}, CommandKind::help, "", {}},
      {{"--h"}, CommandKind::help, "", {}},
      {{"--help"}, CommandKind::help, "", {}},
      {{"-h=1"}, CommandKind::help, "", {}},
      {{"-help="}, CommandKind::help, "", {}},
      {{"-d", "-h", "-x"}, CommandKind::help, "", {}},
      {{"-h", "-d=yes"}, CommandKind::help, "", {}},
      // Undefined names, case-sensitive, reported without their value.
      {{"-x"}, CommandKind::error, "flag provided but not defined: -x", {}},
      {{"-D"}, CommandKind::error, "flag provided but not defined: -D", {}},
      {{"-H"}, CommandKind::error, "flag provided but not defined: -H", {}},
      {{"--dd"}, CommandKind::error, "flag provided but not defined: -dd", {}},
      {{"-x=1"}, CommandKind::error, "flag provided but not defined: -x", {}},
      {{"--daemon=true"}, CommandKind::error, "flag provided but not defined: -daemon", {}},
      {{"-d", "-x", "-h"}, CommandKind::error, "flag provided but not defined: -x", {}},
      {{"-h=", "-x"}, CommandKind::help, "", {}},
      // Bad values of `d`.
      {{"-d=yes"}, CommandKind::error, R"(invalid boolean value "yes" for -d: parse error)", {}},
      {{"-d="}, CommandKind::error, R"(invalid boolean value "" for -d: parse error)", {}},
      {{"--d="}, CommandKind::error, R"(invalid boolean value "" for -d: parse error)", {}},
      {{"-d=true=false"},
       CommandKind::error,
       R"(invalid boolean value "true=false" for -d: parse error)",
       {}},
      {{"-d=tRUE"}, CommandKind::error, R"(invalid boolean value "tRUE" for -d: parse error)", {}},
      {{"-d= 1"}, CommandKind::error, R"(invalid boolean value " 1" for -d: parse error)", {}},
      {{"-d=\"1\""},
       CommandKind::error,
       R"(invalid boolean value "\"1\"" for -d: parse error)",
       {}},
      {{"-d=a\\b\tc"},
       CommandKind::error,
       R"(invalid boolean value "a\\b\tc" for -d: parse error)",
       {}},
      {{"-d", "-d=no", "-h"},
       CommandKind::error,
       R"(invalid boolean value "no" for -d: parse error)",
       {}},
      // Malformed flags: the whole argument is shown.
      {{"---d"}, CommandKind::error, "bad flag syntax: ---d", {}},
      {{"---"}, CommandKind::error, "bad flag syntax: ---", {}},
      {{"-=x"}, CommandKind::error, "bad flag syntax: -=x", {}},
      {{"--=x"}, CommandKind::error, "bad flag syntax: --=x", {}},
      {{"-="}, CommandKind::error, "bad flag syntax: -=", {}},
      {{"-d", "---h=1"}, CommandKind::error, "bad flag syntax: ---h=1", {}},
  };
  for (const auto& c : cases) {
    // The brackets keep an empty argument visible in the trace of a failing row: {"-d", ""} reads
    // "[-d][]".
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    const CommandLine got = parseCommandLine(c.args);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.errorLine, c.errorLine);
    // For help and errors the remaining arguments are not compared, so the empty lists in those
    // rows promise nothing.
    if (c.kind == CommandKind::foreground || c.kind == CommandKind::relaunch) {
      EXPECT_EQ(got.remaining, c.remaining);
    }
  }
}

// The name is neither quoted nor cut down to its last path component, and an empty one simply
// leaves a gap.
TEST(UsageText, IsTheTwoLinesWithTheNameAsGiven) {
  EXPECT_EQ(usageText("prog"), kUsage);
  EXPECT_EQ(usageText("C:\\tools\\portForward.exe"),
            "Usage of C:\\tools\\portForward.exe:\n  -d\trun app as a daemon with -d=true.\n");
  EXPECT_EQ(usageText(""), "Usage of :\n  -d\trun app as a daemon with -d=true.\n");
}

// Records what the relaunch was asked to start and answers with a set result.
struct FakeStarter {
  explicit FakeStarter(StartResult r = {}) : result(std::move(r)) {}

  StartResult result;
  int calls = 0;
  std::string name;
  Args remaining;

  // The returned function holds a pointer to this object, so the fake must outlive it. The
  // arguments arrive as a view and are copied, which lets the test read them after the call. A
  // further call would overwrite the name and arguments, and only `calls` would show it.
  Starter starter() {
    return [this](const std::string& n, std::span<const std::string> rest) {
      ++calls;
      name = n;
      remaining.assign(rest.begin(), rest.end());
      return result;
    };
  }
};

// One row of the decision table. `pid` and `startError` matter only in rows that reach the
// starter. An empty status means that no exit is asked for, as in the foreground rows, and
// handedOver is compared only when a start is expected.
struct DecideCase {
  Args args;
  long long pid;  // what the starter answers
  std::string startError;
  std::string out;
  std::string err;
  std::optional<int> status;
  int startCalls;
  Args handedOver;
};

// The rows fix which stream and status go with each outcome. Help goes to `err` with status 0 and
// flag errors to `err` with 2, while both results of a relaunch go to `out`, with 0 for a started
// copy and 1 for a failed start.
TEST(Decide, OutputsAndStatuses) {
  const std::string notFound = R"(exec: "prog": executable file not found in %PATH%)";
  const DecideCase cases[] = {
      {{}, 0, "", "", "", std::nullopt, 0, {}},
      {{"-d=false", "a"}, 0, "", "", "", std::nullopt, 0, {}},
      {{"-h"}, 0, "", "", kUsage, 0, 0, {}},
      {{"-x"}, 0, "", "", "flag provided but not defined: -x\n" + kUsage, 2, 0, {}},
      {{"-d=yes"},
       0,
       "",
       "",
       "invalid boolean value \"yes\" for -d: parse error\n" + kUsage,
       2,
       0,
       {}},
      {{"-=x"}, 0, "", "", "bad flag syntax: -=x\n" + kUsage, 2, 0, {}},
      {{"-d"}, 4242, "", "prog [PID] 4242 running...\n", "", 0, 1, {}},
      {{"-d", "a", "b"}, 7, "", "prog [PID] 7 running...\n", "", 0, 1, {"a", "b"}},
      {{"-d", "--", "-d"}, 7, "", "prog [PID] 7 running...\n", "", 0, 1, {"-d"}},
      {{"-d"}, 0, notFound, "start prog failed, error: " + notFound + "\n", "", 1, 1, {}},
      {{"--d=1", "x"},
       0,
       "fork/exec /bin/prog: permission denied",
       "start prog failed, error: fork/exec /bin/prog: permission denied\n",
       "",
       1,
       1,
       {"x"}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    // A new fake for each row lets the call count start at 0, so a row with 0 expected calls shows
    // that the starter was left alone.
    FakeStarter fake(StartResult{c.pid, c.startError});
    const Decision d = decide("prog", c.args, fake.starter());
    EXPECT_EQ(d.out, c.out);
    EXPECT_EQ(d.err, c.err);
    EXPECT_EQ(d.exitStatus, c.status);
    EXPECT_EQ(fake.calls, c.startCalls);
    if (c.startCalls > 0) {
      EXPECT_EQ(fake.name, "prog");
      EXPECT_EQ(fake.remaining, c.handedOver);
    }
  }
}

// The name reaches both the messages and the starter without quoting or escaping, blanks and
// backslashes included. The doubled backslash in the failure case is part of the starter's own
// error text, which is passed on as it came.
TEST(Decide, MessagesShowTheProgramNameUnchanged) {
  FakeStarter ok{{99, ""}};
  EXPECT_EQ(decide("./a b\\c", Args{"-d"}, ok.starter()).out, "./a b\\c [PID] 99 running...\n");
  EXPECT_EQ(ok.name, "./a b\\c");
  FakeStarter bad{{0, R"(exec: "a\\b": file does not exist)"}};
  EXPECT_EQ(decide("a\\b", Args{"-d"}, bad.starter()).out,
            "start a\\b failed, error: exec: \"a\\\\b\": file does not exist\n");
  FakeStarter help;
  EXPECT_EQ(decide("/opt/pf/portForward", Args{"-help"}, help.starter()).err,
            "Usage of /opt/pf/portForward:\n  -d\trun app as a daemon with -d=true.\n");
}

// How the C runtime splits a command line: the program name up to the first blank outside
// quotes, quotes only grouping; then arguments where 2n backslashes before a quote give n and
// the quote groups, 2n+1 give n and a literal quote, and other backslashes are literal.
Args splitLikeTheCRuntime(std::string_view line) {
  Args out;
  std::size_t i = 0;
  std::string cur;
  bool quoted = false;
  // In the program name a backslash is an ordinary character, even before a quote, so this part
  // needs a loop of its own.
  for (; i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else {
      cur += line[i];
    }
  }
  // The name is added even if it is empty, so the result has at least one element.
  out.push_back(cur);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    cur.clear();
    quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // Counts the whole run of backslashes first, because its meaning depends on whether a quote
      // follows. Before a quote, two give one backslash and the quote groups; three give one
      // backslash and a literal quote.
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        cur.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          cur += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        cur.append(slashes, '\\');
        // Takes one ordinary character after the run. The test is repeated because the run may
        // have reached the end of the line or an unquoted blank that ends the argument.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) cur += line[i++];
      }
    }
    // Also adds an empty argument: the pair "" enters the loop above, contributes no characters
    // and still counts.
    out.push_back(cur);
  }
  return out;
}

// Only blanks and quotes call for quoting here; `e\` stays bare. The argument c\"d needs three
// backslashes, one doubled plus one for the quote. When an argument is quoted, its trailing
// backslash is doubled, or it would escape the closing quote. Empty strings become "" so that they
// do not vanish.
TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(windowsCommandLine("pf", Args{"a", "b"}), "pf a b");
  EXPECT_EQ(windowsCommandLine("pf", Args{"a b", "c\\\"d", "e\\", ""}),
            R"(pf "a b" "c\\\"d" e\ "")");
  EXPECT_EQ(windowsCommandLine("C:\\Program Files\\pf.exe", Args{"x\\ y\\"}),
            R"("C:\Program Files\pf.exe" "x\ y\\")");
  EXPECT_EQ(windowsCommandLine("", Args{}), R"("")");
}

// Program names and argument lists for a started copy's command line.
const std::string kNames[] = {"pf", "C:\\Program Files\\pf.exe", ".\\pf", "\\\\srv\\s\\pf"};
// Groups what is hard to carry: empty arguments, blanks, backslashes at the end or before a blank,
// quotes with and without backslashes, control characters, and text that is not ASCII or not even
// UTF-8.
const Args kArgLists[] = {
    {},
    {""},
    {"", ""},
    {"a b", "\t", " "},
    {"\\", "\\\\", "a\\", "a\\ b\\", "\\\\ \\"},
    {"\"", "\"\"", "a\"b", "\\\"", "\\\\\"", "x\\\"y z"},
    {"-d", "--", "-d=true", "a\nb", "v\vw"},
    {"中文 参数", "\xff\xfe"},
};

// Pairs each name with each list, 32 command lines in all. A name has to survive the simpler rules
// for the first word, while the arguments follow the backslash rules.
TEST(WindowsCommandLine, TheCRuntimeGetsEveryArgumentBack) {
  for (const auto& name : kNames) {
    for (const auto& a : kArgLists) {
      const std::string line = windowsCommandLine(name, a);
      SCOPED_TRACE(line);
      Args expected{name};
      expected.insert(expected.end(), a.begin(), a.end());
      EXPECT_EQ(splitLikeTheCRuntime(line), expected);
    }
  }
}

#ifdef _WIN32
std::wstring widen(const std::string& s) { return logging::toUtf16(s); }

std::string narrow(const std::wstring& s) { return logging::toUtf8(s); }

// The copy splits its command line with the system's own parser (CommandLineToArgvW, in
// processArguments). A Windows command line is UTF-16: arguments that are not valid UTF-8
// cannot be carried and are left out.
TEST(WindowsCommandLine, TheSystemsParserGetsEveryArgumentBack) {
  for (const auto& name : kNames) {
    for (const auto& list : kArgLists) {
      Args a;
      for (const auto& arg : list) {
        // An argument is kept only if it comes back unchanged from UTF-16; the expected list below
        // is built from the same filtered arguments.
        if (narrow(widen(arg)) == arg) a.push_back(arg);
      }
      const std::string line = windowsCommandLine(name, a);
      SCOPED_TRACE(line);
      int n = 0;
      wchar_t** argv = ::CommandLineToArgvW(widen(line).c_str(), &n);
      // An assertion that stops the test is needed here, since the loop below would otherwise
      // index a null pointer. The parser allocates the array, and the caller has to release it
      // with LocalFree.
      ASSERT_NE(argv, nullptr);
      Args got;
      for (int i = 0; i < n; ++i) got.push_back(narrow(argv[i]));
      ::LocalFree(argv);
      Args expected{name};
      expected.insert(expected.end(), a.begin(), a.end());
      EXPECT_EQ(got, expected);
    }
  }
}

// Windows hands the program one command line; the arguments come from it, whatever argv says,
// split as the C runtime split them for main (ctest's arguments are plain ASCII, which the
// runtime's narrow argv carries unchanged).
TEST(ProcessArguments, SplitsTheProcesssCommandLine) {
  const Args fromRuntime(__argv, __argv + __argc);
  ASSERT_FALSE(fromRuntime.empty());
  EXPECT_EQ(processArguments(__argc, __argv), fromRuntime);
  // An argv that disagrees with the real command line, or none at all, must not change the result.
  std::string other = "other";
  char* argv[] = {other.data(), nullptr};
  EXPECT_EQ(processArguments(1, argv), fromRuntime);
  EXPECT_EQ(processArguments(0, nullptr), fromRuntime);
}
#else
// Elsewhere argv is taken byte by byte: the empty argument stays and the byte 0xff, which is not
// valid UTF-8, is not replaced. The strings are named variables because argv needs pointers to
// writable characters.
TEST(ProcessArguments, TakesArgvAsGiven) {
  std::string a0 = "prog";
  std::string a1 = "-d";
  std::string a2;
  std::string a3 = "\xff x";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  EXPECT_EQ(processArguments(4, argv), (Args{"prog", "-d", "", "\xff x"}));
}

// Linux only: the running program's file is read from /proc.
TEST(ProcessArguments, WithoutArgvNamesTheRunningProgram) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  // readlink does not end its result with a null character, so the length has to come from its
  // return value.
  const std::string self(buf, static_cast<std::size_t>(n));
  ASSERT_EQ(self.front(), '/');
  EXPECT_EQ(processArguments(0, nullptr), Args{self});
  // An argument count of 0 with an array holding just the null end marker must act like a null
  // argv: the program's path stands in as the only argument.
  char* empty[] = {nullptr};
  EXPECT_EQ(processArguments(0, empty), Args{self});
}
#endif

}  // namespace
}  // namespace pf
