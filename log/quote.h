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

// The first byte of [p, end) that is not an ASCII character written as itself (printable, neither
// a double quote nor a backslash), or `end`: sixteen bytes at a time where SSE2 is there.
const char* asciiItselfEnd(const char* p, const char* end);

}  // namespace pf::logging
