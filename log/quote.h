// The quoted form of a string: double quotes with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace pf::logging {

// True when `c` is printable (see printableRanges): the quoted form writes it as itself, unless
// it is a double quote or a backslash.
bool isPrintable(char32_t c);

// Appends the quoted form of `s` to `out`.
void appendQuoted(std::string& out, std::string_view s);

// Returns the quoted form of `s`.
std::string quote(std::string_view s);

// True when every character of `s` is written as itself in the quoted form, so that the quoted
// form is `s` between double quotes.
bool writtenAsItself(std::string_view s);

}  // namespace pf::logging
