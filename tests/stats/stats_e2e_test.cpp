// portForward-stats as a program: the recorded log of a real run and its exact report, the
// metrics in Prometheus' own checker, the page in a browser, following through rotations with
// the live endpoint, and the Windows program under Wine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "log/line.h"
#include "stats/analysis.h"
#include "stats/input.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

using namespace pf::test;
using pf::stats::Analysis;
using pf::stats::ConnectFailure;

namespace {

const std::string kStats = PF_STATS_BINARY;
const std::string kData = PF_STATS_DATA;
const std::string kOut = PF_STATS_OUTPUT;  // kept after the run: the page and its picture
const std::vector<std::string> kRecorded = {
    kData + "/portForward.log.2.gz", kData + "/portForward.log.1", kData + "/portForward.log"};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome run(const std::string& program, const std::vector<std::string>& args, const TempDir& dir) {
  Child c(program, args, dir.path());
  Outcome r;
  r.status = c.wait(std::chrono::seconds(120)).value_or(-1);
  r.out = c.out();
  r.err = c.err();
  return r;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The report of the recorded run, byte for byte: the rotated and compressed files read in order.
TEST(StatsRecorded, ExactReports) {
  TempDir dir;
  const Outcome text = run(kStats, with(kRecorded, {"--bucket", "1m"}), dir);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, readFile(kData + "/report.txt"));
  const Outcome json = run(kStats, with(kRecorded, {"--json"}), dir);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, readFile(kData + "/report.json"));
  // Standard input gives the same as the file.
  const Outcome csv =
      run("/bin/sh", {"-c", "'" + kStats + "' --csv - < '" + kData + "/portForward.log'"}, dir);
  const Outcome csvFile = run(kStats, {"--csv", kData + "/portForward.log"}, dir);
  EXPECT_EQ(csv.out, csvFile.out);
  EXPECT_NE(csv.out.find("\n127.0.0.1:6003 ----> bad\thost:80,"), std::string::npos) << csv.out;
  // Standard input partly read already is read on from where it is, as the rest of the file.
  const std::string log = readFile(kData + "/portForward.log");
  const std::size_t half = log.find('\n', log.size() / 2) + 1;
  writeFile(dir.file("rest.log"), log.substr(half));
  const Outcome rest =
      run("/bin/sh",
          {"-c", "{ dd bs=" + std::to_string(half) + " count=1 of=/dev/null 2>/dev/null; '" +
                     kStats + "' --csv -; } < '" + kData + "/portForward.log'"},
          dir);
  EXPECT_EQ(rest.out, run(kStats, {"--csv", dir.file("rest.log")}, dir).out);
}

// What the clients of the recording did (tests/stats/record.py), and what must hold for every
// rule of any log: each accepted connection ended, failed, was cut by the restart or is open.
TEST(StatsRecorded, AgreesWithWhatTheClientsDid) {
  Analysis a({});
  std::string error;
  for (const auto& f : kRecorded) ASSERT_TRUE(pf::stats::readWhole(f, a, error)) << f << error;
  auto rule = [&](const std::string& listen) -> const pf::stats::RuleStats& {
    for (const auto& r : a.rules()) {
      if (r.listen == listen) return r;
    }
    ADD_FAILURE() << "no rule " << listen;
    return a.rules().front();
  };
  auto failed = [&](const std::string& listen, ConnectFailure f) {
    return rule(listen).connectFailures[static_cast<std::size_t>(f)];
  };
  EXPECT_EQ(a.rules().size(), 9u);
  EXPECT_EQ(a.starts().size(), 2u);
  EXPECT_EQ(failed("127.0.0.1:6002", ConnectFailure::Refused), 4u);
  EXPECT_EQ(failed("127.0.0.1:6003", ConnectFailure::NoSuchHost), 2u);
  EXPECT_EQ(failed("127.0.0.1:6004", ConnectFailure::TimedOut), 2u);
  EXPECT_EQ(failed("127.0.0.1:6004", ConnectFailure::Abandoned), 1u);
  EXPECT_EQ(failed("127.0.0.1:6005", ConnectFailure::Loop), 1u);
  EXPECT_EQ(failed("127.0.0.1:6008", ConnectFailure::Other), 1u);
  EXPECT_EQ(rule("127.0.0.1:6006").copyFailures, 3u);
  EXPECT_EQ(rule("127.0.0.1:6006").copyFailedBytes, 3000u);  // 1000 bytes each, then the reset
  EXPECT_EQ(rule("127.0.0.1:6007").completed, 2u);
  EXPECT_EQ(rule("127.0.0.1:6007").durations->quantileCentis(0.5), 150u);
  EXPECT_EQ(rule("127.0.0.1:7005").listenFailures, 2u);  // once a run
  EXPECT_EQ(rule("127.0.0.1:6001").cutByRestart, 2u);
  // 22 exchanges, and the start-up probe of each run.
  EXPECT_GE(rule("127.0.0.1:6001").completed, 24u);
  EXPECT_GE(a.acceptFailures(), 1u);
  for (const auto& r : a.rules()) {
    EXPECT_EQ(r.accepted, r.completed + r.connectFailureCount() + r.cutByRestart + r.open)
        << r.remark;
  }
  EXPECT_EQ(a.lineKinds()[static_cast<std::size_t>(pf::stats::LineKind::Torn)], 0u);
}

// promtool, Prometheus' own checker, finds nothing wrong with the metrics of the recorded run.
TEST(StatsPrometheus, PromtoolAcceptsTheMetrics) {
  ASSERT_EQ(::access("/usr/bin/promtool", X_OK), 0) << "promtool (Debian's prometheus) is missing";
  TempDir dir;
  const Outcome m =
      run(kStats, with(kRecorded, {"--prometheus", "-o", dir.file("metrics.prom")}), dir);
  ASSERT_EQ(m.status, 0) << m.err;
  const std::string metrics = readFile(dir.file("metrics.prom"));
  EXPECT_NE(metrics.find("portforward_connect_failures_total{rule=\"127.0.0.1:6002 ----> "
                         "127.0.0.1:7009\",reason=\"refused\"} 4\n"),
            std::string::npos);
  EXPECT_NE(metrics.find("portforward_relay_duration_seconds_bucket{rule=\"127.0.0.1:6007 ----> "
                         "127.0.0.1:7003\",le=\"+Inf\"} 2\n"),
            std::string::npos);
  EXPECT_NE(metrics.find("portforward_process_starts_total 2\n"), std::string::npos);
  const Outcome check = run("/bin/sh", {"-c", "promtool check metrics < metrics.prom"}, dir);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, "");
  // The checker does find faults: a counter without _total, a histogram without +Inf.
  writeFile(dir.file("bad.prom"),
            "# HELP x_connections Connections.\n# TYPE x_connections counter\nx_connections 1\n");
  const Outcome bad = run("/bin/sh", {"-c", "promtool check metrics < bad.prom"}, dir);
  EXPECT_NE(bad.status, 0);
}

std::vector<std::string> chromiumFlags(const std::string& profile) {
  std::vector<std::string> flags = {"--headless",
                                    "--disable-gpu",
                                    "--disable-quic",
                                    "--no-first-run",
                                    "--disable-background-networking",
                                    "--disable-component-update",
                                    "--disable-sync",
                                    "--user-data-dir=" + profile,
                                    "--enable-logging=stderr",
                                    "--v=0"};
  if (::geteuid() == 0) flags.push_back("--no-sandbox");
  return flags;
}

// Console messages of the page, from Chromium's log.
std::vector<std::string> consoleErrors(const std::string& log) {
  std::vector<std::string> out;
  for (const auto& l : lines(log)) {
    if (l.find("CONSOLE") != std::string::npos || l.find("Uncaught") != std::string::npos) {
      out.push_back(l);
    }
  }
  return out;
}

// The page, opened in headless Chromium: it renders, without a console message, and its
// picture is kept beside the test's output.
TEST(StatsHtml, RendersInChromiumWithoutConsoleErrors) {
  ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0) << "chromium is missing";
  TempDir dir;
  std::filesystem::create_directories(kOut);
  const std::string page = kOut + "/report.html";
  const Outcome made = run(kStats, with(kRecorded, {"--html", page}), dir);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string html = readFile(page);
  EXPECT_EQ(html.find("http://"), std::string::npos);  // nothing to fetch
  EXPECT_EQ(html.find("https://"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);

  const std::string png = kOut + "/report.png";
  std::filesystem::remove(png);
  const Outcome shot =
      run("/usr/bin/chromium",
          with(chromiumFlags(dir.file("profile")),
               {"--window-size=1100,2000", "--screenshot=" + png, "file://" + page}),
          dir);
  EXPECT_EQ(shot.status, 0) << shot.err;
  EXPECT_EQ(consoleErrors(shot.err), std::vector<std::string>{}) << shot.err;
  ASSERT_TRUE(std::filesystem::exists(png));
  EXPECT_GT(std::filesystem::file_size(png), 20000u);  // charts and a table, not a blank page

  const Outcome dom =
      run("/usr/bin/chromium",
          with(chromiumFlags(dir.file("profile2")), {"--dump-dom", "file://" + page}), dir);
  EXPECT_EQ(dom.status, 0) << dom.err;
  for (const char* shown : {"<td>127.0.0.1:6001 ----&gt; 127.0.0.1:7001</td>",
                            "Connections accepted", "Relays by duration", "<polyline"}) {
    EXPECT_NE(dom.out.find(shown), std::string::npos) << shown;
  }
  EXPECT_EQ(consoleErrors(dom.err), std::vector<std::string>{}) << dom.err;

  // The check sees a page's errors: a page with a failing script shows one.
  writeFile(dir.file("broken.html"), "<!DOCTYPE html><p>x</p><script>notDefined();</script>");
  const Outcome broken = run("/usr/bin/chromium",
                             with(chromiumFlags(dir.file("profile3")),
                                  {"--dump-dom", "file://" + dir.file("broken.html")}),
                             dir);
  EXPECT_FALSE(consoleErrors(broken.err).empty()) << broken.err;
}

std::string fetchMetrics(std::uint16_t port) {
  const SocketHandle c = connectTo(port);
  if (c == kNoSocket) return "";
  setRecvTimeout(c, std::chrono::seconds(10));
  sendAll(c, std::string("GET /metrics HTTP/1.1\r\n\r\n"));
  std::string answer = recvAll(c);
  closeSocket(c);
  return answer;
}

std::string connections(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    pf::logging::appendLine(out, pf::logging::formatStamp(1709284502 + i),
                            pf::logging::Level::Debug, "新连接: 127.0.0.1:8080 ----> 10.0.0.5:80");
  }
  return out;
}

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// The program following a log through both rotations, its metrics read over HTTP as
// Prometheus would scrape them.
TEST(StatsFollowProgram, MetricsFollowTheLogThroughRotations) {
  TempDir dir;
  const std::string log = dir.file("portForward.log");
  writeFile(dir.file("old.log"), connections(0, 5));
  writeFile(log, connections(5, 5));
  Child c(kStats, {"--follow", "--listen", "127.0.0.1:0", dir.file("old.log"), log}, dir.path());
  std::uint16_t port = 0;
  ASSERT_TRUE(waitFor([&] {
    std::smatch m;
    const std::string out = c.out();
    if (!std::regex_search(out, m, std::regex(R"(serving http://127\.0\.0\.1:(\d+)/metrics)"))) {
      return false;
    }
    port = static_cast<std::uint16_t>(std::stoi(m[1]));
    return true;
  })) << c.out()
      << c.err();
  const std::string metric =
      "portforward_connections_total{rule=\"127.0.0.1:8080 ----> 10.0.0.5:80\"} ";
  auto seen = [&](int n) {
    return waitFor([&] {
      return fetchMetrics(port).find(metric + std::to_string(n) + "\n") != std::string::npos;
    });
  };
  EXPECT_TRUE(seen(10)) << fetchMetrics(port);
  append(log, connections(10, 3));
  EXPECT_TRUE(seen(13)) << fetchMetrics(port);
  // copytruncate
  std::filesystem::copy_file(log, dir.file("portForward.log.1"));
  std::filesystem::resize_file(log, 0);
  append(log, connections(13, 2));
  EXPECT_TRUE(seen(15)) << fetchMetrics(port);
  // rename, the old file written once more after it
  std::filesystem::rename(log, dir.file("portForward.log.2"));
  append(log, connections(15, 4));
  append(dir.file("portForward.log.2"), connections(19, 1));
  EXPECT_TRUE(seen(20)) << fetchMetrics(port);
  const std::string last = fetchMetrics(port);
  EXPECT_NE(last.find("portforward_log_lines_total{kind=\"new_connection\"} 20\n"),
            std::string::npos);
  EXPECT_NE(last.find("portforward_log_lines_total{kind=\"torn\"} 0\n"), std::string::npos);
  EXPECT_TRUE(c.running());
}

#ifdef PF_STATS_WINDOWS_EXE
// The Windows program reads the same small log into the same report.
TEST(StatsWine, SameReportAsOnLinux) {
  TempDir dir;
  for (const char* f : {"portForward.log.2.gz", "portForward.log.1", "portForward.log"}) {
    std::filesystem::copy_file(kData + "/" + f, dir.file(f));
  }
  const std::vector<std::string> args = {"portForward.log.2.gz", "portForward.log.1",
                                         "portForward.log", "--bucket", "1m"};
  const Outcome onLinux = run(kStats, args, dir);
  const Outcome windows = run(PF_WINE, with({PF_STATS_WINDOWS_EXE}, args), dir);
  EXPECT_EQ(windows.status, 0) << windows.err;
  ASSERT_NE(onLinux.out.find("127.0.0.1:6001 ----> 127.0.0.1:7001"), std::string::npos);
  EXPECT_EQ(windows.out, onLinux.out);
  const Outcome prom =
      run(PF_WINE, with({PF_STATS_WINDOWS_EXE}, with(args, {"--prometheus"})), dir);
  EXPECT_EQ(prom.out, run(kStats, with(args, {"--prometheus"}), dir).out);
}
#endif

}  // namespace
