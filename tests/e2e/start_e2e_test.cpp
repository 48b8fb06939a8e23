// Starting the built program in careless surroundings: closed standard streams, a rule file that
// never ends or never comes, a standard output nobody reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "log/version.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace pf::test {
namespace {

constexpr auto kClosed = Child::kClosed;
constexpr auto kDefault = Child::kDefault;

// The log's messages, time stamps checked and cut off.

// One round trip through the forwarder's listen port.
std::string echoThrough(std::uint16_t port, const std::string& data) {
  int fd = -1;
  if (!waitFor([&] { return (fd = connectTo(port)) >= 0; })) return "no connection";
  sendAll(fd, data);
  ::shutdown(fd, SHUT_WR);
  setRecvTimeout(fd, std::chrono::seconds(30));
  std::string got = recvAll(fd);
  ::close(fd);
  return got;
}

std::string fdTarget(pid_t pid, int fd) {
  char buf[256];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? "closed" : std::string(buf, static_cast<std::size_t>(n));
}

// A pipe whose ends the test holds; the read end does not block.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
      ::fcntl(read, F_SETFL, O_NONBLOCK);
    }
  }
  ~Pipe() {
    closeWrite();
    if (read >= 0) ::close(read);
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  int queued() const {
    int n = 0;
    return ::ioctl(read, FIONREAD, &n) == 0 ? n : -1;
  }
  // Reads what arrives until `size` bytes have come or `timeout` passes.
  std::string readUpTo(std::size_t size, std::chrono::milliseconds timeout) const {
    std::string got;
    char buf[65536];
    waitFor(
        [&] {
          for (;;) {
            const ssize_t n = ::read(read, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
          }
          return got.size() >= size;
        },
        timeout);
    return got;
  }
  // Reads what arrives until every write end is closed or `timeout` passes.
  std::string readToEnd(std::chrono::milliseconds timeout) const {
    std::string got;
    char buf[65536];
    bool ended = false;
    waitFor(
        [&] {
          ssize_t n = 0;
          while ((n = ::read(read, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
          ended = n == 0;
          return ended;
        },
        timeout);
    return got;
  }
};

// A free port on 127.0.0.1 below the range the system picks from for port 0, so that listeners
// on port 0 cannot take it first.
std::uint16_t portBelowEphemeralRange() {
  int low = 32768;
  int high = 0;
  std::istringstream(readFile("/proc/sys/net/ipv4/ip_local_port_range")) >> low >> high;
  for (int port = low - 1; port >= 1024; --port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return static_cast<std::uint16_t>(port);
  }
  return 0;
}

// Keeps the child on one core, so that it runs one event loop and a rule takes one descriptor.
void oneCore() { pinToFirstCore(); }

// Started with some of its standard streams closed, the program puts the null device there, so
// neither its log nor its listeners take their place: the banner and rule lines do not end up
// in the log file, and it relays as usual.
TEST(Start, ClosedStandardStreamsGetTheNullDevice) {
  const std::vector<std::array<int, 3>> cases = {
      {kDefault, kClosed, kDefault},
      {kClosed, kClosed, kClosed},
      {kClosed, kDefault, kClosed},
  };
  TcpServer target(echo);
  for (const auto& streams : cases) {
    SCOPED_TRACE(testing::Message()
                 << "closed: " << (streams[0] == kClosed ? "0 " : "")
                 << (streams[1] == kClosed ? "1 " : "") << (streams[2] == kClosed ? "2" : ""));
    TempDir dir;
    const auto port = unusedPort();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    writeFile(dir.file("portForward.conf"), listen + " " + target.addr() + "\n");
    Child child(PF_BINARY, {}, dir.path(), streams);
    ASSERT_TRUE(waitFor([&] { return logHas(dir, "当前连接总数:0"); }));
    for (int fd = 0; fd < 3; ++fd) {
      if (streams[fd] == kClosed) {
        EXPECT_EQ(fdTarget(child.pid(), fd), "/dev/null") << fd;
      }
    }
    EXPECT_EQ(echoThrough(port, "through"), "through");
    std::vector<std::string> expected = startupMessages(listen, target.addr());
    expected.push_back("level=debug msg=\"新连接: " + listen + " ----> " + target.addr() + "\"");
    auto messages = logMessages(dir);
    ASSERT_TRUE(waitFor([&] {
      messages = logMessages(dir);
      return messages.size() >= expected.size() + 1;
    }));
    messages.resize(expected.size());  // the duration line is checked by the relay tests
    EXPECT_EQ(messages, expected);
    if (streams[1] != kClosed) {
      EXPECT_EQ(child.out(), "端口转发软件开始运行!\n" + listen + " ----> " + target.addr() + "\n");
    }
  }
}

// A rule file that would never end (/dev/zero), never come (a FIFO without a writer) or is
// beyond any real rule file is refused with one log line, at once and without growing; the
// program then ends with status 0 as for a missing file.
TEST(Start, RuleFileThatCannotBeReadWholeIsRefused) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    const char* reason;
  };
  const Case cases[] = {
      {"link to /dev/zero",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "open portForward.conf: not a regular file"},
      {"FIFO without a writer",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "open portForward.conf: not a regular file"},
      {"64 MiB and one byte",
       [](const std::string& p) {
         writeFile(p, "");
         ASSERT_EQ(::truncate(p.c_str(), (off_t{64} << 20) + 1), 0);
       },
       "read portForward.conf: file too large"},
  };
  constexpr long kMemoryBoundKiB = 512L * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir.file("portForward.conf"));
    Child child(PF_BINARY, {}, dir.path());
    std::optional<int> status;
    long peakKiB = 0;
    waitFor(
        [&] {
          status = child.wait(std::chrono::milliseconds(0));
          if (status) return true;
          peakKiB = std::max(peakKiB, child.rssKiB());
          return peakKiB > kMemoryBoundKiB;
        },
        std::chrono::seconds(30));
    EXPECT_LE(peakKiB, kMemoryBoundKiB);
    if (!status) {
      ADD_FAILURE() << "still running";
      continue;
    }
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(child.out(), "端口转发软件开始运行!\n");
    const std::vector<std::string> expected = {
        R"(level=debug msg="端口转发软件开始运行!")",
        "level=debug msg=\"软件版本" PF_VERSION "\"",
        std::string(R"(level=error msg="读取配置文件错误:)") + c.reason + "\"",
    };
    EXPECT_EQ(logMessages(dir), expected);
  }
}

// With standard output a pipe nobody reads, every rule still listens and relays; once the pipe
// is read, the banner and every rule line come out whole and in order.
TEST(Start, StalledStandardOutputHoldsUpNoRule) {
  TcpServer target(echo);
  TempDir dir;
  Pipe out;
  ASSERT_GE(out.read, 0);
  ::fcntl(out.write, F_SETPIPE_SZ, 4096);  // the smallest pipe stalls soonest; larger is fine
  const int capacity = ::fcntl(out.write, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);

  constexpr int kRules = 3000;
  const auto port = portBelowEphemeralRange();
  ASSERT_NE(port, 0);
  const std::string last = "127.0.0.1:" + std::to_string(port);
  const std::string refused = "127.0.0.1:" + std::to_string(unusedPort());
  std::string rules;
  std::string expected = "端口转发软件开始运行!\n";
  for (int i = 1; i < kRules; ++i) {
    rules += "127.0.0.1:0 " + refused + "\n";
    expected += "127.0.0.1:0 ----> " + refused + "\n";
  }
  rules += last + " " + target.addr() + "\n";
  expected += last + " ----> " + target.addr() + "\n";
  ASSERT_GT(expected.size(), 2 * static_cast<std::size_t>(capacity));
  writeFile(dir.file("portForward.conf"), rules);

  Child child(PF_BINARY, {}, dir.path(), {kDefault, out.write, kDefault}, oneCore);
  out.closeWrite();
  ASSERT_TRUE(waitFor([&] { return logHas(dir, "开启完成!"); }, std::chrono::seconds(60)))
      << "log lines: " << lines(readFile(dir.file("portForward.log"))).size();
  EXPECT_EQ(echoThrough(port, "last rule"), "last rule");
  EXPECT_FALSE(logHas(dir, "无法监听:"));
  // Nothing has been read yet: what the pipe holds is all that has come out.
  const int held = out.queued();
  EXPECT_GT(held, 0);
  EXPECT_LE(held, capacity);

  std::string got = out.readUpTo(expected.size(), std::chrono::seconds(30));
  got += out.readUpTo(1, std::chrono::milliseconds(0));  // anything beyond the expected text
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected)
      << "first difference at byte "
      << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
             got.begin();
  EXPECT_TRUE(child.running());
}

// A standard output that is read has each rule's line before the rule is logged: a program
// ended right after its first tally has printed every rule, however busy its core.
TEST(Start, EveryRuleIsPrintedBeforeItIsLogged) {
  constexpr int kRules = 200;
  TempDir dir;
  const std::string refused = "127.0.0.1:" + std::to_string(unusedPort());
  std::string rules;
  std::string expected = "端口转发软件开始运行!\n";
  for (int i = 0; i < kRules; ++i) {
    rules += "127.0.0.1:0 " + refused + "\n";
    expected += "127.0.0.1:0 ----> " + refused + "\n";
  }
  writeFile(dir.file("portForward.conf"), rules);
  Pipe out;
  ASSERT_GE(out.read, 0);
  std::string got;
  std::thread reader([&] { got = out.readToEnd(std::chrono::seconds(90)); });
  {
    const Burners busy(4, oneCore);
    Child child(PF_BINARY, {}, dir.path(), {kDefault, out.write, kDefault}, oneCore);
    out.closeWrite();
    EXPECT_TRUE(waitFor([&] { return logHas(dir, "当前连接总数:0"); }, std::chrono::seconds(60)));
    child.kill();
  }
  reader.join();
  EXPECT_EQ(lines(got).size(), lines(expected).size());
  EXPECT_TRUE(got == expected) << got;
}

// A rule file that cannot be read ends the program at once, even when standard output is a full
// pipe nobody reads: the banner waiting for it holds up the end only for a bounded time.
TEST(Start, FullStandardOutputDelaysTheEndOnlyBriefly) {
  TempDir dir;
  Pipe out;
  ASSERT_GE(out.read, 0);
  ::fcntl(out.write, F_SETFL, O_NONBLOCK);
  const std::string filler(4096, 'x');
  while (::write(out.write, filler.data(), filler.size()) > 0) {
  }
  ::fcntl(out.write, F_SETFL, 0);
  const int held = out.queued();

  Child child(PF_BINARY, {}, dir.path(), {kDefault, out.write, kDefault});
  out.closeWrite();
  const auto status = child.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(logHas(dir, "读取配置文件错误:open portForward.conf: no such file or directory"));
  EXPECT_EQ(out.queued(), held);
}

}  // namespace
}  // namespace pf::test
