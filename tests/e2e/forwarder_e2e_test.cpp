// The built program, started in a directory of its own with a rule file, against loopback
// targets run by the test.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/version.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace pf::test {
namespace {

// Start-up as the rule file has it: the log's messages, standard output, and whether the program
// goes on after its first report or ends at once (with status 0 when there is no rule file).
TEST(Program, StartsAnnouncesAndReportsAsTheRuleFileSays) {
  TcpServer target(echo);
  const std::string listen = "127.0.0.1:" + std::to_string(unusedPort());
  const std::string banner = "端口转发软件开始运行!\n";
  struct Case {
    const char* what;
    std::optional<std::string> conf;  // nothing: no rule file
    std::vector<std::string> messages;
    std::string out;
    std::optional<int> status;  // nothing: still running after the first report
  };
  const Case cases[] = {
      {"the example", "# example\n" + listen + " " + target.addr() + "\n",
       startupMessages(listen, target.addr()), banner + listen + " ----> " + target.addr() + "\n",
       std::nullopt},
      {"an empty rule file",
       "",
       {
           R"(level=debug msg="端口转发软件开始运行!")",
           "level=debug msg=\"软件版本" PF_VERSION "\"",
           R"(level=debug msg="配置文件解析完成开始进行流量转发!!!")",
           R"(level=debug msg="开启完成!")",
           R"(level=info msg="当前连接总数:0")",
       },
       banner,
       std::nullopt},
      {"no rule file",
       std::nullopt,
       {
           R"(level=debug msg="端口转发软件开始运行!")",
           R"(level=debug msg="软件版本2.2")",  // the version line, byte for byte
           R"(level=error msg="读取配置文件错误:open portForward.conf: no such file or directory")",
       },
       banner,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.conf) writeFile(dir.file("portForward.conf"), *c.conf);
    Child child(PF_BINARY, {}, dir.path());
    if (c.status) {
      const auto status = child.wait(std::chrono::seconds(30));
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, *c.status);
    } else {
      ASSERT_TRUE(waitFor([&] { return logHas(dir, "当前连接总数:0"); }));
    }
    EXPECT_EQ(logMessages(dir), c.messages);
    EXPECT_EQ(child.out(), c.out);
    if (!c.status) {
      EXPECT_TRUE(child.running());
    }
  }
}

TEST(Program, RelaysBytesBothWaysAndLogsTheRelay) {
  TcpServer target(echo);
  TempDir dir;
  const auto port = unusedPort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  writeFile(dir.file("portForward.conf"), listen + " " + target.addr() + "\r\n");
  Child child(PF_BINARY, {}, dir.path());
  ASSERT_TRUE(waitFor([&] { return logHas(dir, "开启完成!"); }));
  int fd = -1;
  ASSERT_TRUE(waitFor([&] { return (fd = connectTo(port)) >= 0; }));
  const std::string data = randomBytes(4U << 20U, 7);
  std::thread sender([&] {
    sendAll(fd, data);
    ::shutdown(fd, SHUT_WR);
  });
  setRecvTimeout(fd, std::chrono::seconds(60));
  const std::string got = recvAll(fd);
  sender.join();
  ::close(fd);
  EXPECT_EQ(hashBytes(got), hashBytes(data));
  EXPECT_EQ(got.size(), data.size());
  const std::string remarks = listen + " ----> " + target.addr();
  ASSERT_TRUE(waitFor([&] { return logHas(dir, remarks + ",数据交换完毕,时间"); }));
  const auto msgs = logMessages(dir);
  ASSERT_GE(msgs.size(), 8U);
  EXPECT_EQ(msgs[6], "level=debug msg=\"新连接: " + remarks + "\"");
  EXPECT_TRUE(std::regex_match(
      msgs[7],
      std::regex("level=debug msg=\"" + std::regex_replace(remarks, std::regex(R"([.])"), R"(\.)") +
                 R"(,数据交换完毕,时间\d+\.\d\d 秒")")))
      << msgs[7];
}

TEST(Program, ListenAddressInUseFailsThatRuleOnly) {
  TcpServer busy([](int fd) { ::close(fd); });
  TcpServer target(echo);
  TempDir dir;
  const auto port = unusedPort();
  const std::string good = "127.0.0.1:" + std::to_string(port);
  writeFile(dir.file("portForward.conf"),
            busy.addr() + " " + target.addr() + "\n" + good + " " + target.addr() + "\n");
  Child child(PF_BINARY, {}, dir.path());
  ASSERT_TRUE(waitFor([&] { return logHas(dir, "无法监听:"); }));
  EXPECT_TRUE(logHas(dir, "level=error msg=\"无法监听:" + busy.addr() + ",错误:listen tcp " +
                              busy.addr() + ": bind: address already in use\""));
  int fd = -1;
  ASSERT_TRUE(waitFor([&] { return (fd = connectTo(port)) >= 0; }));
  sendAll(fd, "ok");
  ::shutdown(fd, SHUT_WR);
  setRecvTimeout(fd, std::chrono::seconds(30));
  EXPECT_EQ(recvAll(fd), "ok");
  ::close(fd);
  EXPECT_TRUE(child.running());
}

TEST(Program, AppendsToAnExistingLog) {
  TempDir dir;
  writeFile(dir.file("portForward.log"), "old line\n");
  writeFile(dir.file("portForward.conf"), "");
  Child child(PF_BINARY, {}, dir.path());
  ASSERT_TRUE(waitFor([&] { return logHas(dir, "当前连接总数:0"); }));
  EXPECT_EQ(readFile(dir.file("portForward.log")).rfind("old line\ntime=", 0), 0U);
}

}  // namespace
}  // namespace pf::test
