// The rule-file check: what the forwarder will make of each line of a rule file, and what
// will go wrong when it listens and dials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "forward/target.h"

namespace pf::check {

enum class Level { error, warning, note };

struct Finding {
  std::size_t line = 0;  // 1-based; 0 for the file as a whole
  Level level = Level::note;
  std::string text;
};

// A rule as the forwarder takes it, and whether it has no error.
struct CheckedRule {
  std::size_t line = 0;
  std::string listen;
  std::string target;
  bool usable = true;
};

struct Report {
  std::vector<Finding> findings;  // in line order; the whole file's at the end
  std::vector<CheckedRule> rules;
  std::size_t errors = 0;
  std::size_t warnings = 0;
};

// What the check may find out beyond the file's text. Left empty, nothing is looked up or
// bound.
struct Probes {
  // The endpoints of a host name, or the forwarder's text of why there are none. `op` is
  // "listen" or "dial".
  using Resolve =
      std::function<forward::Endpoints(std::string_view op, const forward::HostName& name)>;
  Resolve resolve;
  // Binds `listenAddr` as the forwarder would and releases it at once: nothing, or the
  // forwarder's text of the failure.
  std::function<std::optional<std::string>(const std::string& listenAddr)> bind;
  // Ports below this need the right to bind them; 0 when this process may bind any.
  std::uint16_t firstUnprivilegedPort = 0;
};

// Checks the content of a rule file.
Report checkRules(std::string_view content, const Probes& probes);

// A report of one error: the rule file could not be read (`why` is the forwarder's text).
Report unreadable(std::string_view why);

// An address as the check's texts show it: as it is when it is printable ASCII, else in the
// log's quoted form.
std::string shown(std::string_view addr);

}  // namespace pf::check
