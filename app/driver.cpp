#include "app/driver.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "app/files.h"
#include "app/print.h"
#include "app/rules.h"
#include "forward/listen.h"
#include "forward/system.h"
#include "forward/tally.h"
#include "log/log.h"
#include "log/messages.h"

namespace pf::app {

using namespace pf::logging;
using namespace pf::forward;

namespace {

constexpr auto reportInterval = std::chrono::seconds(300);

}  // namespace

void init() {
  prepareProcess();
  initLog();
  print(std::string(text::kStart) + "\n");
  logDebug(text::kStart);
  logDebug(text::kVersion);
}

void Run() {
  std::string error;
  const auto content = readRuleFile(ruleFileName, ruleFileLimit, error);
  if (!content) {
    logError(text::kConfigReadFailed + error);
    return;
  }
  const Rules rules = parseRules(*content);
  const auto& listenAddrs = rules.listenAddrs;
  const auto& targetAddrs = rules.targetAddrs;
  logDebug(text::kConfigParsed);
  planForwarding(listenAddrs.size());
  for (std::size_t i = 0; i < listenAddrs.size(); ++i) {
    print(listenAddrs[i] + text::kRemarkArrow + targetAddrs[i] + "\n");
    logDebug(listenAddrs[i], text::kRuleArrow, targetAddrs[i]);
    startForward(listenAddrs[i], targetAddrs[i]);
  }
  logDebug(text::kStarted);
  for (;;) {
    logInfo(text::kTally, readConnCount());
    std::this_thread::sleep_for(reportInterval);
  }
}

}  // namespace pf::app
