// The quoted form of a string: double quotes with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace pf::logging {

// Appends the quoted form of `s` to `out`.
void appendQuoted(std::string& out, std::string_view s);

// Returns the quoted form of `s`.
std::string quote(std::string_view s);

}  // namespace pf::logging
