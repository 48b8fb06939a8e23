// The rule file parser on arbitrary content: rules hold no line break, no space and no "#", are
// valid UTF-8, come out the same when written back as a rule file, and CR LF line ends give
// the same rules as LF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/rules.h"
#include "fuzz/check.h"
#include "fuzz/utf8.h"

using namespace pf::app;

namespace {

bool sameRules(const pf::app::Rules& a, const pf::app::Rules& b) {
  return a.listenAddrs == b.listenAddrs && a.targetAddrs == b.targetAddrs;
}

void checkField(const std::string& f) {
  PF_CHECK(f.find('\r') == std::string::npos);
  PF_CHECK(f.find('\n') == std::string::npos);
  PF_CHECK(f.find(' ') == std::string::npos);
  PF_CHECK(f.find('#') == std::string::npos);
  PF_CHECK(pf::fuzz::validUtf8(f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const pf::app::Rules rules = pf::app::parseRules(content);
  PF_CHECK(rules.listenAddrs.size() == rules.targetAddrs.size());
  std::size_t lines = 1;
  for (const char c : content) lines += c == '\n' ? 1 : 0;
  PF_CHECK(rules.listenAddrs.size() <= lines);

  std::string written;
  for (std::size_t i = 0; i < rules.listenAddrs.size(); ++i) {
    checkField(rules.listenAddrs[i]);
    checkField(rules.targetAddrs[i]);
    written += rules.listenAddrs[i] + " " + rules.targetAddrs[i] + "\n";
  }
  PF_CHECK(sameRules(pf::app::parseRules(written), rules));

  std::string crlf;
  for (const char c : content) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  PF_CHECK(sameRules(pf::app::parseRules(crlf), rules));

  // A field passes through removeNewlines unchanged once it holds no line break.
  for (const auto& f : rules.listenAddrs) PF_CHECK(pf::app::removeNewlines(f) == f);
  return 0;
}
