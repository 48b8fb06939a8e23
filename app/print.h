// Writing UTF-8 text to standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace pf::app {

// Hands `text` to standard output, in order and whole. A stream that takes it at once has it
// before the call returns, so what is printed comes before what is logged next. What the stream
// does not take at once is left to a writer thread of its own, so a stream that does not drain
// never holds up the caller; the texts after it wait behind it. Where the platform cannot tell
// whether a write would wait, the call waits for the writer a short while, and not at all while
// the stream is known to be stalled. Only when the texts waiting reach a bound far above
// anything the program prints does a call wait for room. A failed write is ignored.
void print(std::string_view text);

// Waits until every queued text has been handed to standard output, or `bound` has passed.
void flushPrinted(std::chrono::milliseconds bound);

// The platform's write to standard output, used by the writer thread: hands all of `text` to
// the stream, waiting as long as the stream needs. False when the stream failed or is gone.
bool writeStandardOutput(std::string_view text);

// Writes the start of `text` that the stream takes without waiting for its reader; returns how
// many bytes are done with (written, or lost to a failed stream), 0 when the stream takes
// nothing now, or nothing when the platform cannot tell whether a write would wait.
std::optional<std::size_t> writeStandardOutputNow(std::string_view text);

}  // namespace pf::app
