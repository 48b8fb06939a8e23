#include "app/rules.h"

#include <gtest/gtest.h>

namespace pf {
using namespace pf::app;
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs parse(const std::string& content) {
  const Rules r = parseRules(content);
  EXPECT_EQ(r.listenAddrs.size(), r.targetAddrs.size());
  Pairs out;
  for (std::size_t i = 0; i < r.listenAddrs.size(); ++i) {
    out.emplace_back(r.listenAddrs[i], r.targetAddrs[i]);
  }
  return out;
}

TEST(RuleFile, LinesAndWhatTheyYield) {
  struct Case {
    const char* name;
    std::string content;
    Pairs rules;
  };
  const std::string l = "127.0.0.1:8080";
  const std::string t = "10.0.0.5:80";
  const Case cases[] = {
      {"plain rule", l + " " + t + "\n", {{l, t}}},
      {"CR LF line end", l + " " + t + "\r\n", {{l, t}}},
      {"trailing space", l + " " + t + " \n", {}},
      {"trailing space before CR", l + " " + t + " \r\n", {}},
      {"empty target", l + " \n", {{l, ""}}},
      {"empty listen", " " + t + "\n", {{"", t}}},
      {"two spaces between", l + "  " + t + "\n", {}},
      {"space before listen", " " + l + " " + t + "\n", {}},
      {"tab between", l + "\t" + t + "\n", {}},
      {"tab inside the first field", "127.0.0.1:\t8080 " + t, {{"127.0.0.1:\t8080", t}}},
      {"trailing comment", l + " " + t + " #remark\n", {}},
      {"hash anywhere", l + " 10.0.0.5#:80\n", {}},
      {"comment line", "# " + l + " " + t + "\n", {}},
      {"blank: spaces tabs CRs", " \t \r\n\n", {}},
      {"blank: Unicode white space",
       "\xE3\x80\x80\xC2\xA0\xE2\x80\xA8\xC2\x85\xE2\x80\x8A\xE1\x9A\x80\n",
       {}},
      {"three fields", "a:1 b:2 c:3\n", {}},
      {"byte-order mark stays", "\xEF\xBB\xBF" + l + " " + t + "\n", {{"\xEF\xBB\xBF" + l, t}}},
      {"byte-order mark alone is not blank", "\xEF\xBB\xBF\n", {}},
      {"invalid UTF-8 becomes U+FFFD",
       "a\xFF:1 b\xC0\xAF:2\n",
       {{"a\xEF\xBF\xBD:1", "b\xEF\xBF\xBD\xEF\xBF\xBD:2"}}},
      {"CR inside a field is dropped", "a\r:1 b:2\n", {{"a:1", "b:2"}}},
      {"last line without LF", "a:1 b:2\nc:3 d:4", {{"a:1", "b:2"}, {"c:3", "d:4"}}},
      {"duplicates kept in order", "a:1 b:2\na:1 b:2\n", {{"a:1", "b:2"}, {"a:1", "b:2"}}},
      {"empty file", "", {}},
      {"a line of only CR is blank", "\r\na:1 b:2\r\n", {{"a:1", "b:2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.content), c.rules);
  }
}

TEST(RuleFile, CrLfAndLfFilesGiveTheSameRules) {
  const std::string lf = "# rules\na:1 b:2\n\nc:3 d:4 e:5\n[::1]:6 localhost:7\n";
  std::string crlf;
  for (const char ch : lf) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  EXPECT_EQ(parse(lf), parse(crlf));
  EXPECT_EQ(parse(lf).size(), 2U);
}

TEST(RemoveNewlines, KeepsValidTextAndReplacesInvalidBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"中文:80", "中文:80"},
      {"a\rb\nc", "abc"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut short
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                          // a real U+FFFD
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // above U+FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(removeNewlines(c.in), c.out);
  }
}

}  // namespace
}  // namespace pf
