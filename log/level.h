// The levels of the log's lines, shared by the log and its line format.
#pragma once

#include <cstdint>

namespace pf::logging {

// The levels the program logs at; a lower value is more severe. The line format has a word for
// every value from 0 (panic) to 6 (trace), see levelWord.
enum class Level : std::uint32_t {
  Error = 2,
  Info = 4,
  Debug = 5,
};

}  // namespace pf::logging
