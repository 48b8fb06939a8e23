// The check's findings as text or JSON, and its exit status.
#pragma once

#include <string>
#include <string_view>

#include "check/check.h"

namespace pf::check {

// One finding a line, "FILE:LINE: error|warning|note: TEXT" ("FILE: ..." for the whole file),
// then the summary ("3 rules, 1 error, 2 warnings"); with `errorsOnly` the errors alone.
std::string textReport(const Report& report, std::string_view file, bool errorsOnly);

// The same findings, the rules and the counts as one JSON object.
std::string jsonReport(const Report& report, std::string_view file);

// 0 with at least one usable rule and no error, 1 otherwise.
int exitStatus(const Report& report);

}  // namespace pf::check
