// The table of printable characters, which the quoted form writes as themselves.
#pragma once

#include <span>

namespace pf::logging {

// An inclusive range of code points.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// The printable code points (Unicode 15.0 categories L, M, N, P, S and U+0020), sorted and
// disjoint. Generated into printable_table.cpp by tools/gen_printable.py.
std::span<const CodeRange> printableRanges();

}  // namespace pf::logging
