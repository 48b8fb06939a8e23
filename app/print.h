// Writing UTF-8 text to standard output.
#pragma once

#include <chrono>
#include <string_view>

namespace pf::app {

// Queues `text` for standard output and returns at once: a writer thread of its own hands the
// texts to the stream in order, each one whole, so a stream that does not drain never holds up
// the caller. Only when the texts waiting reach a bound far above anything the program prints
// does a call wait for room. A failed write is ignored.
void print(std::string_view text);

// Waits until every queued text has been handed to standard output, or `bound` has passed.
void flushPrinted(std::chrono::milliseconds bound);

// The platform's write to standard output, used by the writer thread: hands all of `text` to
// the stream, waiting as long as the stream needs. False when the stream failed or is gone.
bool writeStandardOutput(std::string_view text);

}  // namespace pf::app
