// Log lines: a line that reads back is exactly what the writer writes for what it holds; any
// message written reads back to itself; the analyser counts every line once and never fails,
// skips a line exactly when it is not the writer's own, and counts the lines it reads at fixed
// places as it counts the same lines with their stamps in the layout only its general way reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

  // The analyser takes the input and the written line, and counts each once; it skips the input
  // exactly when the input is not the writer's own line.
  using pf::stats::LineKind;
  pf::stats::Analysis a({});
  a.line(input);
  const bool theWriters = parseLine(input, parsed) && stampSeconds(parsed.time).has_value();
  const auto skipped = [](const pf::stats::Analysis& x) {
    return x.lineKinds()[static_cast<std::size_t>(LineKind::Torn)] +
           x.lineKinds()[static_cast<std::size_t>(LineKind::InvalidUtf8)];
  };
  PF_CHECK(skipped(a) == (theWriters ? 0u : 1u));
  a.line(line);
  PF_CHECK(a.lines() == 2);

  // The input's lines read in one block, at fixed places where they have the usual shape, count
  // what their twins with the other layout of stamp count, which only the general way reads.
  std::string fast;
  std::string general;
  for (std::size_t at = 0; at <= input.size();) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    std::string one(input.substr(at, end - at));
    fast += one + "\n";
    if (one.size() >= 26 && one.compare(0, 6, "time=\"") == 0 && one[16] == ' ' && one[25] == '"') {
      one[16] = 'T';
      one.insert(25, "+08:00");
    }
    general += one + "\n";
    at = end + 1;
  }
  std::string filler;
  appendLine(filler, "2024-03-01 09:15:02", Level::Debug, std::string(200, 'z'));
  fast += filler;
  filler.replace(16, 1, "T");
  general += filler.insert(25, "+08:00");
  pf::stats::Analysis atFixedPlaces({});
  pf::stats::Analysis theGeneralWay({});
  PF_CHECK(atFixedPlaces.lines(fast.data(), fast.data() + fast.size()) ==
           fast.data() + fast.size());
  theGeneralWay.lines(general.data(), general.data() + general.size());
  PF_CHECK(atFixedPlaces.lineKinds() == theGeneralWay.lineKinds());
  PF_CHECK(atFixedPlaces.rules().size() == theGeneralWay.rules().size());
  for (std::size_t i = 0; i < atFixedPlaces.rules().size(); ++i) {
    const auto& x = atFixedPlaces.rules()[i];
    const auto& y = theGeneralWay.rules()[i];
    PF_CHECK(x.remark == y.remark && x.accepted == y.accepted && x.completed == y.completed);
    PF_CHECK(x.connectFailures == y.connectFailures && x.copyFailures == y.copyFailures);
    PF_CHECK(x.copyFailedBytes == y.copyFailedBytes && x.listenFailures == y.listenFailures);
    PF_CHECK((x.durations == nullptr) == (y.durations == nullptr));
    PF_CHECK(x.durations == nullptr || (x.durations->count() == y.durations->count() &&
                                        x.durations->totalCentis() == y.durations->totalCentis()));
  }
  return 0;
}
