// The command line on arbitrary arguments: the outcome is always one of the five, each with
// exactly its own output and exit status, and a relaunch passes on the arguments where parsing
// stopped, unchanged.
//
// Input: one control byte (bit 0: the start of the copy fails; the rest: its process id), then
// the program name and the arguments, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/cmdline.h"
#include "fuzz/check.h"

using namespace pf::app;

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Whether `tail` is what follows some point of `all`.
bool isSuffix(std::span<const std::string> tail, std::span<const std::string> all) {
  if (tail.size() > all.size()) return false;
  const auto rest = all.subspan(all.size() - tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (tail[i] != rest[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool startFails = (data[0] & 1) != 0;
  const long long pid = 1 + (data[0] >> 1);
  std::vector<std::string> pieces(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(static_cast<char>(data[i]));
    }
  }
  const std::string program = pieces.front();
  const std::span<const std::string> args(pieces.data() + 1, pieces.size() - 1);

  int starts = 0;
  std::vector<std::string> passedOn;
  const pf::app::Starter start = [&](const std::string& name,
                                     std::span<const std::string> remaining) {
    ++starts;
    PF_CHECK(name == program);
    passedOn.assign(remaining.begin(), remaining.end());
    pf::app::StartResult r;
    if (startFails) {
      r.error = "exec: fuzz: cannot start";
    } else {
      r.pid = pid;
    }
    return r;
  };
  const pf::app::Decision d = pf::app::decide(program, args, start);
  const pf::app::CommandLine parsed = pf::app::parseCommandLine(args);
  const std::string usage = pf::app::usageText(program);

  if (!d.exitStatus) {
    // Foreground: nothing written, nothing started.
    PF_CHECK(parsed.kind == pf::app::CommandKind::foreground);
    PF_CHECK(d.out.empty() && d.err.empty() && starts == 0);
    PF_CHECK(isSuffix(parsed.remaining, args));
  } else if (parsed.kind == pf::app::CommandKind::help) {
    PF_CHECK(*d.exitStatus == 0 && d.out.empty() && d.err == usage && starts == 0);
  } else if (parsed.kind == pf::app::CommandKind::error) {
    PF_CHECK(*d.exitStatus == 2 && d.out.empty() && starts == 0);
    PF_CHECK(d.err == parsed.errorLine + "\n" + usage);
    PF_CHECK(startsWith(parsed.errorLine, "bad flag syntax: ") ||
             startsWith(parsed.errorLine, "flag provided but not defined: -") ||
             startsWith(parsed.errorLine, "invalid boolean value \""));
  } else {
    // A relaunch, started or failed: one start with the remaining arguments, one line out.
    PF_CHECK(parsed.kind == pf::app::CommandKind::relaunch);
    PF_CHECK(starts == 1 && d.err.empty());
    PF_CHECK(passedOn == parsed.remaining && isSuffix(passedOn, args));
    if (startFails) {
      PF_CHECK(*d.exitStatus == 1);
      PF_CHECK(d.out == "start " + program + " failed, error: exec: fuzz: cannot start\n");
    } else {
      PF_CHECK(*d.exitStatus == 0);
      PF_CHECK(d.out == program + " [PID] " + std::to_string(pid) + " running...\n");
    }
  }
  // Parsing stops at the first argument that is no flag, or right after "--".
  if (!parsed.remaining.empty()) {
    const std::size_t at = args.size() - parsed.remaining.size();
    const std::string& first = parsed.remaining.front();
    PF_CHECK((at > 0 && args[at - 1] == "--") || first.size() < 2 || first[0] != '-');
  }
  return 0;
}
