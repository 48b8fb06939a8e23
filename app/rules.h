// The rule file: one "listen target" pair a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pf::app {

struct Rules {
  std::vector<std::string> listenAddrs;
  std::vector<std::string> targetAddrs;
};

// What becomes of one line of the rule file.
enum class LineKind {
  rule,        // exactly two fields
  comment,     // holds "#" anywhere
  blank,       // empty or only white space
  fieldCount,  // one field, or three and more: ignored
};

struct LineFate {
  LineKind kind = LineKind::blank;
  // How many pieces the line gives when cut at every space, for a rule and a line of the wrong
  // field count, and the first of them (at most maxFields), untrimmed.
  static constexpr std::size_t maxFields = 8;
  std::size_t fieldCount = 0;
  std::vector<std::string_view> fields;
  // A rule's two addresses, as the forwarder takes them (removeNewlines applied).
  std::string listen;
  std::string target;
};

// The lines of the content, one at a time: cut at every line feed, empty pieces and the piece
// after the last line feed included.
class Lines {
 public:
  explicit Lines(std::string_view content) : rest_(content) {}
  // The next line, without its line feed; false after the last.
  bool next(std::string_view& line);

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The fate of one line (without its line feed).
LineFate lineFate(std::string_view line);

// Parses the rule file's content: the rules of lineFate, in file order. Lines holding "#",
// blank lines and lines that do not split into exactly two fields at single spaces are skipped.
Rules parseRules(std::string_view content);

// Drops every carriage return and line feed; an invalid UTF-8 byte becomes U+FFFD.
std::string removeNewlines(std::string_view field);

}  // namespace pf::app
