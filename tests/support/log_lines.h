// The program's log as the tests read it: time stamps as they must read, messages with their
// stamps checked and cut off, and the lines a start-up writes. They build on Linux and on Windows.
#pragma once

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "log/version.h"
#include "tests/support/files.h"

namespace pf::test {

// The stamp of `t` in a zone `offset` seconds east of UTC, in the configured layout or in
// RFC 3339.
inline std::string stampAt(std::time_t t, long offset, bool rfc3339) {
  const std::time_t shifted = t + offset;
  std::tm parts{};
#ifdef _WIN32
  ::gmtime_s(&parts, &shifted);
#else
  ::gmtime_r(&shifted, &parts);
#endif
  char buf[64];
  std::strftime(buf, sizeof buf, rfc3339 ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &parts);
  std::string s = buf;
  if (!rfc3339) return s;
  if (offset == 0) return s + "Z";
  const long m = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', m / 60, m % 60);
  return s + buf;
}

// True when `stamp` is the stamp of some second from `from` to `to`.
inline bool stampWithin(const std::string& stamp, std::time_t from, std::time_t to, long offset,
                        bool rfc3339) {
  for (std::time_t t = from; t <= to; ++t)
    if (stampAt(t, offset, rfc3339) == stamp) return true;
  return false;
}

#ifdef _WIN32
// Windows stamps the log in the system's time zone, whatever TZ says to the C runtime: the
// zone's offset from UTC now, in seconds east.
inline long systemOffset() {
  TIME_ZONE_INFORMATION zone{};
  const DWORD mode = ::GetTimeZoneInformation(&zone);
  long bias = zone.Bias;
  if (mode == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  if (mode == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  return -bias * 60;
}

// True when `stamp` is the stamp, in the system's zone, of some second from `from` to `to`.
inline bool systemStampWithin(const std::string& stamp, std::time_t from, std::time_t to,
                              bool rfc3339) {
  return stampWithin(stamp, from, to, systemOffset(), rfc3339);
}
#endif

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

// The messages of the log in `dir` (portForward.log), without their stamps.
inline std::vector<std::string> logMessages(const TempDir& dir) {
  return logMessages(readFile(dir.file("portForward.log")));
}

// True when the log in `dir` holds `needle`.
inline bool logHas(const TempDir& dir, const std::string& needle) {
  return readFile(dir.file("portForward.log")).find(needle) != std::string::npos;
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
