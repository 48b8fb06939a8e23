// The program's log as the end-to-end tests read it: messages with their time stamps checked
// and cut off, and the lines a start-up writes.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "log/version.h"
#include "tests/support/loopback.h"

namespace pf::test {

// A line's time stamp, its date and time captured.
inline const std::regex& logStamp() {
  static const std::regex stamp(R"re(^time="(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)" )re");
  return stamp;
}

// The lines of `log` without their stamps; a line without a well-formed one is marked.
inline std::vector<std::string> logMessages(const std::string& log) {
  std::vector<std::string> out;
  for (const auto& l : lines(log)) {
    std::smatch m;
    out.push_back(std::regex_search(l, m, logStamp())
                      ? l.substr(static_cast<std::size_t>(m.length(0)))
                      : "BAD STAMP: " + l);
  }
  return out;
}

// The messages of a start-up with one rule, up to the first report.
inline std::vector<std::string> startupMessages(const std::string& listen,
                                                const std::string& target) {
  return {
      R"(level=debug msg="端口转发软件开始运行!")",
      "level=debug msg=\"软件版本" PF_VERSION "\"",
      R"(level=debug msg="配置文件解析完成开始进行流量转发!!!")",
      "level=debug msg=\"" + listen + "---->" + target + "\"",
      R"(level=debug msg="开启完成!")",
      R"(level=info msg="当前连接总数:0")",
  };
}

}  // namespace pf::test
