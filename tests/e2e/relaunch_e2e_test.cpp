// Runs the built program in fresh directories and checks its output, its exit status and the
// background copies it starts. Orphaned copies are adopted by this process (child subreaper),
// so every one of them can be ended and reaped by its process id.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using pf::test::count;
using pf::test::readFile;

const std::string kProgram = PF_PROGRAM;
const std::string kBanner = "msg=\"端口转发软件开始运行!\"";
constexpr auto kDeadline = std::chrono::seconds(60);

std::string usage(const std::string& name) {
  return "Usage of " + name + ":\n  -d\trun app as a daemon with -d=true.\n";
}

std::string readLink(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::read_symlink(path, ec);
  return ec ? std::string() : p.string();
}

Args procList(pid_t pid, const char* what) {
  const std::string raw = readFile("/proc/" + std::to_string(pid) + "/" + what);
  Args out;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// Running, that is neither gone nor a zombie.
bool running(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Live processes whose working directory is `dir`.
std::set<pid_t> processesIn(const std::string& dir) {
  std::set<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (readLink("/proc/" + std::string(e->d_name) + "/cwd") == dir &&
        running(static_cast<pid_t>(pid))) {
      out.insert(static_cast<pid_t>(pid));
    }
  }
  ::closedir(d);
  return out;
}

template <class F>
bool waitUntil(F done) {
  const auto end = Clock::now() + kDeadline;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Exit status of a child (adopted or not), or nothing when it does not end in time.
std::optional<int> waitExit(pid_t pid) {
  int status = 0;
  const bool ended = waitUntil([&] {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno != EINTR);
  });
  if (!ended || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

struct Ran {
  std::optional<int> status;  // nothing when it did not end in time
  std::string out;
  std::string err;
};

struct Started {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

class RelaunchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  void SetUp() override {
    // Inherited by every program started here; no copy may hold it.
    ASSERT_EQ(::pipe(leak_), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(leak_[0], &st), 0);
    leakLink_ = "pipe:[" + std::to_string(st.st_ino) + "]";
    dir_ = newDir();
  }

  void TearDown() override {
    std::set<pid_t> victims(started_.begin(), started_.end());
    for (const auto& d : dirs_) {
      for (pid_t p : processesIn(d)) victims.insert(p);
    }
    for (pid_t p : victims) ::kill(p, SIGKILL);
    for (pid_t p : victims) {
      if (::waitpid(p, nullptr, 0) < 0) waitUntil([p] { return !running(p); });
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    for (const auto& d : dirs_) {
      EXPECT_TRUE(processesIn(d).empty()) << d;
      std::error_code ec;
      fs::remove_all(d, ec);
    }
    ::close(leak_[0]);
    ::close(leak_[1]);
  }

  // A fresh directory with an empty rule file.
  std::string newDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pf_relaunch_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return {};
    }
    std::string dir = fs::canonical(tmpl).string();
    dirs_.push_back(dir);
    std::ofstream(dir + "/portForward.conf").flush();
    return dir;
  }

  // Starts the program in `dir` with the given argument list (argv[0] included) and environment.
  // With `unread`, nobody reads its standard output and error: every write there fails.
  Started start(const std::string& dir, const Args& argv, const std::vector<std::string>& env,
                bool unread = false) {
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    if (unread) {
      ::close(out[0]);
      ::close(err[0]);
      out[0] = err[0] = -1;
    }
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    std::vector<char*> ev;
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Standard input is the leak pipe too, so a copy that keeps it shows.
      if (::dup2(leak_[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 ||
          ::chdir(dir.c_str()) != 0) {
        ::_exit(126);
      }
      ::execve(kProgram.c_str(), av.data(), ev.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    EXPECT_GT(pid, 0);
    started_.push_back(pid);
    return {pid, out[0], err[0]};
  }

  // Collects everything `s` writes and its exit status.
  static Ran finish(const Started& s) {
    Ran r;
    pollfd fds[2] = {{s.out, POLLIN, 0}, {s.err, POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    int open = (s.out >= 0 ? 1 : 0) + (s.err >= 0 ? 1 : 0);
    const auto end = Clock::now() + kDeadline;
    while (open > 0 && Clock::now() < end) {
      if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          into[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    for (auto& f : fds) {
      if (f.fd >= 0) ::close(f.fd);
    }
    r.status = open == 0 ? waitExit(s.pid) : std::nullopt;
    return r;
  }

  static std::vector<std::string> environment(std::optional<std::string> path) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("PATH=")) continue;
      env.emplace_back(*e);
    }
    if (path) env.push_back("PATH=" + *path);
    return env;
  }

  Ran run(const std::string& dir, const Args& argv, std::optional<std::string> path = "/usr/bin") {
    return finish(start(dir, argv, environment(std::move(path))));
  }

  // The process id of the copy announced in `out` for the program name `name`.
  static pid_t announced(const std::string& out, const std::string& name) {
    const std::string head = name + " [PID] ";
    const std::string tail = " running...\n";
    if (!out.starts_with(head) || !out.ends_with(tail)) return -1;
    const std::string digits = out.substr(head.size(), out.size() - head.size() - tail.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return static_cast<pid_t>(std::stol(digits));
  }

  // The banner of a running program shows up in the log file of `dir`.
  static bool bannerLogged(const std::string& dir) {
    return waitUntil(
        [&] { return readFile(dir + "/portForward.log").find(kBanner) != std::string::npos; });
  }

  // A copy runs in the foreground role in `dir`, with its standard streams on the null device and
  // none of this test's descriptors.
  void expectLiveCopy(const std::string& dir, pid_t pid) {
    ASSERT_TRUE(bannerLogged(dir));
    EXPECT_TRUE(running(pid));
    EXPECT_EQ(readLink("/proc/" + std::to_string(pid) + "/cwd"), dir);
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 3; ++fd) {
      EXPECT_EQ(readLink(fdDir + std::to_string(fd)), "/dev/null") << "fd " << fd;
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fdDir, ec)) {
      EXPECT_NE(readLink(e.path().string()), leakLink_) << e.path();
    }
    EXPECT_EQ(processesIn(dir), std::set<pid_t>{pid});
    EXPECT_EQ(count(readFile(dir + "/portForward.log"), kBanner), 1u);
  }

  std::string dir_;
  std::vector<std::string> dirs_;
  std::vector<pid_t> started_;
  int leak_[2] = {-1, -1};
  std::string leakLink_;
};

TEST_F(RelaunchTest, DaemonFlagStartsACopyInTheSameDirectory) {
  const Args spellings[] = {{"-d"}, {"--d"}, {"-d=true"}, {"-d=1"}, {"-d=T"}, {"--d=TRUE"}};
  for (const auto& flag : spellings) {
    SCOPED_TRACE(flag.front());
    const std::string dir = newDir();
    Args argv{kProgram};
    argv.insert(argv.end(), flag.begin(), flag.end());
    const Ran r = run(dir, argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const pid_t copy = announced(r.out, kProgram);
    ASSERT_GT(copy, 0) << r.out;
    started_.push_back(copy);
    expectLiveCopy(dir, copy);
    EXPECT_EQ(procList(copy, "cmdline"), Args{kProgram});
  }
}

TEST_F(RelaunchTest, CopyGetsTheRemainingArgumentsAndTheEnvironment) {
  struct Case {
    Args args;
    Args handedOver;
  };
  const Case cases[] = {
      {{"-d", "a", "b"}, {"a", "b"}},
      {{"-d", "true"}, {"true"}},
      {{"-d", "--"}, {}},
      {{"-d", "", "a b", "-x", "\xff\xfe", "c\\\"d"}, {"", "a b", "-x", "\xff\xfe", "c\\\"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::string dir = newDir();
    Args argv{kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto env = environment("/usr/bin");
    env.emplace_back("PF_E2E_MARK=one two");
    const Ran r = finish(start(dir, argv, env));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const pid_t copy = announced(r.out, kProgram);
    ASSERT_GT(copy, 0) << r.out;
    started_.push_back(copy);
    expectLiveCopy(dir, copy);
    Args expected{kProgram};
    expected.insert(expected.end(), c.handedOver.begin(), c.handedOver.end());
    EXPECT_EQ(procList(copy, "cmdline"), expected);
    const Args copyEnv = procList(copy, "environ");
    EXPECT_NE(std::find(copyEnv.begin(), copyEnv.end(), "PF_E2E_MARK=one two"), copyEnv.end());
    EXPECT_NE(std::find(copyEnv.begin(), copyEnv.end(), "PATH=/usr/bin"), copyEnv.end());
  }
}

TEST_F(RelaunchTest, DaemonFlagAfterDoubleDashRelaunchesTwice) {
  const Ran r = run(dir_, {kProgram, "-d", "--", "-d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const pid_t first = announced(r.out, kProgram);
  ASSERT_GT(first, 0) << r.out;
  started_.push_back(first);
  // The first copy relaunches in turn and ends with status 0; it is adopted here.
  EXPECT_EQ(waitExit(first), 0);
  ASSERT_TRUE(bannerLogged(dir_));
  const std::set<pid_t> live = processesIn(dir_);
  ASSERT_EQ(live.size(), 1u);
  const pid_t second = *live.begin();
  started_.push_back(second);
  EXPECT_NE(second, first);
  expectLiveCopy(dir_, second);
  EXPECT_EQ(procList(second, "cmdline"), Args{kProgram});
}

TEST_F(RelaunchTest, CopyThatRejectsItsArgumentsLeavesNothing) {
  const Ran r = run(dir_, {kProgram, "-d", "--", "-x"});
  EXPECT_EQ(r.status, 0);
  const pid_t copy = announced(r.out, kProgram);
  ASSERT_GT(copy, 0) << r.out;
  started_.push_back(copy);
  EXPECT_EQ(waitExit(copy), 2);
  EXPECT_FALSE(fs::exists(dir_ + "/portForward.log"));
  EXPECT_TRUE(processesIn(dir_).empty());
}

TEST_F(RelaunchTest, WithoutATrueFlagTheProgramRunsInTheForeground) {
  const Args cases[] = {{}, {"-d=false"}, {"-d=0"}, {"-d=F"}, {"-d", "-d=false"}, {"x", "-d"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const std::string dir = newDir();
    Args argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    const Started s = start(dir, argv, environment("/usr/bin"));
    ASSERT_TRUE(bannerLogged(dir));
    EXPECT_TRUE(running(s.pid));
    EXPECT_EQ(processesIn(dir), std::set<pid_t>{s.pid});
    ::kill(s.pid, SIGKILL);
    const Ran r = finish(s);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("[PID]"), std::string::npos);
  }
}

TEST_F(RelaunchTest, HelpAndErrorsWriteOnlyToStandardError) {
  struct Case {
    Args args;
    std::string err;
    int status;
  };
  const std::string u = usage(kProgram);
  const Case cases[] = {
      {{"-h"}, u, 0},
      {{"-help"}, u, 0},
      {{"--help"}, u, 0},
      {{"-h=1"}, u, 0},
      {{"-d", "-h"}, u, 0},
      {{"-x"}, "flag provided but not defined: -x\n" + u, 2},
      {{"-D"}, "flag provided but not defined: -D\n" + u, 2},
      {{"-d=yes"}, "invalid boolean value \"yes\" for -d: parse error\n" + u, 2},
      {{"-d="}, "invalid boolean value \"\" for -d: parse error\n" + u, 2},
      {{"-d=true=false"}, "invalid boolean value \"true=false\" for -d: parse error\n" + u, 2},
      {{"---d"}, "bad flag syntax: ---d\n" + u, 2},
      {{"-=x"}, "bad flag syntax: -=x\n" + u, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::string dir = newDir();
    Args argv{kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Ran r = run(dir, argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(dir + "/portForward.log"));
    EXPECT_TRUE(processesIn(dir).empty());
  }
  // The usage text names the program as it was started.
  const Ran r = run(dir_, {"some/other name", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, usage("some/other name"));
}

TEST_F(RelaunchTest, FailedWritesLeaveTheExitStatus) {
  struct Case {
    Args args;
    int status;
  };
  const Case cases[] = {{{"-h"}, 0}, {{"-x"}, 2}, {{"-d"}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::string dir = newDir();
    Args argv{kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Started s = start(dir, argv, environment("/usr/bin"), true);
    EXPECT_EQ(waitExit(s.pid), c.status);
  }
  // The copy started by -d runs all the same.
  const std::string dir = dirs_.back();
  ASSERT_TRUE(bannerLogged(dir));
  const std::set<pid_t> live = processesIn(dir);
  ASSERT_EQ(live.size(), 1u);
  started_.push_back(*live.begin());
}

TEST_F(RelaunchTest, ProgramLookupFailures) {
  // An executable file the system refuses to run.
  ASSERT_TRUE(std::ofstream(dir_ + "/bad") << "not a program\n");
  fs::permissions(dir_ + "/bad", fs::perms::owner_all);
  fs::create_symlink(kProgram, dir_ + "/portForward");
  const std::string noExec = std::generic_category().message(ENOEXEC);
  struct Case {
    std::string name;
    std::optional<std::string> path;
    std::string error;
  };
  const Case cases[] = {
      {"portForward", "/nonexistent",
       R"(exec: "portForward": executable file not found in %PATH%)"},
      {"portForward", std::nullopt, R"(exec: "portForward": executable file not found in %PATH%)"},
      {"portForward", ".",
       R"(exec: "portForward": cannot run executable found relative to current directory)"},
      {"portForward", "/nonexistent::/usr/bin",
       R"(exec: "portForward": cannot run executable found relative to current directory)"},
      {"pf\\x", "/nonexistent", R"(exec: "pf\\x": executable file not found in %PATH%)"},
      {"./nothere", "/usr/bin", R"(exec: "./nothere": file does not exist)"},
      {"./bad", "/usr/bin", "fork/exec ./bad: " + noExec},
      {dir_ + "/bad", "/usr/bin", "fork/exec " + dir_ + "/bad: " + noExec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " PATH=" + c.path.value_or("(unset)"));
    const Ran r = finish(start(dir_, {c.name, "-d", "a"}, environment(c.path)));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "start " + c.name + " failed, error: " + c.error + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dir_ + "/portForward.log"));
    EXPECT_TRUE(processesIn(dir_).empty());
  }
}

TEST_F(RelaunchTest, ProgramFoundAlongPathOrByItsDirectory) {
  // A bare name found along PATH under an absolute directory, and a relative name that is used
  // as it stands whatever PATH holds.
  const std::string bin = newDir();
  fs::create_symlink(kProgram, bin + "/portForward");
  // Along PATH, neither a file without an execute bit nor a directory counts.
  const std::string skipped = newDir();
  ASSERT_TRUE(std::ofstream(skipped + "/portForward") << "#!/bin/sh\n");
  fs::permissions(skipped + "/portForward", fs::perms::owner_read | fs::perms::owner_write);
  const std::string dirs = newDir();
  fs::create_directory(dirs + "/portForward");
  struct Case {
    std::string name;
    std::string path;
  };
  const Case cases[] = {
      {"portForward", "/nonexistent:" + bin},
      {"portForward", skipped + ":" + dirs + ":" + bin},
      {"./portForward", "/nonexistent"},
      {"sub/../portForward", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " PATH=" + c.path);
    const std::string dir = newDir();
    fs::create_directory(dir + "/sub");
    fs::create_symlink(kProgram, dir + "/portForward");
    const Ran r = finish(start(dir, {c.name, "-d", "x"}, environment(c.path)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const pid_t copy = announced(r.out, c.name);
    ASSERT_GT(copy, 0) << r.out;
    started_.push_back(copy);
    expectLiveCopy(dir, copy);
    EXPECT_EQ(procList(copy, "cmdline"), (Args{c.name, "x"}));
  }
}

}  // namespace
