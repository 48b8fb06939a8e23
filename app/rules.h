// The rule file: one "listen target" pair a line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pf::app {

struct Rules {
  std::vector<std::string> listenAddrs;
  std::vector<std::string> targetAddrs;
};

// Parses the rule file's content: lines holding "#", blank lines and lines that do not
// split into exactly two fields at single spaces are skipped.
Rules parseRules(std::string_view content);

// Drops every carriage return and line feed; an invalid UTF-8 byte becomes U+FFFD.
std::string removeNewlines(std::string_view field);

}  // namespace pf::app
