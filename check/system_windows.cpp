#include "check/system.h"

namespace pf::check {

// Windows lets any user listen on any port.
std::uint16_t firstUnprivilegedPort() { return 0; }

// Rule files are not links there in practice; the read failure names the file itself.
std::string linkTarget(const std::string&) { return {}; }

}  // namespace pf::check
