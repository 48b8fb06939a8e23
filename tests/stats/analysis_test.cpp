#include "stats/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "log/line.h"
#include "log/version.h"
#include "stats/histogram.h"
#include "stats/options.h"
#include "stats/report.h"

using namespace pf::stats;
using pf::logging::Level;

namespace {

// A line as the log writes it, at 2024-03-01 09:15:02 plus `second` seconds.
std::string logLine(Level level, const std::string& msg, int second = 0) {
  std::string out;
  pf::logging::appendLine(out, pf::logging::formatStamp(1709284502 + second), level, msg);
  out.pop_back();
  return out;
}

const std::string kRemark = "127.0.0.1:8080 ----> 10.0.0.5:80";

const RuleStats* ruleNamed(const Analysis& a, const std::string& remark) {
  for (const auto& r : a.rules()) {
    if (r.remark == remark) return &r;
  }
  return nullptr;
}

std::uint64_t kind(const Analysis& a, LineKind k) {
  return a.lineKinds()[static_cast<std::size_t>(k)];
}

// Every message the program writes, as its code writes it, lands in its own kind and counter.
TEST(StatsAnalysis, KnowsEveryMessageOfTheProgram) {
  Analysis a({});
  const std::vector<std::pair<Level, std::string>> lines = {
      {Level::Debug, "端口转发软件开始运行!"},
      {Level::Debug, "软件版本" PF_VERSION},
      {Level::Debug, "配置文件解析完成开始进行流量转发!!!"},
      {Level::Debug, "127.0.0.1:8080---->10.0.0.5:80"},
      {Level::Debug, "开启完成!"},
      {Level::Info, "当前连接总数:0"},
      {Level::Debug, "新连接: " + kRemark},
      {Level::Debug, kRemark + ",数据交换完毕,时间1.25 秒"},
      {Level::Debug, "新连接: " + kRemark},
      {Level::Error,
       "连接错误:" + kRemark + "错误:dial tcp 10.0.0.5:80: connect: connection refused"},
      {Level::Debug, "新连接: " + kRemark},
      {Level::Error, kRemark +
                         "拷贝字节数:4096,数据拷贝错误:错误:read tcp 127.0.0.1:5->127.0.0.1:6: "
                         "connection reset by peer"},
      {Level::Error, "dconn连接关闭错误!,close: 812 bytes sent were not acknowledged by the peer"},
      {Level::Debug, kRemark + ",数据交换完毕,时间3600.00 秒"},
      {Level::Error, "sconn连接关闭错误!,bad file descriptor"},
      {Level::Error,
       "无法监听:127.0.0.1:8080,错误:listen tcp 127.0.0.1:8080: bind: address already in use"},
      {Level::Error, "无法接受请求,错误:accept tcp 127.0.0.1:8080: too many open files"},
      {Level::Error, "读取配置文件错误:open portForward.conf: no such file or directory"},
      {Level::Info, "打开日志文件失败，默认输出到stderr"},
      {Level::Error, "事件循环异常:bad_alloc"},
      {Level::Info, "当前连接总数:-1"},
      {Level::Debug, "something else"},
  };
  for (const auto& [level, msg] : lines) a.line(logLine(level, msg));
  ASSERT_EQ(a.rules().size(), 1u);
  const RuleStats& r = a.rules()[0];
  EXPECT_EQ(r.listen, "127.0.0.1:8080");
  EXPECT_EQ(r.target, "10.0.0.5:80");
  EXPECT_EQ(r.accepted, 3u);
  EXPECT_EQ(r.completed, 2u);
  EXPECT_EQ(r.connectFailures[static_cast<std::size_t>(ConnectFailure::Refused)], 1u);
  EXPECT_EQ(r.copyFailures, 1u);
  EXPECT_EQ(r.copyFailedBytes, 4096u);
  EXPECT_EQ(r.listenFailures, 1u);
  EXPECT_EQ(r.open, 0u);
  ASSERT_NE(r.durations, nullptr);
  EXPECT_EQ(r.durations->totalCentis(), 360125u);
  EXPECT_EQ(r.durations->maxCentis(), 360000u);
  EXPECT_EQ(a.starts().size(), 1u);
  EXPECT_EQ(a.acceptFailures(), 1u);
  EXPECT_EQ(a.dconnCloseFailures(), 1u);
  EXPECT_EQ(a.sconnCloseFailures(), 1u);
  EXPECT_EQ(a.unacknowledgedCloses(), 1u);
  EXPECT_EQ(a.unacknowledgedBytes(), 812u);
  EXPECT_EQ(a.lastTally(), -1);
  for (const auto k :
       {LineKind::Start, LineKind::Version, LineKind::ConfigParsed, LineKind::RuleAnnounced,
        LineKind::Started, LineKind::ListenFailed, LineKind::AcceptFailed,
        LineKind::ConfigReadFailed, LineKind::Fallback, LineKind::Fault, LineKind::Other,
        LineKind::CopyFailed, LineKind::ConnectFailed, LineKind::DconnCloseFailed,
        LineKind::SconnCloseFailed}) {
    EXPECT_EQ(kind(a, k), 1u) << lineKindName(k);
  }
  EXPECT_EQ(kind(a, LineKind::NewConnection), 3u);
  EXPECT_EQ(kind(a, LineKind::RelayFinished), 2u);
  EXPECT_EQ(kind(a, LineKind::Tally), 2u);
  EXPECT_EQ(a.lines(), lines.size());
}

TEST(StatsAnalysis, ConnectFailuresByTheirTexts) {
  const struct {
    const char* text;
    ConnectFailure kind;
  } cases[] = {
      {"dial tcp 127.0.0.1:9: connect: connection refused", ConnectFailure::Refused},
      {"dial tcp 10.0.0.5:80: connectex: No connection could be made because the target machine "
       "actively refused it",
       ConnectFailure::Refused},
      {"dial tcp 127.0.0.1:9: connect: winapi error #10061", ConnectFailure::Refused},
      {"dial tcp 10.0.0.5:80: i/o timeout", ConnectFailure::TimedOut},
      {"dial tcp 10.0.0.5:80: connect: connection timed out", ConnectFailure::TimedOut},
      {"dial tcp 10.0.0.5:80: connect: A connection attempt failed because the connected party did "
       "not properly respond after a period of time",
       ConnectFailure::TimedOut},
      {"dial tcp: lookup nosuch.example: no such host", ConnectFailure::NoSuchHost},
      {"dial tcp: lookup nosuch.example: No such host is known", ConnectFailure::NoSuchHost},
      {"dial tcp 10.0.0.5:80: connect: connection reset by peer", ConnectFailure::Reset},
      {"dial tcp 10.0.0.5:80: An existing connection was forcibly closed by the remote host",
       ConnectFailure::Reset},
      {"dial tcp 127.0.0.1:7004: abandoned, the client is gone: connection reset by peer",
       ConnectFailure::Abandoned},
      {"dial tcp 127.0.0.1:6005: forwarding loop: the connection comes back to rule "
       "127.0.0.1:6005",
       ConnectFailure::Loop},
      {"dial tcp: address 127.0.0.1: missing port in address", ConnectFailure::Other},
      {"dial tcp 127.0.0.1:7001: connect: too many open files", ConnectFailure::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyConnectError(c.text), c.kind) << c.text;
    // And through a whole line: the remark is cut where it ends.
    Analysis a({});
    a.line(logLine(Level::Error, "连接错误:" + kRemark + "错误:" + c.text));
    ASSERT_EQ(a.rules().size(), 1u) << c.text;
    EXPECT_EQ(a.rules()[0].remark, kRemark);
    EXPECT_EQ(a.rules()[0].connectFailures[static_cast<std::size_t>(c.kind)], 1u) << c.text;
  }
}

// Remarks that hold what the messages use as separators still come out whole.
TEST(StatsAnalysis, RemarksWithSeparatorsInside) {
  const std::string odd = "127.0.0.1:1 ----> a错误:b,数据交换完毕,时间1.00\tc:80";
  Analysis a({});
  a.line(logLine(Level::Debug, "新连接: " + odd));
  a.line(logLine(Level::Error, "连接错误:" + odd + "错误:dial tcp a: connect: connection refused"));
  a.line(logLine(Level::Debug, "新连接: " + odd));
  a.line(logLine(Level::Debug, odd + ",数据交换完毕,时间0.50 秒"));
  ASSERT_EQ(a.rules().size(), 1u);
  EXPECT_EQ(a.rules()[0].remark, odd);
  EXPECT_EQ(a.rules()[0].accepted, 2u);
  EXPECT_EQ(a.rules()[0].completed, 1u);
  EXPECT_EQ(a.rules()[0].connectFailures[0], 1u);
}

// What is not a line of the program's is counted by what it is, and nothing counts for a rule.
TEST(StatsAnalysis, BrokenLinesAreSkippedAndCounted) {
  Analysis a({});
  const std::string good = logLine(Level::Debug, "新连接: " + kRemark);
  const std::vector<std::pair<std::string, LineKind>> cases = {
      {good.substr(0, good.size() - 5), LineKind::Torn},
      {good.substr(20), LineKind::Torn},
      {"", LineKind::Torn},
      {good + good, LineKind::Torn},
      {R"(time="2024-03-01 09:15:02" level=debug msg="新连接: 127.0.0.1:8080 ---)"
       "\xff"
       R"(> x")",
       LineKind::InvalidUtf8},
      {"\xc0\xaf garbage", LineKind::InvalidUtf8},
      {R"(time="2024-03-01 09:15:02" level=debug msg="新连接: a)"
       "\t"
       R"(b")",
       LineKind::Torn},
      {R"(time="2024-13-01 09:15:02" level=debug msg="新连接: 127.0.0.1:8080 ----> x")",
       LineKind::Torn},
      {R"(time="2024-03-01 09:15:02" level=loud msg="新连接: 127.0.0.1:8080 ----> x")",
       LineKind::Torn},
      {logLine(static_cast<Level>(3), "新连接: " + kRemark), LineKind::Other},  // warning
      {logLine(Level::Debug, "新连接: no arrow"), LineKind::Other},
      {logLine(Level::Debug, kRemark + ",数据交换完毕,时间1.2 秒"), LineKind::Other},
      {logLine(Level::Debug, "a\x01z"), LineKind::Other},
  };
  for (const auto& [line, k] : cases) {
    const auto before = a.lineKinds();
    a.line(line);
    for (std::size_t i = 0; i < kLineKinds; ++i) {
      EXPECT_EQ(a.lineKinds()[i] - before[i], i == static_cast<std::size_t>(k) ? 1u : 0u)
          << lineKindName(static_cast<LineKind>(i)) << " for " << line;
    }
  }
  for (const auto& r : a.rules()) EXPECT_EQ(r.accepted, 0u) << r.remark;
}

// Relays open at a start were cut by it; listen failures go to the rule of the current run.
TEST(StatsAnalysis, RestartsCutOpenRelays) {
  AnalysisOptions options;
  options.bucketSeconds = 60;
  Analysis a(options);
  a.line(logLine(Level::Debug, "端口转发软件开始运行!"));
  a.line(logLine(Level::Debug, "127.0.0.1:8080---->10.0.0.5:80"));
  a.line(logLine(Level::Debug, "127.0.0.1:8080---->10.0.0.6:80"));
  a.line(logLine(Level::Error,
                 "无法监听:127.0.0.1:8080,错误:listen tcp 127.0.0.1:8080: bind: "
                 "address already in use"));
  for (int i = 0; i < 3; ++i) a.line(logLine(Level::Debug, "新连接: " + kRemark, 10));
  a.line(logLine(Level::Debug, kRemark + ",数据交换完毕,时间0.01 秒", 11));
  a.line(logLine(Level::Debug, "端口转发软件开始运行!", 70));
  a.line(logLine(Level::Debug, "127.0.0.1:8080---->10.0.0.6:80", 70));
  a.line(logLine(Level::Debug, "127.0.0.1:8080---->10.0.0.5:80", 70));
  a.line(logLine(Level::Error,
                 "无法监听:127.0.0.1:8080,错误:listen tcp 127.0.0.1:8080: bind: "
                 "address already in use",
                 70));
  a.line(logLine(Level::Debug, "新连接: " + kRemark, 71));
  const RuleStats* five = ruleNamed(a, kRemark);
  const RuleStats* six = ruleNamed(a, "127.0.0.1:8080 ----> 10.0.0.6:80");
  ASSERT_NE(five, nullptr);
  ASSERT_NE(six, nullptr);
  EXPECT_EQ(five->cutByRestart, 2u);
  EXPECT_EQ(five->open, 1u);
  EXPECT_EQ(five->listenFailures, 1u);  // the first run: the first rule of the address
  EXPECT_EQ(six->listenFailures, 1u);   // the second run: announced first then
  ASSERT_EQ(a.starts().size(), 2u);
  ASSERT_EQ(a.buckets().size(), 2u);
  const auto& first = a.buckets().begin()->second;
  EXPECT_EQ(first.starts, 1u);
  EXPECT_EQ(first.all.connections, 3u);
  EXPECT_EQ(first.all.failures, 1u);
  EXPECT_EQ(a.buckets().rbegin()->second.all.connections, 1u);
}

TEST(StatsAnalysis, FiltersByTimeAndRule) {
  AnalysisOptions options;
  options.since = 1709284502 + 10;
  options.until = 1709284502 + 20;
  options.rulePattern = "*:8080 *";
  Analysis a(options);
  for (int s = 0; s < 30; ++s) {
    a.line(logLine(Level::Debug, "新连接: " + kRemark, s));
    a.line(logLine(Level::Debug, "新连接: 127.0.0.1:9090 ----> 10.0.0.5:80", s));
  }
  EXPECT_EQ(ruleNamed(a, kRemark)->accepted, 10u);
  EXPECT_EQ(ruleNamed(a, "127.0.0.1:9090 ----> 10.0.0.5:80")->accepted, 0u);
  EXPECT_EQ(a.firstTime(), 1709284502 + 10);
  EXPECT_EQ(a.lastTime(), 1709284502 + 19);
  EXPECT_TRUE(ruleMatches("8080", kRemark));
  EXPECT_TRUE(ruleMatches("127.0.0.1:80?? ----> *", kRemark));
  EXPECT_FALSE(ruleMatches("127.0.0.1:80? ----> *", kRemark));
  EXPECT_FALSE(ruleMatches("9090", kRemark));
}

// Lines of one second, some read the slow way (escapes, a bare message) and some the fast way,
// each counted once and filtered alike (the fuzzer found the fast way trusting a second only the
// slow way had taken).
TEST(StatsAnalysis, OneSecondReadBothWays) {
  for (const int since : {0, 1}) {
    AnalysisOptions options;
    options.since = 1709284502 + since;
    Analysis a(options);
    a.line(logLine(Level::Error, "word"));                  // bare: the slow way
    a.line(logLine(Level::Debug, "新连接: " + kRemark));    // the fast way
    a.line(logLine(Level::Debug, "新连接: a\tb ----> c"));  // escaped: the slow way
    a.line(logLine(Level::Debug, "新连接: " + kRemark));
    EXPECT_EQ(a.lines(), since == 0 ? 4u : 0u) << since;
    const RuleStats* r = ruleNamed(a, kRemark);
    EXPECT_EQ(r == nullptr ? 0u : r->accepted, since == 0 ? 2u : 0u) << since;
  }
}

// Percentiles: exact below 1.28 s, within 2 % of the true value above, bounded by the maximum.
TEST(StatsHistogram, QuantilesStayCloseToTheTruth) {
  DurationHistogram h;
  std::vector<std::uint64_t> all;
  for (std::uint64_t i = 1; i <= 100000; ++i) {
    const std::uint64_t v = (i * 7919) % 1000000;  // up to almost three hours
    h.add(v);
    all.push_back(v);
  }
  std::sort(all.begin(), all.end());
  for (const double q : {0.5, 0.9, 0.99, 0.999}) {
    const auto truth =
        all[static_cast<std::size_t>(std::ceil(q * static_cast<double>(all.size()))) - 1];
    const auto got = h.quantileCentis(q);
    EXPECT_LE(got > truth ? got - truth : truth - got, truth / 50 + 1) << q;
  }
  DurationHistogram exact;
  for (const std::uint64_t v : {0, 1, 5, 5, 100, 127}) exact.add(v);
  EXPECT_EQ(exact.quantileCentis(0.5), 5u);
  EXPECT_EQ(exact.quantileCentis(1.0), 127u);
  EXPECT_EQ(exact.quantileCentis(0.0), 0u);
  for (std::size_t s = 0; s + 1 < DurationHistogram::kSlots; ++s) {
    ASSERT_EQ(DurationHistogram::slotHigh(s) + 1, DurationHistogram::slotLow(s + 1)) << s;
    ASSERT_EQ(DurationHistogram::slotOf(DurationHistogram::slotLow(s)), s);
    ASSERT_EQ(DurationHistogram::slotOf(DurationHistogram::slotHigh(s)), s);
    if (DurationHistogram::slotHigh(s) == UINT64_MAX) break;
  }
}

TEST(StatsOptions, CommandLines) {
  std::string error;
  auto o = parseOptions({"--bucket", "1h", "--rule=8080", "--since", "2024-03-01", "--until",
                         "2024-03-01 10:00", "--errors", "--top", "3", "--json", "a.log"},
                        error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->analysis.bucketSeconds, 3600);
  EXPECT_EQ(o->analysis.rulePattern, "8080");
  EXPECT_EQ(o->analysis.since, 1709251200);
  EXPECT_EQ(o->analysis.until, 1709287200);
  EXPECT_TRUE(o->report.errorsOnly);
  EXPECT_EQ(o->report.top, 3u);
  EXPECT_EQ(o->format, Format::Json);
  EXPECT_EQ(o->files, std::vector<std::string>{"a.log"});
  const std::vector<std::vector<std::string>> bad = {
      {"--bucket", "2m"},
      {"--since", "yesterday"},
      {"--top", "0"},
      {"--json", "--csv"},
      {"--listen", "127.0.0.1:9469", "a.log"},
      {"--follow"},
      {"--follow", "-"},
      {"--html"},
      {"--frobnicate"},
      {"--errors=yes"},
      {"--since", "2024-03-02", "--until", "2024-03-01"},
  };
  for (const auto& args : bad) {
    error.clear();
    EXPECT_FALSE(parseOptions(args, error)) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
}

}  // namespace
