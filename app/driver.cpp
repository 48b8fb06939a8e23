#include "app/driver.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/print.h"
#include "app/rules.h"
#include "forward/forward.h"
#include "forward/sockopt.h"
#include "forward/tally.h"
#include "log/log.h"

namespace pf {

namespace {

constexpr const char* ruleFile = "portForward.conf";
constexpr auto reportInterval = std::chrono::seconds(300);

std::string systemReason() { return netErrorText(std::error_code(errno, std::generic_category())); }

// Reads the whole file, or returns the reason: "open portForward.conf: ...".
std::optional<std::string> readWholeFile(const char* name, std::string& error) {
  std::FILE* f = std::fopen(name, "rb");
  if (f == nullptr) {
    error = std::string("open ") + name + ": " + systemReason();
    return std::nullopt;
  }
  std::string content;
  char buf[65536];
  for (;;) {
    const std::size_t got = std::fread(buf, 1, sizeof buf, f);
    content.append(buf, got);
    if (got < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  const std::string reason = failed ? systemReason() : std::string();
  std::fclose(f);
  if (failed) {
    error = std::string("read ") + name + ": " + reason;
    return std::nullopt;
  }
  return content;
}

}  // namespace

void init() {
  prepareProcess();
  initLog();
  print("端口转发软件开始运行!\n");
  logDebug("端口转发软件开始运行!");
  logDebug("软件版本2.2");
}

void Run() {
  std::string error;
  const auto content = readWholeFile(ruleFile, error);
  if (!content) {
    logError("读取配置文件错误:" + error);
    return;
  }
  const Rules rules = parseRules(*content);
  const auto& listenAddrs = rules.listenAddrs;
  const auto& targetAddrs = rules.targetAddrs;
  logDebug("配置文件解析完成开始进行流量转发!!!");
  for (std::size_t i = 0; i < listenAddrs.size(); ++i) {
    print(listenAddrs[i] + " ----> " + targetAddrs[i] + "\n");
    logDebug(listenAddrs[i], "---->", targetAddrs[i]);
    startForward(listenAddrs[i], targetAddrs[i]);
  }
  logDebug("开启完成!");
  for (;;) {
    logInfo("当前连接总数:", readConnCount());
    std::this_thread::sleep_for(reportInterval);
  }
}

}  // namespace pf
