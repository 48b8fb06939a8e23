// Set-up of the log in a process of its own (log_probe): the log file, its fallback to standard
// error and the layouts of the time stamps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tests/log/log_test_support.h"

extern char** environ;

namespace {

using pf::testing::readFile;
using pf::testing::splitLines;
using pf::testing::stampWithin;
using pf::testing::TempDir;
using pf::testing::writeFile;

struct ProbeRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
  std::time_t started = 0;
  std::time_t ended = 0;
};

// Runs log_probe in `cwd` with TZ set to `tz` and the given umask, capturing its output.
ProbeRun runProbe(const std::string& cwd, const std::string& tz, mode_t mask) {
  TempDir capture;
  const std::string outPath = capture.file("stdout");
  const std::string errPath = capture.file("stderr");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TZ=", 3) != 0) env.emplace_back(*e);
  env.push_back("TZ=" + tz);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string probe = PF_LOG_PROBE;
  char* argv[] = {probe.data(), nullptr};

  ProbeRun run;
  run.started = std::time(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) < 0)
      ::_exit(126);
    ::umask(mask);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  if (pid <= 0) return run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "log_probe did not finish";
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.ended = std::time(nullptr);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

// Checks `line` is `time="<stamp>" <rest>` with a stamp from the run, and returns <rest>.
std::string afterStamp(const std::string& line, const ProbeRun& run, long offset, bool rfc3339) {
  const std::size_t close = line.find("\" ");
  if (line.compare(0, 6, "time=\"") != 0 || close == std::string::npos) {
    ADD_FAILURE() << "no time pair in: " << line;
    return line;
  }
  const std::string stamp = line.substr(6, close - 6);
  EXPECT_TRUE(stampWithin(stamp, run.started, run.ended, offset, rfc3339))
      << "stamp " << stamp << " in " << line;
  return line.substr(close + 2);
}

const char kBanner[] = "level=debug msg=\"端口转发软件开始运行!\"";
const char kTally[] = "level=info msg=\"当前连接总数:3\"";

TEST(LogInit, FallsBackToStandardErrorWhenTheFileCannotOpen) {
  struct Zone {
    const char* tz;
    long offset;
    const char* suffix;
  };
  const Zone zones[] = {
      {"UTC0", 0, "Z"},
      {"CST-8", 8 * 3600, "+08:00"},
      {"<-0330>3:30", -(3 * 3600 + 30 * 60), "-03:30"},
  };
  for (const Zone& z : zones) {
    SCOPED_TRACE(z.tz);
    TempDir dir;
    // A directory of that name cannot be opened for writing.
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("portForward.log")));
    const ProbeRun run = runProbe(dir.path().string(), z.tz, 022);
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    const auto lines = splitLines(run.err);
    ASSERT_EQ(lines.size(), 3u) << run.err;
    ASSERT_EQ(run.err.back(), '\n');
    const std::string& first = lines[0];
    EXPECT_EQ(afterStamp(first, run, z.offset, true),
              "level=info msg=\"打开日志文件失败，默认输出到stderr\"");
    const std::size_t stampEnd = first.find("\" ");
    ASSERT_NE(stampEnd, std::string::npos);
    EXPECT_EQ(first.substr(stampEnd - std::strlen(z.suffix), std::strlen(z.suffix)), z.suffix);
    EXPECT_EQ(afterStamp(lines[1], run, z.offset, false), kBanner);
    EXPECT_EQ(afterStamp(lines[2], run, z.offset, false), kTally);

    // Nothing was created beside the directory.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"portForward.log"});
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("portForward.log")));
  }
}

TEST(LogInit, CreatesTheFileWithMode0666LessTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  for (const Case c : {Case{0, 0666}, Case{022, 0644}, Case{077, 0600}}) {
    SCOPED_TRACE(c.umask);
    TempDir dir;
    const ProbeRun run = runProbe(dir.path().string(), "CST-8", c.umask);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "cloexec=1\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("portForward.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    const auto lines = splitLines(readFile(dir.file("portForward.log")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(afterStamp(lines[0], run, 8 * 3600, false), kBanner);
    EXPECT_EQ(afterStamp(lines[1], run, 8 * 3600, false), kTally);
  }
}

TEST(LogInit, AppendsToAnExistingFile) {
  TempDir dir;
  const std::string path = dir.file("portForward.log");
  const std::string old = "old content, kept as it is\nsecond old line\n";
  writeFile(path, old);
  ::chmod(path.c_str(), 0640);

  const ProbeRun first = runProbe(dir.path().string(), "UTC0", 0);
  const ProbeRun second = runProbe(dir.path().string(), "UTC0", 0);
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_EQ(first.err + second.err, "");

  const std::string content = readFile(path);
  ASSERT_EQ(content.compare(0, old.size(), old), 0) << content;
  const auto lines = splitLines(content.substr(old.size()));
  ASSERT_EQ(lines.size(), 4u) << content;
  EXPECT_EQ(afterStamp(lines[0], first, 0, false), kBanner);
  EXPECT_EQ(afterStamp(lines[1], first, 0, false), kTally);
  EXPECT_EQ(afterStamp(lines[2], second, 0, false), kBanner);
  EXPECT_EQ(afterStamp(lines[3], second, 0, false), kTally);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";
}

}  // namespace
