// Writing UTF-8 text to standard output.
#pragma once

#include <string_view>

namespace pf {

// Writes `text` to standard output at once; a failed write is ignored.
void print(std::string_view text);

}  // namespace pf
