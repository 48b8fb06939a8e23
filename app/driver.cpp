#include "app/driver.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "app/files.h"
#include "app/print.h"
#include "app/rules.h"
#include "forward/forward.h"
#include "forward/sockopt.h"
#include "forward/system.h"
#include "forward/tally.h"
#include "log/log.h"

namespace pf::app {

using namespace pf::logging;
using namespace pf::forward;

namespace {

constexpr auto reportInterval = std::chrono::seconds(300);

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
  const auto content = readRuleFile(ruleFileName, ruleFileLimit, error);
  if (!content) {
    logError("读取配置文件错误:" + error);
    return;
  }
  const Rules rules = parseRules(*content);
  const auto& listenAddrs = rules.listenAddrs;
  const auto& targetAddrs = rules.targetAddrs;
  logDebug("配置文件解析完成开始进行流量转发!!!");
  planForwarding(listenAddrs.size());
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

}  // namespace pf::app
