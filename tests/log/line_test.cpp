#include "log/line.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "log/log.h"
#include "tests/support/files.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

using namespace pf::logging;

namespace {

using pf::test::readFile;
using pf::test::TempDir;

// Messages that take every form of the writer: bare, quoted, each kind of escape, raw bytes that
// are and are not the start of a valid sequence, characters from every plane.
const std::vector<std::string>& trickyMessages() {
  static const std::vector<std::string> messages = {
      "word",
      "a-b.c_d/e@f^g+h",
      "新连接: 127.0.0.1:8080 ----> 10.0.0.5:80",
      "127.0.0.1:8080 ----> 10.0.0.5:80,数据交换完毕,时间1.25 秒",
      "打开日志文件失败，默认输出到stderr",
      "say \"hi\" \\ there",
      "line\nfeed\n",
      std::string("\a\b\f\r\t\v\x00\x01\x1b\x7f", 10),
      "\xff\xfe invalid",
      "\xe4\xb8 truncated \xe4",
      "\xc0\x80 overlong \xed\xa0\x80 surrogate \xf4\x90\x80\x80 beyond",
      "\xc2\xa0 no-break \xe3\x80\x80 ideographic \xef\xbb\xbf bom \xee\x80\x80 private",
      "\xf0\x9f\x98\x80 emoji \xf3\xa0\x80\x81 tag",
      "\xef\xbf\xbd replacement",
      "x\\x41 looks like an escape",
      " ",
  };
  return messages;
}

// The writer's own lines read back: what the log wrote is what the parser returns, for every
// level, and the stamp is the time of the call.
TEST(LogLineRoundTrip, TheWritersLinesReadBackToTheirMessages) {
  TempDir dir;
  const std::string path = dir.file("out.log");
#ifdef _WIN32
  const int fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY, 0666);
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
#endif
  ASSERT_GE(fd, 0);
  setLogOutputForTesting(fd);
  const std::time_t before = std::time(nullptr);
  for (const auto& m : trickyMessages()) logError(m);
  logInfo("当前连接总数:", 3);
  logDebug("");
  const std::time_t after = std::time(nullptr);
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif

  const auto lines = pf::test::lines(readFile(path));
  ASSERT_EQ(lines.size(), trickyMessages().size() + 2);
  std::optional<std::int64_t> first;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    LogLine got;
    ASSERT_TRUE(parseLine(lines[i], got));
    // Local time, whatever the zone: the stamps read back to themselves and span the calls.
    const auto seconds = stampSeconds(got.time);
    ASSERT_TRUE(seconds.has_value());
    EXPECT_EQ(formatStamp(*seconds), got.time);
    if (!first) first = seconds;
    EXPECT_GE(*seconds, *first);
    EXPECT_LE(*seconds - *first, after - before);
    if (i < trickyMessages().size()) {
      EXPECT_EQ(got.level, Level::Error);
      EXPECT_EQ(got.msg, trickyMessages()[i]);
    }
  }
  LogLine tally;
  ASSERT_TRUE(parseLine(lines[lines.size() - 2], tally));
  EXPECT_EQ(tally.level, Level::Info);
  EXPECT_EQ(tally.msg, "当前连接总数:3");
  LogLine empty;
  ASSERT_TRUE(parseLine(lines.back(), empty));
  EXPECT_EQ(empty.level, Level::Debug);
  EXPECT_EQ(empty.msg, "");
}

// Arbitrary bytes, written and read back, at every level.
TEST(LogLineRoundTrip, RandomMessagesReadBack) {
  std::mt19937 gen(20);
  std::uniform_int_distribution<int> len(0, 40);
  // Mostly the bytes of UTF-8 and of the escapes, so that sequences form and break.
  const std::string alphabet = std::string("aZ9-_ \"\\\n\t\x01\x7f\0", 13) +
                               "\x80\xbf\xc2\xe4\xb8\xad\xed\xa0\xf0\x9f\x98\xf4\x90\xff";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int round = 0; round < 20000; ++round) {
    std::string msg;
    for (int k = len(gen); k > 0; --k) msg += alphabet[pick(gen)];
    const auto level = static_cast<Level>(round % 7);
    std::string line;
    appendLine(line, "2024-03-01 09:15:02", level, msg);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    LogLine got;
    ASSERT_TRUE(parseLine(line, got)) << line;
    EXPECT_EQ(got.msg, msg) << line;
    EXPECT_EQ(got.level, level);
    EXPECT_EQ(got.time, "2024-03-01 09:15:02");
  }
}

// Lines the writer never produces: each is refused, whole.
TEST(LogLineParse, RefusesWhatTheWriterNeverWrites) {
  const std::string t = R"(time="2024-03-01 09:15:02" )";
  const struct {
    const char* what;
    std::string line;
  } cases[] = {
      {"empty", ""},
      {"torn start", R"(-03-01 09:15:02" level=debug msg="x y")"},
      {"torn end", t + R"(level=debug msg="x y)"},
      {"no level", R"(time="2024-03-01 09:15:02")"},
      {"keys out of order", R"(level=debug time="2024-03-01 09:15:02" msg=x)"},
      {"two spaces", R"(time="2024-03-01 09:15:02"  level=debug msg=x)"},
      {"trailing space", t + "level=debug msg=x "},
      {"another key", t + "level=debug msg=x extra=1"},
      {"empty msg pair", t + "level=debug msg="},
      {"unknown level", t + "level=unknown msg=x"},
      {"upper-case level", t + "level=DEBUG msg=x"},
      {"quotes where none are needed", t + R"(level=debug msg="word")"},
      {"empty quoted msg", t + R"(level=debug msg="")"},
      {"bare with a space", t + "level=debug msg=a b"},
      {"bare with a colon", t + "level=debug msg=a:b"},
      {"quote inside", t + R"(level=debug msg="a"b c")"},
      {"text after the closing quote", t + R"(level=debug msg="a b"c)"},
      {"unknown escape", t + R"(level=debug msg="a\q")"},
      {"upper-case hex", t + R"(level=debug msg="a\xFF")"},
      {"short hex", t + R"(level=debug msg="a\xf")"},
      {"escaped letter", t + R"(level=debug msg="a \x41")"},
      {"escaped tab as hex", t + R"(level=debug msg="a \x09")"},
      {"printable escaped", t + R"(level=debug msg="caf\u00e9 x")"},
      {"valid sequence escaped", t + R"(level=debug msg="\xe4\xb8\xad x")"},
      {"astral as \\u", t + R"(level=debug msg="x \ud83d")"},
      {"surrogate escape", t + R"(level=debug msg="x \U0000d800")"},
      {"raw tab", t + "level=debug msg=\"a\tb\""},
      {"raw no-break space", t + "level=debug msg=\"a\xc2\xa0"
                                 "b\""},
      {"raw invalid byte", t + "level=debug msg=\"a \xff\""},
      {"lone backslash at the end", t + R"(level=debug msg="a b\")"},
  };
  for (const auto& c : cases) {
    LogLine got;
    EXPECT_FALSE(parseLine(c.line, got)) << c.what << ": " << c.line;
  }
}

TEST(LogLineStamp, ReadsBothLayoutsAndRefusesOthers) {
  EXPECT_EQ(stampSeconds("1970-01-01 00:00:00"), 0);
  EXPECT_EQ(stampSeconds("2024-03-01 09:15:02"), 1709284502);
  EXPECT_EQ(stampSeconds("2024-02-29 23:59:60"), 1709251200);  // a leap second is kept
  EXPECT_EQ(stampSeconds("2024-03-01T09:15:02+08:00"), 1709284502);
  EXPECT_EQ(stampSeconds("2024-03-01T09:15:02Z"), 1709284502);
  EXPECT_EQ(stampSeconds("2024-03-01T09:15:02-05:30"), 1709284502);
  for (const char* bad :
       {"", "2024-03-01", "2024-03-01 09:15", "2024-03-01 09:15:02Z", "2024-03-01T09:15:02",
        "2023-02-29 00:00:00", "2024-13-01 00:00:00", "2024-03-01 24:00:00", "2024-03-01 09:60:00",
        "2024/03/01 09:15:02", "2024-03-01T09:15:02+0800", "2024-03-01 09:15:0x"}) {
    EXPECT_FALSE(stampSeconds(bad).has_value()) << bad;
  }
  for (const char* s : {"1970-01-01 00:00:00", "2000-02-29 12:34:56", "2024-12-31 23:59:59",
                        "1969-12-31 23:59:59", "2100-03-01 00:00:00"}) {
    const auto v = stampSeconds(s);
    ASSERT_TRUE(v.has_value()) << s;
    EXPECT_EQ(formatStamp(*v), s);
  }
}

}  // namespace
