// The Windows program under Wine, driven from this side over loopback: what it prints and logs,
// how it relays, and its command line. Every wait has a deadline.
//
// Wine keeps a program's sockets in its server process, so descriptors are not counted here, and
// Wine has no text for some Winsock errors: lines that end in an error text are compared up to
// the text.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/urgent.h"

namespace pf::test {
namespace {

const std::string kExe = PF_WINDOWS_EXE;
const std::string kWine = PF_WINE;
const std::string kUsage = "Usage of portForward.exe:\n  -d\trun app as a daemon with -d=true.\n";

// Sets an environment variable for the programs this test starts.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A directory holding a copy of portForward.exe, so that it can be started by the bare name
// "portForward.exe" through cmd, as a user would type it.
class WinDir {
 public:
  WinDir() {
    if (!std::filesystem::exists(kExe)) {
      ADD_FAILURE() << kExe << " is missing: build the windows-cross preset first";
      return;
    }
    std::filesystem::copy_file(kExe, dir.file("portForward.exe"));
  }
  std::string log() const { return readFile(dir.file("portForward.log")); }
  bool logHas(const std::string& needle) const { return log().find(needle) != std::string::npos; }
  bool waitLog(const std::string& needle) const {
    return waitFor([&] { return logHas(needle); }, std::chrono::seconds(60));
  }
  // The log's lines that hold `needle`.
  std::vector<std::string> logLines(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& l : lines(log())) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // The log's messages, each line's time stamp checked and cut off.
  std::vector<std::string> messages() const { return logMessages(log()); }

  // Runs `command` through cmd in this directory; cmd's own streams are the program's.
  std::unique_ptr<Child> cmd(const std::string& command) const {
    return std::make_unique<Child>(kWine, std::vector<std::string>{"cmd", "/c", command},
                                   dir.path());
  }

  TempDir dir;
};

// The forwarder in the foreground with `rules`, up once its start-up is logged.
class Forwarder : public WinDir {
 public:
  explicit Forwarder(const std::string& rules) {
    writeFile(dir.file("portForward.conf"), rules);
    child = cmd("portForward.exe");
    EXPECT_TRUE(waitLog("开启完成!")) << log();
  }
  ~Forwarder() { child->kill(); }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  std::unique_ptr<Child> child;
};

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A connection to the forwarder, retried while its listener comes up.
int connectRetrying(std::uint16_t port) {
  int fd = -1;
  waitFor([&] { return (fd = connectTo(port)) >= 0; });
  if (fd >= 0) setRecvTimeout(fd, std::chrono::seconds(60));
  return fd;
}

std::uint16_t localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

std::string durationPattern(const std::string& remarks) {
  return std::regex_replace(remarks, std::regex(R"([.])"), R"(\.)") +
         R"(,数据交换完毕,时间\d+\.\d\d 秒)";
}

TEST(WindowsProgram, StartsAnnouncesAndLogsExactly) {
  TcpServer target(echo);
  const std::string listen = loopback(unusedPort());
  Forwarder fw("# example\r\n" + listen + " " + target.addr() + "\r\n");
  ASSERT_TRUE(fw.waitLog("当前连接总数:0"));
  const std::vector<std::string> expected = startupMessages(listen, target.addr());
  EXPECT_EQ(fw.messages(), expected);
  EXPECT_EQ(fw.log().find('\r'), std::string::npos) << "the log's lines end in LF alone";
  EXPECT_EQ(fw.child->out(), "端口转发软件开始运行!\n" + listen + " ----> " + target.addr() + "\n");
  EXPECT_TRUE(fw.child->running());
}

// Client and target send at the same time, several relays at once, each direction half-closed
// after its last byte.
TEST(WindowsProgram, RelaysBothWaysAtOnceThroughManyRelays) {
  struct Flow {
    std::string up;
    std::string down;
  };
  constexpr int relays = 20;
  constexpr std::size_t big = 2U << 20U;
  constexpr std::size_t small = 256U << 10U;
  std::atomic<int> intactAtTarget{0};
  // The first bytes name the flow, so the target knows what to send and to expect.
  std::vector<Flow> flows(relays);
  for (int i = 0; i < relays; ++i) {
    const std::size_t n = i == 0 ? big : small;
    flows[i] = {static_cast<char>('A' + i) + randomBytes(n, static_cast<std::uint32_t>(i)),
                randomBytes(n, static_cast<std::uint32_t>(1000 + i))};
  }
  TcpServer target([&](int fd) {
    setRecvTimeout(fd, std::chrono::seconds(60));
    const std::string tag = recvN(fd, 1);
    if (tag.empty()) {
      ::close(fd);
      return;
    }
    const Flow& f = flows[static_cast<std::size_t>(tag[0] - 'A')];
    std::thread sender([&] {
      sendAll(fd, f.down);
      ::shutdown(fd, SHUT_WR);
    });
    const std::string got = tag + recvAll(fd);
    sender.join();
    if (hashBytes(got) == hashBytes(f.up)) ++intactAtTarget;
    ::close(fd);
  });
  const auto port = unusedPort();
  const std::string remarks = loopback(port) + " ----> " + target.addr();
  Forwarder fw(loopback(port) + " " + target.addr() + "\n");
  std::atomic<int> intactAtClient{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < relays; ++i) {
    clients.emplace_back([&, i] {
      const int fd = connectRetrying(port);
      if (fd < 0) return;
      const Flow& f = flows[static_cast<std::size_t>(i)];
      std::thread sender([&] {
        sendAll(fd, f.up);
        ::shutdown(fd, SHUT_WR);
      });
      const std::string got = recvAll(fd);
      sender.join();
      ::close(fd);
      if (got.size() == f.down.size() && hashBytes(got) == hashBytes(f.down)) ++intactAtClient;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(intactAtClient.load(), relays);
  EXPECT_TRUE(waitFor([&] { return intactAtTarget.load() == relays; }));
  ASSERT_TRUE(waitFor([&] { return fw.logLines(",数据交换完毕,时间").size() == relays; }))
      << fw.log();
  EXPECT_EQ(fw.logLines("新连接: " + remarks).size(), static_cast<std::size_t>(relays));
  EXPECT_TRUE(fw.logLines("拷贝字节数").empty()) << fw.log();
  for (const auto& l : fw.logLines(",数据交换完毕")) {
    EXPECT_TRUE(std::regex_search(l, std::regex("msg=\"" + durationPattern(remarks) + "\"$"))) << l;
  }
}

// The client ends its side first and waits for the answer; then the target speaks first,
// ends its side, and still receives what the client sends after.
TEST(WindowsProgram, PassesEachHalfCloseOn) {
  TcpServer answersAfterEnd([](int fd) {
    setRecvTimeout(fd, std::chrono::seconds(60));
    const std::string got = recvAll(fd);
    sendAll(fd, "answer to " + got);
    ::close(fd);
  });
  std::atomic<bool> gotBye{false};
  TcpServer speaksFirst([&](int fd) {
    setRecvTimeout(fd, std::chrono::seconds(60));
    sendAll(fd, "hello from target");
    ::shutdown(fd, SHUT_WR);
    gotBye = recvAll(fd) == "bye";
    ::close(fd);
  });
  const auto p1 = unusedPort();
  const auto p2 = unusedPort();
  Forwarder fw(loopback(p1) + " " + answersAfterEnd.addr() + "\n" + loopback(p2) + " " +
               speaksFirst.addr() + "\n");

  int fd = connectRetrying(p1);
  ASSERT_GE(fd, 0);
  sendAll(fd, "question");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(recvAll(fd), "answer to question");
  ::close(fd);

  fd = connectRetrying(p2);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(recvAll(fd), "hello from target");
  sendAll(fd, "bye");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(recvAll(fd), "");
  ::close(fd);
  EXPECT_TRUE(waitFor([&] { return gotBye.load(); }));
  EXPECT_TRUE(waitFor([&] { return fw.logLines(",数据交换完毕,时间").size() == 2; })) << fw.log();
  EXPECT_TRUE(fw.logLines("拷贝字节数").empty()) << fw.log();
}

TEST(WindowsProgram, RefusedTargetLogsTheConnectFailure) {
  const auto port = unusedPort();
  const std::string dead = loopback(unusedPort());
  Forwarder fw(loopback(port) + " " + dead + "\n");
  const int fd = connectRetrying(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(recvAll(fd), "");
  ::close(fd);
  const std::string remarks = loopback(port) + " ----> " + dead;
  ASSERT_TRUE(fw.waitLog("连接错误:"));
  const auto failed = fw.logLines("连接错误:");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_NE(failed[0].find("level=error msg=\"连接错误:" + remarks + "错误:dial tcp " + dead +
                           ": connect: "),
            std::string::npos)
      << failed[0];
  EXPECT_TRUE(fw.logLines(",数据交换完毕").empty());
}

// A peer that resets after its bytes got through: one copy-failed line with their count, and
// the relay still ends with its duration line.
TEST(WindowsProgram, ResetsInEachDirectionLogTheBytesCopied) {
  std::atomic<std::size_t> atTarget{0};
  std::atomic<int> targetFd{-1};
  TcpServer target([&](int fd) {
    setRecvTimeout(fd, std::chrono::seconds(60));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      atTarget += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  TcpServer resetter([&](int fd) {
    sendAll(fd, std::string(7000, 'r'));
    targetFd = fd;  // reset by the test once the client has the bytes
  });
  const auto p1 = unusedPort();
  const auto p2 = unusedPort();
  Forwarder fw(loopback(p1) + " " + target.addr() + "\n" + loopback(p2) + " " + resetter.addr() +
               "\n");

  // The client resets.
  int fd = connectRetrying(p1);
  ASSERT_GE(fd, 0);
  const std::string clientSide = loopback(p1) + "->" + loopback(localPort(fd));
  sendAll(fd, std::string(5000, 'c'));
  ASSERT_TRUE(waitFor([&] { return atTarget.load() == 5000; }));
  closeWithReset(fd);
  const std::string r1 = loopback(p1) + " ----> " + target.addr();
  ASSERT_TRUE(fw.waitLog(r1 + ",数据交换完毕,时间")) << fw.log();
  auto failed = fw.logLines(r1 + "拷贝字节数:");
  ASSERT_EQ(failed.size(), 1U) << fw.log();
  EXPECT_NE(failed[0].find("level=error msg=\"" + r1 +
                           "拷贝字节数:5000,数据拷贝错误:错误:read tcp " + clientSide + ": "),
            std::string::npos)
      << failed[0];

  // The target resets. Wine's server reads a socket's pending error while it polls (which
  // clears it on Linux), and a read pending on a connected socket then completes as an end of
  // stream: the reset of a dialled connection reaches the program as an end most of the time
  // here, where Windows reports it. What must hold: the relay ends as usual, and a copy-failed
  // line, where one comes, is exact.
  fd = connectRetrying(p2);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(recvN(fd, 7000).size(), 7000U);
  ASSERT_TRUE(waitFor([&] { return targetFd.load() >= 0; }));
  closeWithReset(targetFd.load());
  EXPECT_EQ(recvAll(fd), "");
  ::close(fd);
  const std::string r2 = loopback(p2) + " ----> " + resetter.addr();
  ASSERT_TRUE(fw.waitLog(r2 + ",数据交换完毕,时间")) << fw.log();
  failed = fw.logLines(r2 + "拷贝字节数:");
  ASSERT_LE(failed.size(), 1U) << fw.log();
  for (const auto& line : failed) {
    EXPECT_NE(line.find("level=error msg=\"" + r2 +
                        "拷贝字节数:7000,数据拷贝错误:错误:read tcp 127.0.0.1:"),
              std::string::npos)
        << line;
  }
  EXPECT_TRUE(fw.child->running());
}

// One owner per port: an address another program holds, and one address named by two rules.
TEST(WindowsProgram, ListensOnceOnEachAddress) {
  TcpServer busy([](int fd) { ::close(fd); });
  TcpServer first([](int fd) {
    sendAll(fd, "first");
    ::close(fd);
  });
  TcpServer second([](int fd) {
    sendAll(fd, "second");
    ::close(fd);
  });
  const auto twicePort = unusedPort();
  const std::string twice = loopback(twicePort);
  Forwarder fw(busy.addr() + " " + first.addr() + "\n" + twice + " " + first.addr() + "\n" + twice +
               " " + second.addr() + "\n");
  ASSERT_TRUE(fw.waitLog("无法监听:" + twice));
  EXPECT_EQ(fw.logLines("无法监听:" + twice).size(), 1U) << fw.log();
  const auto inUse = fw.logLines("无法监听:" + busy.addr());
  ASSERT_EQ(inUse.size(), 1U) << fw.log();
  EXPECT_NE(inUse[0].find("level=error msg=\"无法监听:" + busy.addr() + ",错误:listen tcp " +
                          busy.addr() + ": bind: "),
            std::string::npos)
      << inUse[0];
  // The rule that listens relays; which one it is, is not decided by the file's order.
  const int fd = connectRetrying(twicePort);
  ASSERT_GE(fd, 0);
  const std::string got = recvAll(fd);
  ::close(fd);
  EXPECT_TRUE(got == "first" || got == "second") << got;
  EXPECT_TRUE(fw.child->running());
}

// Bytes the client sends before the target has accepted are the first the target reads.
TEST(WindowsProgram, EarlyBytesArriveFirst) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  const std::uint16_t targetPort = localPort(lfd);
  const auto port = unusedPort();
  Forwarder fw(loopback(port) + " " + loopback(targetPort) + "\n");
  const int fd = connectRetrying(port);
  ASSERT_GE(fd, 0);
  sendAll(fd, "early ");
  ASSERT_TRUE(fw.waitLog("新连接:"));
  const int tfd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(tfd, 0);
  setRecvTimeout(tfd, std::chrono::seconds(60));
  sendAll(fd, "late");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(recvAll(tfd), "early late");
  ::close(tfd);
  EXPECT_EQ(recvAll(fd), "");
  ::close(fd);
  ::close(lfd);
}

// The Windows program's own process: Wine starts it apart from the command that runs it, in
// the directory it was started in.
pid_t programProcess(const std::string& dir) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (const dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto cwd = std::filesystem::read_symlink("/proc/" + pid + "/cwd", ec);
    if (!ec && cwd == dir && readFile("/proc/" + pid + "/comm") == "portForward.exe\n") {
      found = static_cast<pid_t>(std::stol(pid));
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// Urgent bytes either way, before and after a full buffer, and while the connect is under way:
// the normal bytes arrive whole, the urgent one is dropped, and the program neither ends the
// relay early nor spins. It tells of no reset while connecting.
TEST(WindowsProgram, UrgentBytesAreDroppedAndTheRestArrives) {
  HeldListener target;
  const std::uint16_t port = unusedPort();
  Forwarder fw(loopback(port) + " " + target.addr() + "\n");
  pid_t pid = -1;
  ASSERT_TRUE(waitFor([&] { return (pid = programProcess(fw.dir.path())) > 0; }));
  const UrgentForwarder forwarder{
      port, loopback(port) + " ----> " + target.addr(),
      [&](const std::string& needle) { return fw.logLines(needle).size(); },
      [pid] {
        return static_cast<double>(cpuTicksOf(pid)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
      }};
  for (const auto& c : urgentCases(false)) {
    SCOPED_TRACE(c.name);
    runUrgentCase(c, forwarder, target);
  }
}

// A standard output that is read has each rule's line before the rule is logged: the program
// killed right after its first tally has printed every rule, however busy the machine.
TEST(WindowsProgram, EveryRuleIsPrintedBeforeItIsLogged) {
  constexpr int kRules = 200;
  WinDir win;
  const std::string refused = loopback(unusedPort());
  std::string rules;
  std::string expected = "端口转发软件开始运行!\n";
  for (int i = 0; i < kRules; ++i) {
    rules += "127.0.0.1:0 " + refused + "\n";
    expected += "127.0.0.1:0 ----> " + refused + "\n";
  }
  writeFile(win.dir.file("portForward.conf"), rules);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::string got;
  {
    const Burners busy(4, pinToFirstCore);
    Child child(kWine, {"cmd", "/c", "portForward.exe"}, win.dir.path(),
                {Child::kDefault, out[1], Child::kDefault}, pinToFirstCore);
    ::close(out[1]);
    // Read as it comes: the other processes of Wine that hold the pipe keep it from ending.
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::atomic<bool> killed{false};
    std::thread reader([&] {
      char buf[4096];
      waitFor(
          [&] {
            ssize_t n = 0;
            while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
              got.append(buf, static_cast<std::size_t>(n));
            }
            return killed.load() && (n == 0 || got.size() >= expected.size());
          },
          std::chrono::seconds(90));
    });
    EXPECT_TRUE(win.waitLog("当前连接总数:0")) << win.log();
    if (const pid_t pid = programProcess(win.dir.path()); pid > 0) ::kill(pid, SIGKILL);
    killed = true;
    reader.join();
  }
  ::close(out[0]);
  EXPECT_EQ(lines(got).size(), lines(expected).size());
  EXPECT_TRUE(got == expected) << got;
}

// Local time comes from the system's zone: the stamps under two zones, and the offset of the
// fallback line's RFC 3339 stamp.
TEST(WindowsProgram, StampsAreLocalTimeOfTheSystemsZone) {
  for (const char* zone : {"Asia/Shanghai", "America/New_York"}) {
    SCOPED_TRACE(zone);
    const ScopedEnv tz("TZ", zone);
    ::tzset();
    WinDir w;
    std::filesystem::create_directory(w.dir.file("portForward.log"));  // cannot be opened
    writeFile(w.dir.file("portForward.conf"), "");
    const std::time_t before = std::time(nullptr);
    auto child = w.cmd("portForward.exe");
    ASSERT_TRUE(waitFor([&] { return child->err().find("开启完成!") != std::string::npos; },
                        std::chrono::seconds(60)))
        << child->err();
    const std::time_t after = std::time(nullptr);
    child->kill();
    const auto err = lines(child->err());
    ASSERT_GE(err.size(), 2U);
    tm local{};
    ::localtime_r(&before, &local);
    const long offset = local.tm_gmtoff / 60;
    char want[48];
    std::snprintf(want, sizeof want, "%c%02ld:%02ld\"", offset < 0 ? '-' : '+',
                  std::labs(offset) / 60, std::labs(offset) % 60);
    EXPECT_NE(err[0].find(want), std::string::npos) << err[0];
    EXPECT_NE(err[0].find("打开日志文件失败，默认输出到stderr"), std::string::npos) << err[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err[1], m, logStamp())) << err[1];
    bool matches = false;
    for (std::time_t t = before; t <= after && !matches; ++t) {
      tm parts{};
      ::localtime_r(&t, &parts);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
      matches = m[1] == text;
    }
    EXPECT_TRUE(matches) << err[1];
  }
  ::tzset();
}

// Help, a bad flag and a bad value end before the log exists, with their status and texts.
TEST(WindowsProgram, CommandLineOutcomes) {
  const struct {
    const char* args;
    int status;
    std::string err;
  } cases[] = {
      {"-h", 0, kUsage},
      {"-help", 0, kUsage},
      {"-x", 2, "flag provided but not defined: -x\n" + kUsage},
      {"-d=maybe", 2, "invalid boolean value \"maybe\" for -d: parse error\n" + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    WinDir w;
    auto child = w.cmd(std::string("portForward.exe ") + c.args);
    const auto status = child->wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(child->out(), "");
    EXPECT_EQ(child->err(), c.err);
    EXPECT_FALSE(std::filesystem::exists(w.dir.file("portForward.log")));
  }
}

// -d starts a copy that relays on its own; it is ended by its process id.
TEST(WindowsProgram, BackgroundCopyRelays) {
  TcpServer target(echo);
  const auto port = unusedPort();
  WinDir w;
  writeFile(w.dir.file("portForward.conf"), loopback(port) + " " + target.addr() + "\n");
  auto starter = w.cmd(R"(.\portForward.exe -d)");
  const auto status = starter->wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  std::smatch m;
  const std::string out = starter->out();
  ASSERT_TRUE(
      std::regex_match(out, m, std::regex(R"(\.\\portForward\.exe \[PID\] (\d+) running\.\.\.\n)")))
      << out;
  const std::string pid = m[1];
  struct Reaper {
    const WinDir& w;
    std::string pid;
    ~Reaper() { w.cmd("taskkill /f /pid " + pid)->wait(std::chrono::seconds(60)); }
  } reaper{w, pid};
  ASSERT_TRUE(w.waitLog("开启完成!")) << w.log();
  const int fd = connectRetrying(port);
  ASSERT_GE(fd, 0);
  sendAll(fd, "through the copy");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(recvAll(fd), "through the copy") << w.log();
  ::close(fd);
  EXPECT_TRUE(w.waitLog(",数据交换完毕,时间")) << w.log();
}

}  // namespace
}  // namespace pf::test
