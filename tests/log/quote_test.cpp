/*
 * Checks the quoted form of log text in three ways. Fixed cases pin the exact output of quote and
 * appendQuoted, and two tests walk the printable ranges to check their order and their edges
 * through isPrintable. A last test feeds random byte strings to writtenAsItself and validUtf8 and
 * compares their answers with what quote writes, so quote serves as the reference there and the
 * fixed cases are what hold quote itself in place.
 */
#include "log/quote.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "log/printable.h"
#include "log/utf8.h"

using namespace pf::logging;

namespace {

struct Case {
  const char* what;
  // A std::string and not a pointer, so that an input can hold a NUL; such a case must give its
  // length, as "other controls" does with 5.
  std::string input;
  // The exact output with its enclosing quotes. Raw literals spell escapes as text, so R"("\xff")"
  // is six characters, while characters expected unchanged need an ordinary literal.
  std::string quoted;
};

TEST(Quote, WritesEachCharacterAsTheTableSays) {
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"ascii", "Hello, world!", R"("Hello, world!")"},
      {"space", " ", R"(" ")"},
      {"double quote", "say \"hi\"", R"("say \"hi\"")"},
      {"backslash", "C:\\dir", R"("C:\\dir")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"line feed at the end", "line\n", R"("line\n")"},
      {"invalid byte", "\xff", R"("\xff")"},
      {"lone continuation byte", "a\x80z", R"("a\x80z")"},
      {"truncated sequence, reading goes on", "\xe4\xb8z", R"("\xe4\xb8z")"},
      {"truncated at the end", "\xf0\x9f\x98", R"("\xf0\x9f\x98")"},
      {"overlong 2-byte NUL", "\xc0\x80", R"("\xc0\x80")"},
      {"overlong 2-byte", "\xc1\xbf", R"("\xc1\xbf")"},
      {"overlong 3-byte", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"overlong 4-byte", "\xf0\x82\x82\xac", R"("\xf0\x82\x82\xac")"},
      {"encoded high surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"encoded low surrogate", "\xed\xbf\xbf", R"("\xed\xbf\xbf")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"five-byte form", "\xf8\x88\x80\x80\x80", R"("\xf8\x88\x80\x80\x80")"},
      {"last before surrogates", "\xed\x9f\xbf", "\"\\ud7ff\""},  // unassigned
      {"validly encoded U+FFFD", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"Chinese and full-width comma", "打开日志文件失败，默认", "\"打开日志文件失败，默认\""},
      {"combining mark", "e\xcc\x81", "\"e\xcc\x81\""},
      {"C1 control U+0085", "\xc2\x85", R"("\u0085")"},
      {"no-break space U+00A0", "\xc2\xa0", R"("\u00a0")"},
      {"soft hyphen U+00AD", "\xc2\xad", R"("\u00ad")"},
      {"unassigned U+0378", "\xcd\xb8", R"("\u0378")"},
      {"zero width space U+200B", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator U+2028", "\xe2\x80\xa8", R"("\u2028")"},
      {"paragraph separator U+2029", "\xe2\x80\xa9", R"("\u2029")"},
      {"ideographic space U+3000", "\xe3\x80\x80", R"("\u3000")"},
      {"private use U+E000", "\xee\x80\x80", R"("\ue000")"},
      {"byte order mark U+FEFF", "\xef\xbb\xbf", R"("\ufeff")"},
      {"last Hangul syllable U+D7A3", "\xed\x9e\xa3", "\"\xed\x9e\xa3\""},
      {"after Hangul syllables U+D7A4", "\xed\x9e\xa4", R"("\ud7a4")"},
      {"U+10000", "\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},
      {"emoji U+1F600", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"CJK extension B U+20000", "\xf0\xa0\x80\x80", "\"\xf0\xa0\x80\x80\""},
      {"CJK extension H U+31350 (new in 15.0)", "\xf0\xb1\x8d\x90", "\"\xf0\xb1\x8d\x90\""},
      {"U+2EBF0 (assigned only after 15.0)", "\xf0\xae\xaf\xb0", R"("\U0002ebf0")"},
      {"format U+1D173", "\xf0\x9d\x85\xb3", R"("\U0001d173")"},
      {"tag U+E0001", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"private use U+F0000", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"noncharacter U+10FFFF", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"mixed", "k=\"v\"\t\xff中\xe3\x80\x80", "\"k=\\\"v\\\"\\t\\xff中\\u3000\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pf::logging::quote(c.input), c.quoted);
    // Starting from a non-empty string shows that appendQuoted adds at the end and keeps what was
    // there.
    std::string appended = "prefix ";
    pf::logging::appendQuoted(appended, c.input);
    EXPECT_EQ(appended, "prefix " + c.quoted);
  }
}

TEST(Printable, RangesAreSortedAndDisjoint) {
  const auto ranges = pf::logging::printableRanges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front().first, U' ');
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(ranges[i].first, ranges[i].last);
    EXPECT_LE(ranges[i].last, 0x10ffffu);
    // Adjacent ranges would have been merged: a gap of at least one code point separates them.
    if (i > 0) {
      // With a range ending at 0x7e the next may start at 0x80 at the earliest, because 0x7f would
      // have extended the first.
      EXPECT_GT(ranges[i].first, ranges[i - 1].last + 1);
    }
  }
}

TEST(Printable, EdgesOfRangesAreExact) {
  // Each range's ends are printable and the code points just outside are not.
  for (const pf::logging::CodeRange& r : pf::logging::printableRanges()) {
    SCOPED_TRACE(static_cast<unsigned>(r.first));
    EXPECT_TRUE(pf::logging::isPrintable(r.first));
    EXPECT_TRUE(pf::logging::isPrintable(r.last));
    if (r.first > 0) {
      EXPECT_FALSE(pf::logging::isPrintable(r.first - 1));
    }
    // No upper guard: isPrintable must also answer false for a value past the last code point.
    EXPECT_FALSE(pf::logging::isPrintable(r.last + 1));
  }
}

}  // namespace

// The shortcuts agree with the quoted form: "written as itself" is a quoted form that is the
// string between quotes, and valid UTF-8 is what the form never writes as \x above 0x7f.
TEST(Quote, ShortcutsAgreeWithTheQuotedForm) {
  // The fixed seed gives the same strings on each run with the same library, so a failure can be
  // repeated.
  std::mt19937 gen(7);
  // The bytes are drawn one by one, so they form whole characters (c2 a0, e4 b8 ad), cut ones and
  // encoded surrogates (ed a0 80) by chance.
  const std::string alphabet = std::string("aZ9 ~\"\\\x1f\x7f\t", 10) +
                               "\x80\xbf\xc2\xa0\xe4\xb8\xad\xed\xa0\xf0\x9f\x98\xff";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> len(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    // Long printable runs, so that eight bytes at a time are taken, with odd bytes among them.
    for (int k = len(gen); k > 0; --k) s += round % 3 == 0 ? 'x' : alphabet[pick(gen)];
    // An empty string has no position to replace, and the remainder by its size would divide by
    // zero. Round 9 with four characters replaces index 1.
    if (round % 3 == 0 && !s.empty())
      s[static_cast<std::size_t>(round) % s.size()] = alphabet[pick(gen)];
    const std::string q = quote(s);
    EXPECT_EQ(writtenAsItself(s), q == "\"" + s + "\"") << q;
    // The controls 1f and 7f give \x1f and \x7f, which are valid UTF-8 and so are not searched
    // for. An escaped backslash cannot pass for \x8 and the like: x is drawn only in the rounds of
    // x's, where another x or the end follows it.
    EXPECT_EQ(validUtf8(s),
              q.find("\\x8") == std::string::npos && q.find("\\x9") == std::string::npos &&
                  q.find("\\xa") == std::string::npos && q.find("\\xb") == std::string::npos &&
                  q.find("\\xc") == std::string::npos && q.find("\\xd") == std::string::npos &&
                  q.find("\\xe") == std::string::npos && q.find("\\xf") == std::string::npos)
        << q;
  }
}
