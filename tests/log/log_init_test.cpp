// Set-up of the log in a process of its own (log_probe): the log file, its fallback to standard
// error and the layouts of the time stamps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/log_lines.h"

#ifdef _WIN32
#include <windows.h>

#include "log/utf16.h"
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

using pf::test::readFile;
using pf::test::stampWithin;
using pf::test::TempDir;
using pf::test::writeFile;

struct ProbeRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
  std::time_t started = 0;
  std::time_t ended = 0;
};

#ifdef _WIN32
std::wstring widen(const std::string& s) { return pf::logging::toUtf16(s); }

// log_probe.exe, built beside this program.
std::wstring probePath() {
  std::wstring self(MAX_PATH * 4, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  self.resize(n);
  return (std::filesystem::path(self).parent_path() / L"log_probe.exe").wstring();
}

HANDLE inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs log_probe in `cwd`, capturing its output. The log stamps lines in the system's zone
// there, which the probe shares with this process.
ProbeRun runProbe(const std::string& cwd) {
  TempDir capture;
  const HANDLE in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  const HANDLE out = inheritable(widen(capture.file("stdout")), GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = inheritable(widen(capture.file("stderr")), GENERIC_WRITE, CREATE_ALWAYS);
  ProbeRun run;
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot open the probe's streams";
    return run;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  std::wstring line = L"\"" + probePath() + L"\"";
  const std::wstring dir = widen(cwd);
  PROCESS_INFORMATION pi{};
  run.started = std::time(nullptr);
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        dir.c_str(), &si, &pi);
  ::CloseHandle(in);
  ::CloseHandle(out);
  ::CloseHandle(err);
  if (started == 0) {
    ADD_FAILURE() << "cannot start log_probe: error " << ::GetLastError();
    return run;
  }
  ::CloseHandle(pi.hThread);
  if (::WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::CloseHandle(pi.hProcess);
    ADD_FAILURE() << "log_probe did not finish";
    return run;
  }
  run.ended = std::time(nullptr);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  run.exitStatus = static_cast<int>(code);
  run.out = readFile(capture.file("stdout"));
  run.err = readFile(capture.file("stderr"));
  return run;
}

// The zone the probe's lines are stamped in: its offset east of UTC and its RFC 3339 suffix.
struct SystemZone {
  long offset;
  std::string suffix;
};

SystemZone systemZone() {
  const long offset = pf::test::systemOffset();
  if (offset == 0) return {0, "Z"};
  const long m = (offset < 0 ? -offset : offset) / 60;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', m / 60, m % 60);
  return {offset, buf};
}
#else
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
#endif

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
    std::string suffix;
  };
#ifdef _WIN32
  const SystemZone system = systemZone();
  const Zone zones[] = {{"the system's", system.offset, system.suffix}};
#else
  const Zone zones[] = {
      {"UTC0", 0, "Z"},
      {"CST-8", 8 * 3600, "+08:00"},
      {"<-0330>3:30", -(3 * 3600 + 30 * 60), "-03:30"},
  };
#endif
  for (const Zone& z : zones) {
    SCOPED_TRACE(z.tz);
    TempDir dir;
    // A directory of that name cannot be opened for writing.
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("portForward.log")));
#ifdef _WIN32
    const ProbeRun run = runProbe(dir.path());
#else
    const ProbeRun run = runProbe(dir.path(), z.tz, 022);
#endif
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    const auto lines = pf::test::lines(run.err);
    ASSERT_EQ(lines.size(), 3u) << run.err;
    ASSERT_EQ(run.err.back(), '\n');
    const std::string& first = lines[0];
    EXPECT_EQ(afterStamp(first, run, z.offset, true),
              "level=info msg=\"打开日志文件失败，默认输出到stderr\"");
    const std::size_t stampEnd = first.find("\" ");
    ASSERT_NE(stampEnd, std::string::npos);
    ASSERT_GE(stampEnd, z.suffix.size());
    EXPECT_EQ(first.substr(stampEnd - z.suffix.size(), z.suffix.size()), z.suffix);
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

#ifdef _WIN32
// The file is created with its lines, and its handle stays out of child processes.
TEST(LogInit, CreatesTheFileKeptFromChildProcesses) {
  TempDir dir;
  const SystemZone zone = systemZone();
  const ProbeRun run = runProbe(dir.path());
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "cloexec=1\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("portForward.log")));
  const auto lines = pf::test::lines(readFile(dir.file("portForward.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(afterStamp(lines[0], run, zone.offset, false), kBanner);
  EXPECT_EQ(afterStamp(lines[1], run, zone.offset, false), kTally);
}
#else
// POSIX only: permission bits and the umask.
TEST(LogInit, CreatesTheFileWithMode0666LessTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  for (const Case c : {Case{0, 0666}, Case{022, 0644}, Case{077, 0600}}) {
    SCOPED_TRACE(c.umask);
    TempDir dir;
    const ProbeRun run = runProbe(dir.path(), "CST-8", c.umask);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "cloexec=1\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("portForward.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    const auto lines = pf::test::lines(readFile(dir.file("portForward.log")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(afterStamp(lines[0], run, 8 * 3600, false), kBanner);
    EXPECT_EQ(afterStamp(lines[1], run, 8 * 3600, false), kTally);
  }
}
#endif

TEST(LogInit, AppendsToAnExistingFile) {
  TempDir dir;
  const std::string path = dir.file("portForward.log");
  const std::string old = "old content, kept as it is\nsecond old line\n";
  writeFile(path, old);
#ifdef _WIN32
  const long offset = systemZone().offset;
  const ProbeRun first = runProbe(dir.path());
  const ProbeRun second = runProbe(dir.path());
#else
  ::chmod(path.c_str(), 0640);
  const long offset = 0;
  const ProbeRun first = runProbe(dir.path(), "UTC0", 0);
  const ProbeRun second = runProbe(dir.path(), "UTC0", 0);
#endif
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_EQ(first.err + second.err, "");

  const std::string content = readFile(path);
  ASSERT_EQ(content.compare(0, old.size(), old), 0) << content;
  const auto lines = pf::test::lines(content.substr(old.size()));
  ASSERT_EQ(lines.size(), 4u) << content;
  EXPECT_EQ(afterStamp(lines[0], first, offset, false), kBanner);
  EXPECT_EQ(afterStamp(lines[1], first, offset, false), kTally);
  EXPECT_EQ(afterStamp(lines[2], second, offset, false), kBanner);
  EXPECT_EQ(afterStamp(lines[3], second, offset, false), kTally);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";
#endif
}

}  // namespace
