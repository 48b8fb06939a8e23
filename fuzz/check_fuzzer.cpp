// The rule-file check on arbitrary content: the rules it reports are exactly the rules the
// forwarder's parser yields, each one on a line of its own, and every finding names a line of
// the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/rules.h"
#include "check/check.h"
#include "check/report.h"
#include "fuzz/check.h"
#include "fuzz/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  pf::check::Probes probes;
  probes.firstUnprivilegedPort = 1024;
  const auto report = pf::check::checkRules(content, probes);
  const auto rules = pf::app::parseRules(content);

  PF_CHECK(report.rules.size() == rules.listenAddrs.size());
  std::size_t lastLine = 0;
  for (std::size_t i = 0; i < report.rules.size(); ++i) {
    PF_CHECK(report.rules[i].listen == rules.listenAddrs[i]);
    PF_CHECK(report.rules[i].target == rules.targetAddrs[i]);
    PF_CHECK(report.rules[i].line > lastLine);
    lastLine = report.rules[i].line;
  }

  std::size_t lines = 1;
  for (const char c : content) lines += c == '\n' ? 1 : 0;
  std::size_t errors = 0;
  for (const auto& f : report.findings) {
    PF_CHECK(f.line <= lines);
    PF_CHECK(!f.text.empty());
    PF_CHECK(f.text.find('\n') == std::string::npos);
    PF_CHECK(pf::fuzz::validUtf8(f.text));
    errors += f.level == pf::check::Level::error ? 1 : 0;
  }
  PF_CHECK(errors == report.errors);
  PF_CHECK((pf::check::exitStatus(report) == 0) == (errors == 0 && !report.rules.empty()));
  PF_CHECK(pf::fuzz::validUtf8(pf::check::jsonReport(report, "portForward.conf")));
  return 0;
}
