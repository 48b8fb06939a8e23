// The built portForward-check as an admin runs it: files it cannot read, worded as the
// forwarder's own read failure; its command line; --bind and --resolve against what the forwarder
// itself meets; the right to bind low ports.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/dns.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/mounts.h"
#include "tests/support/process.h"

namespace pf::test {
namespace {

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

Run runCheck(const std::string& dir, const std::vector<std::string>& args,
             void (*setup)() = nullptr) {
  Child child(PF_CHECK, args, dir, setup);
  Run run;
  run.status = child.wait(std::chrono::seconds(60)).value_or(-1);
  run.out = child.out();
  run.err = child.err();
  return run;
}

// The forwarder's log once it has ended or logged `until`; it is ended then.
std::string forwarderLog(const std::string& dir, const std::string& until,
                         void (*setup)() = nullptr) {
  Child child(PF_BINARY, {}, dir, setup);
  const auto log = [&] { return readFile(dir + "/portForward.log"); };
  waitFor([&] { return log().find(until) != std::string::npos || !child.running(); });
  return log();
}

TEST(CheckProgram, FilesThatCannotBeReadAreWordedAsTheForwarderLogsThem) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    std::string why;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, "open portForward.conf: no such file or directory"},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "read portForward.conf: is a directory"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "open portForward.conf: not a regular file"},
      {"over 64 MiB",
       [](const std::string& p) {
         std::ofstream(p).put('#');
         std::filesystem::resize_file(p, (std::uintmax_t{64} << 20) + 1);
       },
       "read portForward.conf: file too large"},
      {"a link to nowhere",
       [](const std::string& p) { std::filesystem::create_symlink("/nonexistent/rules.conf", p); },
       "open portForward.conf: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir.file("portForward.conf"));
    const auto run = runCheck(dir.path(), {});
    std::string why = c.why;
    if (std::string(c.name) == "a link to nowhere") {
      why += " (portForward.conf links to /nonexistent/rules.conf)";
    }
    EXPECT_EQ(run.out, "portForward.conf: error: cannot read the rule file: " + why +
                           "\n0 rules, 1 error, 0 warnings\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(forwarderLog(dir.path(), "读取配置文件错误:").find("读取配置文件错误:" + c.why),
              std::string::npos);
  }
}

TEST(CheckProgram, CommandLine) {
  TempDir dir;
  writeFile(dir.file("portForward.conf"), "127.0.0.1:8080 10.0.0.5:80\n");
  writeFile(dir.file("other.conf"), "127.0.0.1:8080\t10.0.0.5:80\n");

  auto run = runCheck(dir.path(), {});
  EXPECT_EQ(run.out,
            "portForward.conf:1: note: rule 1: 127.0.0.1:8080 ----> 10.0.0.5:80\n"
            "1 rule, 0 errors, 0 warnings\n");
  EXPECT_EQ(run.status, 0);

  const std::string tab =
      "other.conf:1: error: not a rule (1 field, a rule has 2): a tab between the addresses; "
      "use one space\n";
  run = runCheck(dir.path(), {"other.conf"});
  EXPECT_EQ(run.out, tab +
                         "other.conf: error: no rule: the forwarder would start and forward "
                         "nothing\n0 rules, 2 errors, 0 warnings\n");
  EXPECT_EQ(run.status, 1);
  run = runCheck(dir.path(), {"-q", dir.file("portForward.conf")});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 0);
  run = runCheck(dir.path(), {"--json", "other.conf"});
  EXPECT_EQ(run.out.substr(0, 41), "{\"file\":\"other.conf\",\"rules\":[],\"findings");
  EXPECT_TRUE(run.out.ends_with("\"errors\":2,\"warnings\":0,\"status\":1}\n")) << run.out;
  EXPECT_EQ(run.status, 1);

  run = runCheck(dir.path(), {"-h"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.substr(0, 68),
            "Usage: portForward-check [-q] [--json] [--resolve] [--bind] [FILE]\n\n");
  EXPECT_NE(run.out.find("Exit status: 0 with at least one usable rule and no error, 1 "
                         "otherwise,\n2 for a usage error.\n"),
            std::string::npos);

  for (const auto& args : {std::vector<std::string>{"-x"},
                           std::vector<std::string>{"portForward.conf", "other.conf"}}) {
    run = runCheck(dir.path(), args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, 19), "portForward-check: ");
  }
}

TEST(CheckProgram, BindFindsAnAddressInUseAsTheForwarderWouldAndReleasesTheRest) {
  TcpServer taken([](SocketHandle fd) { ::close(fd); });
  const auto free = unusedPort();
  TempDir dir;
  writeFile(dir.file("portForward.conf"),
            taken.addr() + " 127.0.0.1:1\n127.0.0.1:" + std::to_string(free) + " 127.0.0.1:1\n");
  EXPECT_EQ(runCheck(dir.path(), {"-q"}).status, 0);  // nothing is bound unless asked

  const auto run = runCheck(dir.path(), {"-q", "--bind"});
  EXPECT_EQ(run.status, 1);
  const std::string prefix = "portForward.conf:1: error: cannot listen: ";
  ASSERT_EQ(run.out.substr(0, prefix.size()), prefix) << run.out;
  const std::string why = run.out.substr(prefix.size(), run.out.size() - prefix.size() - 1);
  EXPECT_EQ(why, "listen tcp " + taken.addr() + ": bind: address already in use");
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;

  // The forwarder meets the same failure in the same words, and the other address is free.
  const auto log = forwarderLog(dir.path(), "无法监听:");
  EXPECT_NE(log.find("无法监听:" + taken.addr() + ",错误:" + why), std::string::npos) << log;
  EXPECT_EQ(log.find("无法监听:127.0.0.1:" + std::to_string(free)), std::string::npos) << log;
}

TEST(CheckProgram, LooksUpNamesOnlyWhenAsked) {
  std::string why;
  if (!privateMountsAllowed(why)) {
    GTEST_SKIP() << "cannot give the check a resolver of the test's own (" << why << ")";
  }
  DnsResponder dns;
  dns.serve("svc.test", "127.0.0.1");
  const ResolverFiles files(dns);

  TempDir dir;
  writeFile(dir.file("portForward.conf"),
            "127.0.0.1:7001 svc.test:80\n127.0.0.1:7002 nosuch.test:80\n"
            "127.0.0.1:7003 svc.test:7003\n");
  auto run = runCheck(dir.path(), {}, ResolverFiles::enter);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(dns.queries("svc.test"), 0);
  EXPECT_EQ(dns.unknown(), 0);

  run = runCheck(dir.path(), {"--resolve"}, ResolverFiles::enter);
  EXPECT_EQ(run.out,
            "portForward.conf:1: note: rule 1: 127.0.0.1:7001 ----> svc.test:80\n"
            "portForward.conf:1: note: svc.test is 127.0.0.1\n"
            "portForward.conf:2: note: rule 2: 127.0.0.1:7002 ----> nosuch.test:80\n"
            "portForward.conf:2: error: the target nosuch.test:80 does not resolve: dial tcp: "
            "lookup nosuch.test: no such host\n"
            "portForward.conf:3: note: rule 3: 127.0.0.1:7003 ----> svc.test:7003\n"
            "portForward.conf:3: note: svc.test is 127.0.0.1\n"
            "portForward.conf:3: error: forwarding loop: rule 3 -> rule 3; the forwarder refuses "
            "its connections\n"
            "3 rules, 2 errors, 0 warnings\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_GE(dns.queries("svc.test"), 1);
}

// Takes CAP_NET_BIND_SERVICE out of the bounding set, so that the program run next lacks it,
// as an ordinary user does.
void withoutBindCapability() {
  if (::prctl(PR_CAPBSET_DROP, CAP_NET_BIND_SERVICE, 0, 0, 0) != 0) ::_exit(125);
}

TEST(CheckProgram, WarnsOfALowPortExactlyWhenTheForwarderMayNotListenOnIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to take the right to bind away";
  unsigned long start = 1024;
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> start;
  if (start < 2) GTEST_SKIP() << "every port may be bound here (ip_unprivileged_port_start)";
  // A low port that nothing holds.
  std::uint16_t port = 0;
  for (std::uint16_t p = static_cast<std::uint16_t>(std::min(start, 1024UL) - 1); p > 0 && !port;
       --p) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = p;
    ::close(fd);
  }
  ASSERT_NE(port, 0);
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  TempDir dir;
  writeFile(dir.file("portForward.conf"), listen + " 127.0.0.1:1\n");

  EXPECT_EQ(runCheck(dir.path(), {}).out.find("warning:"), std::string::npos);
  const auto run = runCheck(dir.path(), {}, withoutBindCapability);
  EXPECT_EQ(run.out, "portForward.conf:1: note: rule 1: " + listen +
                         " ----> 127.0.0.1:1\n"
                         "portForward.conf:1: warning: port " +
                         std::to_string(port) + " is below " + std::to_string(start) +
                         ": listening on it needs CAP_NET_BIND_SERVICE, which this process lacks "
                         "(the packaged service has it)\n"
                         "1 rule, 0 errors, 1 warning\n");
  EXPECT_EQ(run.status, 0);
  const auto log = forwarderLog(dir.path(), "无法监听:", withoutBindCapability);
  EXPECT_NE(
      log.find("无法监听:" + listen + ",错误:listen tcp " + listen + ": bind: permission denied"),
      std::string::npos)
      << log;
}

}  // namespace
}  // namespace pf::test
