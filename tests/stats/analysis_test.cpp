/*
 * Feeds log lines to Analysis and checks what it counts by kind, by rule and by time bucket, then
 * tests the duration histogram and the command-line parser. logLine() builds lines with the log's
 * own writer, and many broken lines are made by altering one of those. Order matters within one
 * Analysis, because a rule's open relays carry over from line to line and a start cuts them. Lines
 * of the usual shape are read a fast way and the others a general way, and two of the tests hold
 * both ways to the same counts.
 */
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
  // Takes off the newline that the writer puts at the end: Analysis::line() is given the bare
  // line, while the tests of lines() add the newline themselves.
  out.pop_back();
  return out;
}

// The message that announces a rule has no spaces round the arrow, yet it must lead to this same
// remark and not to a second rule.
const std::string kRemark = "127.0.0.1:8080 ----> 10.0.0.5:80";

// Gives null when no line has made such a rule. The pointer leads into the analysis, so the tests
// take it after the last line is fed, as a further line may add a rule.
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
  // Of the three connections one is refused and two finish. The copy error comes before the finish
  // message of its relay, so it adds to the failures without ending the relay.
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
  // The message of a failed listen names only the listen address; it is credited to the rule
  // announced with that address.
  EXPECT_EQ(r.listenFailures, 1u);
  // 3 accepted - 1 refused - 2 completed = 0. The copy failure must not be taken off as well,
  // since its relay is already among the completed ones.
  EXPECT_EQ(r.open, 0u);
  ASSERT_NE(r.durations, nullptr);
  // Durations are kept in hundredths of a second: 1.25 s and 3600.00 s give 125 + 360000 = 360125.
  EXPECT_EQ(r.durations->totalCentis(), 360125u);
  EXPECT_EQ(r.durations->maxCentis(), 360000u);
  EXPECT_EQ(a.starts().size(), 1u);
  EXPECT_EQ(a.acceptFailures(), 1u);
  EXPECT_EQ(a.dconnCloseFailures(), 1u);
  EXPECT_EQ(a.sconnCloseFailures(), 1u);
  // One line feeds three counters: the dconn close failures, the unacknowledged closes and, with
  // its 812, the unacknowledged bytes.
  EXPECT_EQ(a.unacknowledgedCloses(), 1u);
  EXPECT_EQ(a.unacknowledgedBytes(), 812u);
  // The latest tally replaces the earlier 0, and the value must be signed to hold -1.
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
  // The 15 kinds seen once and the 3 + 2 + 2 above add up to the 22 lines, so no line is counted
  // under two kinds or under none.
  EXPECT_EQ(a.lines(), lines.size());
}

TEST(StatsAnalysis, ConnectFailuresByTheirTexts) {
  // Different systems word the same cause differently, and one text has only an error number, yet
  // they must meet in one kind. The abandoned text also ends with the words of a reset, so
  // Abandoned has to win over Reset.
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
    // The opening words of this message already contain the separator that follows the remark, so
    // the end of the remark has to be looked for behind them. A new Analysis for each text keeps
    // the expected count at 1.
    a.line(logLine(Level::Error, "连接错误:" + kRemark + "错误:" + c.text));
    ASSERT_EQ(a.rules().size(), 1u) << c.text;
    EXPECT_EQ(a.rules()[0].remark, kRemark);
    EXPECT_EQ(a.rules()[0].connectFailures[static_cast<std::size_t>(c.kind)], 1u) << c.text;
  }
}

// Remarks that hold what the messages use as separators still come out whole.
TEST(StatsAnalysis, RemarksWithSeparatorsInside) {
  // Holds the separator of the connect error, the one of the finish message with a duration after
  // it, and a tab, which the writer escapes. Cutting at the first separator would end the remark
  // after the "a" and make a second rule.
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
  // Torn means the shape is not the writer's: cut at either end, two lines run together, a bare
  // tab, a month 13, an unknown level. Invalid UTF-8 comes before shape, as the garbage line
  // shows. Other is a well-formed line whose level or text fits no message, such as a duration
  // with one decimal. The raw strings are interrupted for "\xff" and "\t" because escapes inside
  // them would stay backslashes.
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
    // A copy of the counters, needed because all cases share one Analysis. Comparing every kind
    // with it also catches a line that is counted rightly and then once more under another kind.
    const auto before = a.lineKinds();
    a.line(line);
    for (std::size_t i = 0; i < kLineKinds; ++i) {
      EXPECT_EQ(a.lineKinds()[i] - before[i], i == static_cast<std::size_t>(k) ? 1u : 0u)
          << lineKindName(static_cast<LineKind>(i)) << " for " << line;
    }
  }
  // The rule list need not be empty; what matters is that none of the broken lines added a
  // connection to a rule.
  for (const auto& r : a.rules()) EXPECT_EQ(r.accepted, 0u) << r.remark;
}

// Relays open at a start were cut by it; listen failures go to the rule of the current run.
TEST(StatsAnalysis, RestartsCutOpenRelays) {
  AnalysisOptions options;
  // With 60 s buckets, seconds 0 to 11 share the first bucket, and 70 and 71 fall in the second.
  options.bucketSeconds = 60;
  Analysis a(options);
  a.line(logLine(Level::Debug, "端口转发软件开始运行!"));
  // Two rules share one listen address, which is all that a listen error names. The next run
  // announces them in the opposite order, so the second error must go to the other rule.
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
  // Three connections less one finished leave two open, and the second start moves those from open
  // to cutByRestart. The connection at second 71 is then the only open one.
  EXPECT_EQ(five->cutByRestart, 2u);
  EXPECT_EQ(five->open, 1u);
  EXPECT_EQ(five->listenFailures, 1u);  // the first run: the first rule of the address
  EXPECT_EQ(six->listenFailures, 1u);   // the second run: announced first then
  ASSERT_EQ(a.starts().size(), 2u);
  ASSERT_EQ(a.buckets().size(), 2u);
  const auto& first = a.buckets().begin()->second;
  EXPECT_EQ(first.starts, 1u);
  EXPECT_EQ(first.all.connections, 3u);
  // This is the listen error at second 0; no connection of this bucket failed.
  EXPECT_EQ(first.all.failures, 1u);
  EXPECT_EQ(a.buckets().rbegin()->second.all.connections, 1u);
}

TEST(StatsAnalysis, FiltersByTimeAndRule) {
  AnalysisOptions options;
  // since is inclusive and until exclusive: seconds 10 to 19 pass, which gives 10 connections and
  // a last time of + 19.
  options.since = 1709284502 + 10;
  options.until = 1709284502 + 20;
  options.rulePattern = "*:8080 *";
  Analysis a(options);
  for (int s = 0; s < 30; ++s) {
    a.line(logLine(Level::Debug, "新连接: " + kRemark, s));
    a.line(logLine(Level::Debug, "新连接: 127.0.0.1:9090 ----> 10.0.0.5:80", s));
  }
  EXPECT_EQ(ruleNamed(a, kRemark)->accepted, 10u);
  // A rule that the pattern leaves out is still listed, with nothing counted, so ruleNamed() finds
  // it here.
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
    // With 0 the lines lie on the first second of the window and all four count. With 1 they lie
    // just before it, so neither way of reading may count any of them.
    options.since = 1709284502 + since;
    Analysis a(options);
    a.line(logLine(Level::Error, "word"));                  // bare: the slow way
    a.line(logLine(Level::Debug, "新连接: " + kRemark));    // the fast way
    a.line(logLine(Level::Debug, "新连接: a\tb ----> c"));  // escaped: the slow way
    a.line(logLine(Level::Debug, "新连接: " + kRemark));
    EXPECT_EQ(a.lines(), since == 0 ? 4u : 0u) << since;
    const RuleStats* r = ruleNamed(a, kRemark);
    // r may be null when all lines were filtered out, as nothing then has to make the rule.
    EXPECT_EQ(r == nullptr ? 0u : r->accepted, since == 0 ? 2u : 0u) << since;
  }
}

// The same line with its stamp in the default layout, which only the general way reads.
std::string generalTwin(std::string line) {
  // Index 16 is the space between date and time, and 25 the quote that closes the stamp; writing
  // the T moves nothing, so 25 still holds. The offset must not shift the time: the filter
  // comparison below needs the twin of a line at 09:15:03 to be left out just as the line itself
  // is.
  line[16] = 'T';
  line.insert(25, "+08:00");
  return line;
}

// What an analysis counted, to compare two.
std::string counted(const Analysis& a) {
  // Rules are written in the order the analysis holds them, so meeting them in another order shows
  // up as a difference too. Listen failures, cut relays, buckets and first and last times are not
  // in the text; a difference in those goes unnoticed here.
  std::string out;
  for (std::size_t k = 0; k < kLineKinds; ++k) {
    out += std::string(lineKindName(static_cast<LineKind>(k))) + " " +
           std::to_string(a.lineKinds()[k]) + "\n";
  }
  for (const auto& r : a.rules()) {
    out += r.remark + ": " + std::to_string(r.accepted) + " " + std::to_string(r.completed) + " " +
           std::to_string(r.open) + " " + std::to_string(r.copyFailures) + " " +
           std::to_string(r.copyFailedBytes);
    for (const auto f : r.connectFailures) out += " " + std::to_string(f);
    // durations can be null, so a rule without any is written with two numbers fewer.
    if (r.durations) {
      out += " " + std::to_string(r.durations->count()) + " " +
             std::to_string(r.durations->totalCentis());
    }
    out += "\n";
  }
  return out;
}

// Lines read at fixed places, and their twins that only the general way reads, count the same,
// each as what it is: near misses of the usual shapes included, and lines that are not the
// writer's own.
TEST(StatsAnalysis, FixedPlacesReadAsTheGeneralWay) {
  const std::string tab = "127.0.0.1:8080 ----> a\tb:80";
  const std::string comma = "127.0.0.1:8080 ----> a,b:80";
  const std::string spaced = "127.0.0.1:8080 ----> a b:80";
  // Contains the separator of the copy error. In the copy error of this remark that separator
  // comes twice, and the line is expected as Other although the rule is known.
  const std::string copyText = "127.0.0.1:8080 ----> a,数据拷贝错误:错误:b";
  const std::string longer =
      "127.0.0.1:8080 ----> a-host-name-too-long-for-the-cache.example.com:80";
  const std::string shorter = ":1 ----> a:2";
  const std::string refused = "dial tcp 10.0.0.5:80: connect: connection refused";
  auto written = [](Level level, const std::string& msg) { return logLine(level, msg); };
  // Replaces the first occurrence of `from`, which has to exist: otherwise find() gives npos and
  // replace() throws std::out_of_range. The line is taken by value, so the caller's stays as it
  // was.
  auto raw = [](std::string line, const std::string& from, const std::string& to) {
    line.replace(line.find(from), from.size(), to);
    return line;
  };
  auto started = [&](const std::string& remark) {
    return written(Level::Debug, "新连接: " + remark);
  };
  auto ended = [&](const std::string& remark, const std::string& seconds) {
    return written(Level::Debug, remark + ",数据交换完毕,时间" + seconds + " 秒");
  };
  auto refusedBy = [&](const std::string& remark, const std::string& why) {
    return written(Level::Error, "连接错误:" + remark + "错误:" + why);
  };
  auto copied = [&](const std::string& remark, const std::string& bytes, const std::string& why) {
    return written(Level::Error, remark + "拷贝字节数:" + bytes + ",数据拷贝错误:错误:" + why);
  };
  // A duration needs exactly two decimals and no spare leading zero: 0.00 and 12345678.90 are
  // taken; 01.50, 1.5, 1.234 and .25 make the line Other. A byte count may be 0 but not 00. One of
  // 21 digits, more than 64 bits can hold, still counts as a copy failure, and both ways must
  // arrive at the same sum.
  const struct {
    std::vector<std::string> before;  // lines that make the rule known first
    std::string line;
    // The start of a message decides before its end: one that begins as a new connection stays
    // that, even when it closes like a finished relay. A single plain word in quotes is Torn,
    // because the writer leaves such a word bare.
    LineKind kind;
  } cases[] = {
      {{}, started(kRemark), LineKind::NewConnection},
      {{started(kRemark)}, started(kRemark), LineKind::NewConnection},
      {{started(kRemark)}, ended(kRemark, "0.00"), LineKind::RelayFinished},
      {{started(kRemark)}, ended(kRemark, "12.34"), LineKind::RelayFinished},
      {{started(kRemark)}, ended(kRemark, "1234567.89"), LineKind::RelayFinished},
      {{started(kRemark)}, ended(kRemark, "12345678.90"), LineKind::RelayFinished},
      {{started(kRemark)}, ended(kRemark, "01.50"), LineKind::Other},
      {{started(kRemark)}, ended(kRemark, "1.5"), LineKind::Other},
      {{started(kRemark)}, ended(kRemark, "1.234"), LineKind::Other},
      {{started(kRemark)}, ended(kRemark, ".25"), LineKind::Other},
      {{started(comma)}, ended(comma, "1.00"), LineKind::RelayFinished},
      {{started(longer)}, ended(longer, "2.00"), LineKind::RelayFinished},
      {{started(shorter)}, started(shorter), LineKind::NewConnection},
      {{started("新连接: " + kRemark)},
       ended("新连接: " + kRemark, "1.00"),
       LineKind::NewConnection},
      {{started(kRemark), refusedBy(kRemark, refused)},
       refusedBy(kRemark, refused),
       LineKind::ConnectFailed},
      {{started(kRemark)}, refusedBy(kRemark, "dial tcp: 连接被拒绝 x"), LineKind::ConnectFailed},
      {{started(kRemark)}, refusedBy(kRemark, "refused"), LineKind::ConnectFailed},
      {{started(kRemark)}, refusedBy(kRemark, "a错误:b c"), LineKind::ConnectFailed},
      {{started(spaced)}, refusedBy(spaced, refused), LineKind::Other},
      {{started(kRemark)},
       copied(kRemark, "4096", "read: connection reset by peer"),
       LineKind::CopyFailed},
      {{started(kRemark)}, copied(kRemark, "0", "x y"), LineKind::CopyFailed},
      {{started(kRemark)}, copied(kRemark, "00", "x y"), LineKind::Other},
      {{started(kRemark)}, copied(kRemark, "12345678", "x y"), LineKind::CopyFailed},
      {{started(kRemark)}, copied(kRemark, "123456789012345678901", "x y"), LineKind::CopyFailed},
      {{started(kRemark)}, copied(kRemark, "7", "写入失败 x"), LineKind::CopyFailed},
      {{started(copyText)}, copied(copyText, "7", "x y"), LineKind::Other},
      // Not the writer's own: a character it escapes, bare; bytes that are not UTF-8 after a
      // remark not met before, which makes no rule.
      {{}, raw(refusedBy(kRemark, "dial: conXect x"), "X", "\xa4"), LineKind::InvalidUtf8},
      {{started(tab)}, raw(started(tab), "\\t", "\t"), LineKind::Torn},
      {{started(kRemark), refusedBy(kRemark, "a\tb c")},
       raw(refusedBy(kRemark, "a\tb c"), "\\t", "\t"),
       LineKind::Torn},
      {{started(kRemark)}, raw(copied(kRemark, "1", "x y"), "x y", "x\"y"), LineKind::Torn},
      {{started(kRemark)}, raw(ended(kRemark, "1.00"), "1.00", "1\"00"), LineKind::Torn},
      {{started(kRemark)}, raw(started(kRemark), "2024-03-01", "2024-13-01"), LineKind::Torn},
      {{started(kRemark)}, raw(started(kRemark), "09:15:02", "09:15:62"), LineKind::Torn},
      {{}, raw(written(Level::Debug, "12701"), "=12701", "=\"12701\""), LineKind::Torn},
      {{started(kRemark)}, raw(started(kRemark), ":80\"", ":80\"x\""), LineKind::Torn},
      {{started(kRemark)}, raw(ended(kRemark, "1.00"), "秒\"", "秒\"x\""), LineKind::Torn},
      {{started(kRemark), refusedBy(kRemark, refused)},
       raw(refusedBy(kRemark, refused), "refused\"", "refused\"x\""),
       LineKind::Torn},
      {{started(kRemark)}, raw(copied(kRemark, "1", "x y"), "y\"", "y\"x\""), LineKind::Torn},
  };
  // Enough after each line for the fixed places to be read.
  const std::string filler = written(Level::Debug, std::string(200, 'z'));
  // The same lines go through both ways, once without a filter and once with one, each time into
  // an Analysis of its own. The filler is one long word that fits no message, so it counts as
  // Other itself.
  for (const auto& c : cases) {
    Analysis fixed({});
    Analysis general({});
    // A time filter leaves out the writer's own lines alike, whichever way they are read: the
    // line a second later than the lines before it.
    AnalysisOptions sooner;
    // until is exclusive: lines at 09:15:02 pass, and the one moved to 09:15:03 further down does
    // not.
    sooner.until = 1709284502 + 1;
    Analysis fixedSooner(sooner);
    Analysis generalSooner(sooner);
    std::string fast;
    std::string slow;
    for (const auto& l : c.before) {
      fast += l + "\n";
      slow += generalTwin(l) + "\n";
    }
    fast += c.line + "\n" + filler + "\n";
    slow += generalTwin(c.line) + "\n" + generalTwin(filler) + "\n";
    // Holds the counts of the lines before the tested one, so that they can be subtracted below.
    Analysis known({});
    for (const auto& l : c.before) known.line(l);
    // lines() returns the place up to which it has read. The text ends with a newline, so nothing
    // may be left over.
    EXPECT_EQ(fixed.lines(fast.data(), fast.data() + fast.size()), fast.data() + fast.size());
    general.lines(slow.data(), slow.data() + slow.size());
    EXPECT_EQ(counted(fixed), counted(general)) << c.line;
    // After the subtraction the tested line and the filler remain. The filler is Other, so a case
    // of that kind expects 2 and the rest expect 1.
    EXPECT_EQ(kind(fixed, c.kind) - kind(known, c.kind), c.kind == LineKind::Other ? 2u : 1u)
        << c.line;
    EXPECT_EQ(fixed.lines(), c.before.size() + 2) << c.line;
    // Lines that are broken anyway are left out of the filter part. One of them has 09:15:62 as
    // its time, so raw() would find nothing to replace and throw.
    if (c.kind != LineKind::Torn && c.kind != LineKind::InvalidUtf8) {
      const std::string later = raw(c.line, "09:15:02", "09:15:03");
      // The tested line begins its own length, the filler's length and two newlines before the
      // end. Counting from the end matters, because an equal line may stand among those before it
      // and a search would find that one first.
      fast.replace(fast.size() - c.line.size() - filler.size() - 2, c.line.size(), later);
      slow.replace(slow.size() - generalTwin(c.line).size() - generalTwin(filler).size() - 2,
                   generalTwin(c.line).size(), generalTwin(later));
      fixedSooner.lines(fast.data(), fast.data() + fast.size());
      generalSooner.lines(slow.data(), slow.data() + slow.size());
      // The lines before and the filler remain, one fewer than the size() + 2 without the filter.
      EXPECT_EQ(fixedSooner.lines(), c.before.size() + 1) << c.line;
      EXPECT_EQ(counted(fixedSooner), counted(generalSooner)) << c.line;
    }
  }
}

// Percentiles: exact below 1.28 s, within 2 % of the true value above, bounded by the maximum.
TEST(StatsHistogram, QuantilesStayCloseToTheTruth) {
  DurationHistogram h;
  std::vector<std::uint64_t> all;
  for (std::uint64_t i = 1; i <= 100000; ++i) {
    // 7919 and 1000000 have no common factor, so the 100000 values are all different and spread
    // over the whole range.
    const std::uint64_t v = (i * 7919) % 1000000;  // up to almost three hours
    h.add(v);
    all.push_back(v);
  }
  std::sort(all.begin(), all.end());
  for (const double q : {0.5, 0.9, 0.99, 0.999}) {
    // The nearest rank: for q = 0.5 of 100000 values it is the 50000th, at index 49999.
    const auto truth =
        all[static_cast<std::size_t>(std::ceil(q * static_cast<double>(all.size()))) - 1];
    const auto got = h.quantileCentis(q);
    // The values are unsigned, so the smaller is taken from the larger; got - truth alone would
    // wrap when got is the lower one. For a truth of 500000 the tolerance is 10001.
    EXPECT_LE(got > truth ? got - truth : truth - got, truth / 50 + 1) << q;
  }
  DurationHistogram exact;
  // Below 128 hundredths a value comes back unchanged. Of these six, 0.5 asks for the third in
  // order, which is 5, and 0.0 must give the smallest value and not reach before it.
  for (const std::uint64_t v : {0, 1, 5, 5, 100, 127}) exact.add(v);
  EXPECT_EQ(exact.quantileCentis(0.5), 5u);
  EXPECT_EQ(exact.quantileCentis(1.0), 127u);
  EXPECT_EQ(exact.quantileCentis(0.0), 0u);
  // The slots must leave no gap and no overlap: each begins one past the end of the slot before,
  // and slotOf() leads both ends back to the slot. The bound s + 1 < kSlots keeps the look at the
  // next slot in range.
  for (std::size_t s = 0; s + 1 < DurationHistogram::kSlots; ++s) {
    ASSERT_EQ(DurationHistogram::slotHigh(s) + 1, DurationHistogram::slotLow(s + 1)) << s;
    ASSERT_EQ(DurationHistogram::slotOf(DurationHistogram::slotLow(s)), s);
    ASSERT_EQ(DurationHistogram::slotOf(DurationHistogram::slotHigh(s)), s);
    if (DurationHistogram::slotHigh(s) == UINT64_MAX) break;
  }
}

TEST(StatsOptions, CommandLines) {
  std::string error;
  // A value may be the next argument, as with --bucket, or follow an equals sign, as with --rule.
  auto o = parseOptions({"--bucket", "1h", "--rule=8080", "--since", "2024-03-01", "--until",
                         "2024-03-01 10:00", "--errors", "--top", "3", "--json", "a.log"},
                        error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->analysis.bucketSeconds, 3600);
  EXPECT_EQ(o->analysis.rulePattern, "8080");
  // A date alone means midnight UTC. The until below adds ten hours: 1709251200 + 36000 =
  // 1709287200.
  EXPECT_EQ(o->analysis.since, 1709251200);
  EXPECT_EQ(o->analysis.until, 1709287200);
  EXPECT_TRUE(o->report.errorsOnly);
  EXPECT_EQ(o->report.top, 3u);
  EXPECT_EQ(o->format, Format::Json);
  EXPECT_EQ(o->files, std::vector<std::string>{"a.log"});
  // Among the refusals are a top of 0, two output formats at once, a flag given a value, --follow
  // both alone and with "-", and a window that ends before it begins.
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
    // Cleared each time, so that the message of the previous command line cannot pass for one of
    // this.
    error.clear();
    EXPECT_FALSE(parseOptions(args, error)) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
}

}  // namespace
