// Log lines: a line that reads back is exactly what the writer writes for what it holds; any
// message written reads back to itself; the analyser counts every line once and never fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "log/line.h"
#include "stats/analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pf::logging;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Read as a line: only the writer's own form reads back.
  LogLine parsed;
  if (parseLine(input, parsed)) {
    std::string again;
    appendLine(again, parsed.time, parsed.level, parsed.msg);
    PF_CHECK(again.size() == input.size() + 1 && again.back() == '\n');
    PF_CHECK(std::string_view(again).substr(0, input.size()) == input);
  }

  // Written as a message: it reads back whole.
  std::string line;
  appendLine(line, "2024-03-01 09:15:02", Level::Error, input);
  line.pop_back();
  LogLine back;
  PF_CHECK(parseLine(line, back));
  PF_CHECK(back.msg == input);

  // The analyser takes the input and the written line, and counts each once.
  pf::stats::Analysis a({});
  a.line(input);
  a.line(line);
  PF_CHECK(a.lines() == 2);
  return 0;
}
