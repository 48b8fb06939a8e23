#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/log_lines.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace pf::logging;
#endif

namespace {

using pf::test::readFile;
using pf::test::stampWithin;
using pf::test::TempDir;

// The log's outputs as C runtime descriptors, which is what it takes on either platform.
#ifdef _WIN32
constexpr int kStderr = 2;
int openForAppend(const std::string& path) {
  return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}
void closeFd(int fd) { ::_close(fd); }
bool makePipe(int fds[2]) { return ::_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) == 0; }
long readSome(int fd, char* buf, unsigned size) { return ::_read(fd, buf, size); }
#else
constexpr int kStderr = STDERR_FILENO;
int openForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}
void closeFd(int fd) { ::close(fd); }
bool makePipe(int fds[2]) { return ::pipe(fds) == 0; }
long readSome(int fd, char* buf, unsigned size) { return ::read(fd, buf, size); }
#endif

#ifdef _WIN32
// Windows stamps lines in the system's zone; TZ means nothing to the log there.
bool stampOfTest(const std::string& stamp, std::time_t from, std::time_t to) {
  return pf::test::systemStampWithin(stamp, from, to, false);
}

// Sends standard error to a file while alive. The log looks up the standard error handle at
// each report.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    saved_ = ::GetStdHandle(STD_ERROR_HANDLE);
    file_ = ::CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) ADD_FAILURE() << "cannot create " << path_;
    ::SetStdHandle(STD_ERROR_HANDLE, file_);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() {
    restore();
    return readFile(path_);
  }

 private:
  void restore() {
    if (file_ == nullptr) return;
    ::SetStdHandle(STD_ERROR_HANDLE, saved_);
    if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
    file_ = nullptr;
  }
  std::string path_;
  HANDLE saved_ = nullptr;
  HANDLE file_ = nullptr;
};

// The notices of `count` failed writes. Windows words the reason itself, and Wine has no text
// for some errors: every notice must have the fixed part and a reason, and all the same one.
void expectNotices(const std::string& notice, std::size_t count, int /*linuxErrno*/) {
  const std::string fixed = "Failed to write to log, ";
  ASSERT_FALSE(notice.empty());
  EXPECT_EQ(notice.back(), '\n');
  const auto got = pf::test::lines(notice);
  ASSERT_EQ(got.size(), count) << notice;
  for (const std::string& line : got) {
    EXPECT_EQ(line.compare(0, fixed.size(), fixed), 0) << line;
    EXPECT_GT(line.size(), fixed.size()) << line;
    EXPECT_EQ(line, got.front());
  }
}
#else
// Every line of this executable is stamped in a fixed zone eight hours east of UTC.
constexpr long kOffset = 8 * 3600;

class FixedZone : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
};
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new FixedZone);

bool stampOfTest(const std::string& stamp, std::time_t from, std::time_t to) {
  return stampWithin(stamp, from, to, kOffset, false);
}

// Sends standard error to a file while alive.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() {
    restore();
    return readFile(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// The notices of `count` failed writes, each with the reason for `linuxErrno`.
void expectNotices(const std::string& notice, std::size_t count, int linuxErrno) {
  std::string expected;
  for (std::size_t i = 0; i < count; ++i) {
    expected += "Failed to write to log, " +
                std::error_code(linuxErrno, std::generic_category()).message() + "\n";
  }
  EXPECT_EQ(notice, expected);
}
#endif

// The log writes into a fresh file; lines() reads them back and checks each time stamp.
class LogLines : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("out.log");
    fd_ = openForAppend(path_);
    ASSERT_GE(fd_, 0);
    pf::logging::setLogOutputForTesting(fd_);
    start_ = std::time(nullptr);
  }
  void TearDown() override {
    pf::logging::setLogOutputForTesting(kStderr);
    pf::logging::logLevel.store(static_cast<std::uint32_t>(pf::logging::Level::Debug));
    if (fd_ >= 0) closeFd(fd_);
  }

  // The lines written so far, each with its `time="..." ` prefix checked and removed.
  std::vector<std::string> lines() {
    const std::time_t end = std::time(nullptr);
    const std::string content = readFile(path_);
    EXPECT_TRUE(content.empty() || content.back() == '\n') << "unterminated last line";
    std::vector<std::string> rest;
    for (const std::string& line : pf::test::lines(content)) {
      rest.push_back(withoutStamp(line, end));
    }
    return rest;
  }

  std::string withoutStamp(const std::string& line, std::time_t end) {
    constexpr std::size_t kPrefix = sizeof("time=\"2024-03-01 09:15:02\" ") - 1;
    if (line.size() < kPrefix || line.compare(0, 6, "time=\"") != 0 ||
        line.compare(kPrefix - 2, 2, "\" ") != 0) {
      ADD_FAILURE() << "no time pair in: " << line;
      return line;
    }
    EXPECT_TRUE(stampOfTest(line.substr(6, 19), start_, end)) << line;
    return line.substr(kPrefix);
  }

  // Six threads log at once, some lines far longer than a pipe's atomic write; every line must
  // arrive whole, each thread's in order.
  void logConcurrently() {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string padding = paddingOf(t);
        for (int i = 0; i < kLines; ++i) pf::logging::logDebug("t", t, " ", i, " ", padding);
      });
    }
    for (auto& th : threads) th.join();
  }

  void expectWholeOrderedLines(const std::vector<std::string>& got) {
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : got) {
      int t = -1;
      int i = -1;
      char pad[2] = {};
      ASSERT_EQ(std::sscanf(line.c_str(), "level=debug msg=\"t%d %d %1c", &t, &i, pad), 3) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(i, next[t]++) << "lines of one thread out of order";
      EXPECT_EQ(line, "level=debug msg=\"t" + std::to_string(t) + " " + std::to_string(i) + " " +
                          paddingOf(t) + "\"");
    }
  }

  static constexpr int kThreads = 6;
  static constexpr int kLines = 1500;
  static std::string paddingOf(int t) {
    return std::string(t % 2 == 0 ? 9000 : 10, static_cast<char>('a' + t));
  }

  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::time_t start_ = 0;
};

TEST_F(LogLines, MessagesAreJoinedAndWrittenBareOrQuoted) {
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string expected;
  };
  const std::string big(100000, 'a');
  const std::int64_t minimum = INT64_MIN;
  const Case cases[] = {
      {"safe word", [] { pf::logging::logDebug("word"); }, "level=debug msg=word"},
      {"every safe character", [] { pf::logging::logDebug("az-AZ_09./@^+"); },
       "level=debug msg=az-AZ_09./@^+"},
      {"space", [] { pf::logging::logInfo("two words"); }, R"(level=info msg="two words")"},
      {"equals sign", [] { pf::logging::logInfo("k=v"); }, R"(level=info msg="k=v")"},
      {"colon", [] { pf::logging::logError("a:b"); }, R"(level=error msg="a:b")"},
      {"double quote", [] { pf::logging::logDebug("say \"hi\""); },
       R"(level=debug msg="say \"hi\"")"},
      {"line feeds stay in the value", [] { pf::logging::logDebug("a\nb\n"); },
       R"(level=debug msg="a\nb\n")"},
      {"escapes", [] { pf::logging::logDebug("\\\t\x01\xff\xe3\x80\x80"); },
       R"(level=debug msg="\\\t\x01\xff\u3000")"},
      {"Chinese and full-width comma",
       [] { pf::logging::logDebug("打开日志文件失败，默认输出到stderr"); },
       "level=debug msg=\"打开日志文件失败，默认输出到stderr\""},
      {"empty message has no msg pair", [] { pf::logging::logDebug(""); }, "level=debug"},
      {"empty texts only", [] { pf::logging::logDebug("", std::string()); }, "level=debug"},
      {"three texts run together",
       [] {
         pf::logging::logDebug(std::string("127.0.0.1:8080"), "---->",
                               std::string_view("10.0.0.5:80"));
       },
       R"(level=debug msg="127.0.0.1:8080---->10.0.0.5:80")"},
      {"text then integer", [] { pf::logging::logInfo("当前连接总数:", 3); },
       "level=info msg=\"当前连接总数:3\""},
      {"integer then text", [] { pf::logging::logInfo(7, "x"); }, "level=info msg=7x"},
      {"two integers", [] { pf::logging::logInfo(1, 2); }, R"(level=info msg="1 2")"},
      {"mixed", [] { pf::logging::logInfo("a", 1, 2, 3, "b", -4, "c"); },
       R"(level=info msg="a1 2 3b-4c")"},
      {"negative integer is bare", [] { pf::logging::logInfo(-5); }, "level=info msg=-5"},
      {"zero", [] { pf::logging::logInfo(0); }, "level=info msg=0"},
      {"smallest integer", [minimum] { pf::logging::logInfo(minimum); },
       "level=info msg=-9223372036854775808"},
      {"unsigned and short integers", [] { pf::logging::logInfo(std::uint16_t{65535}, 42u); },
       R"(level=info msg="65535 42")"},
      {"long message is not cut", [&big] { pf::logging::logDebug(big); }, "level=debug msg=" + big},
      {"after a long message", [] { pf::logging::logDebug("short"); }, "level=debug msg=short"},
  };
  for (const Case& c : cases) c.call();
  const auto got = lines();
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(got[i], cases[i].expected);
  }
}

// Trace, the one level above Debug: the program never logs at it.
constexpr auto kTrace = static_cast<pf::logging::Level>(6);

TEST_F(LogLines, EachLevelHasItsWord) {
  pf::logging::logLevel.store(static_cast<std::uint32_t>(kTrace));
  const char* const words[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (std::uint32_t v = 0; v <= 6; ++v)
    pf::logging::logAt(static_cast<pf::logging::Level>(v), "w");
  const pf::logging::Operand w[] = {pf::logging::Operand("w")};
  pf::logging::writeEntry(static_cast<pf::logging::Level>(9), w);
  const auto got = lines();
  ASSERT_EQ(got.size(), 8u);
  for (std::size_t v = 0; v < 7; ++v)
    EXPECT_EQ(got[v], std::string("level=") + words[v] + " msg=w");
  EXPECT_EQ(got[7], "level=unknown msg=w");
}

TEST_F(LogLines, CallsAboveTheLevelAreDropped) {
  pf::logging::logAt(kTrace, "trace");
  pf::logging::logError("e");
  pf::logging::logInfo("i");
  pf::logging::logDebug("d");
  pf::logging::logLevel.store(static_cast<std::uint32_t>(pf::logging::Level::Error));
  pf::logging::logInfo("dropped");
  pf::logging::logDebug("dropped");
  pf::logging::logError("e2");
  const std::vector<std::string> expected = {"level=error msg=e", "level=info msg=i",
                                             "level=debug msg=d", "level=error msg=e2"};
  EXPECT_EQ(lines(), expected);
}

// A file opened for appending takes the lines without the log's lock.
TEST_F(LogLines, ConcurrentLinesNeverInterleaveInAFile) {
  logConcurrently();
  expectWholeOrderedLines(lines());
}

// A pipe takes a long line in pieces: the lock keeps the pieces of lines apart.
TEST_F(LogLines, ConcurrentLinesNeverInterleaveInAPipe) {
  int fds[2];
  ASSERT_TRUE(makePipe(fds));
  std::string content;
  std::thread reader([&content, in = fds[0]] {
    char buf[65536];
    for (long n; (n = readSome(in, buf, sizeof buf)) > 0;) content.append(buf, n);
  });
  pf::logging::setLogOutputForTesting(fds[1]);
  logConcurrently();
  pf::logging::setLogOutputForTesting(fd_);
  closeFd(fds[1]);
  reader.join();
  closeFd(fds[0]);

  ASSERT_TRUE(content.empty() || content.back() == '\n') << "unterminated last line";
  std::vector<std::string> got;
  const std::time_t end = std::time(nullptr);
  for (const std::string& line : pf::test::lines(content)) got.push_back(withoutStamp(line, end));
  expectWholeOrderedLines(got);
}

TEST_F(LogLines, FailedWriteIsReportedAndLaterLinesArrive) {
#ifdef _WIN32
  // Windows has no full device: a descriptor open for reading only refuses every write.
  pf::test::writeFile(dir_.file("read-only"), "");
  const int full = ::_open(dir_.file("read-only").c_str(), _O_RDONLY | _O_BINARY);
  ASSERT_GE(full, 0);
#else
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "/dev/full is not available";
#endif
  std::string notice;
  {
    StderrCapture capture(dir_.file("stderr"));
    pf::logging::setLogOutputForTesting(full);
    pf::logging::logError("lost");
    pf::logging::logError("lost too");
    notice = capture.text();
  }
  closeFd(full);
  expectNotices(notice, 2, ENOSPC);

  pf::logging::setLogOutputForTesting(fd_);
  pf::logging::logInfo("back");
  EXPECT_EQ(lines(), std::vector<std::string>{"level=info msg=back"});
}

// A reader that has gone must not end the process: the write fails like any other.
TEST_F(LogLines, BrokenPipeIsAFailedWriteNotTheEndOfTheProcess) {
  int fds[2];
  ASSERT_TRUE(makePipe(fds));
  closeFd(fds[0]);
  std::string notice;
  {
    StderrCapture capture(dir_.file("stderr"));
    pf::logging::setLogOutputForTesting(fds[1]);
    pf::logging::logError("nobody reads this");
    notice = capture.text();
  }
  closeFd(fds[1]);
  expectNotices(notice, 1, EPIPE);
#ifndef _WIN32
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "SIGPIPE left pending";
#endif

  pf::logging::setLogOutputForTesting(fd_);
  pf::logging::logInfo("back");
  EXPECT_EQ(lines(), std::vector<std::string>{"level=info msg=back"});
}

#ifndef _WIN32
// A write that stops part-way leaves a fragment; once writes succeed again on the same output,
// the next line still starts on a line of its own.
// POSIX only: the write is cut short by a file-size limit (RLIMIT_FSIZE), which Windows lacks.
TEST_F(LogLines, LineAfterAPartialWriteStartsOnItsOwnLine) {
  pf::logging::logInfo("first");
  struct stat st {};
  ASSERT_EQ(::fstat(fd_, &st), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  constexpr rlim_t kRoom = 10;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < static_cast<rlim_t>(st.st_size) + 4096)
    GTEST_SKIP() << "file size limit too low";

  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit small = saved;
  small.rlim_cur = static_cast<rlim_t>(st.st_size) + kRoom;
  std::string notice;
  {
    StderrCapture capture(dir_.file("stderr"));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    pf::logging::logInfo("cut short");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    notice = capture.text();
  }
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(notice, "Failed to write to log, " +
                        std::error_code(EFBIG, std::generic_category()).message() + "\n");

  pf::logging::logInfo("whole");
  const auto all = pf::test::lines(readFile(path_));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].size(), kRoom) << all[1];
  EXPECT_EQ(all[1].compare(0, 6, "time=\""), 0) << all[1];
  const std::time_t now = std::time(nullptr);
  EXPECT_EQ(withoutStamp(all[0], now), "level=info msg=first");
  EXPECT_EQ(withoutStamp(all[2], now), "level=info msg=whole");
}
#endif

}  // namespace
