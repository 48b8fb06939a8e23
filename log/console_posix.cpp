#include "log/console.h"

namespace pf::logging {

// POSIX terminals take escape sequences as they are; there is no mode to set.
void enableVirtualTerminal(NativeHandle) noexcept {}

}  // namespace pf::logging
