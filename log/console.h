// Console set-up for an output stream.
#pragma once

#include "log/output.h"

namespace pf::logging {

// When `h` is a console, adds virtual-terminal processing to its mode, keeping the other mode
// bits. Does nothing for anything else, and on platforms whose consoles have no mode.
void enableVirtualTerminal(NativeHandle h) noexcept;

}  // namespace pf::logging
