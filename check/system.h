// What the check asks of the system it runs on.
#pragma once

#include <cstdint>
#include <string>

namespace pf::check {

// Ports below this need the right to bind them, which this process lacks; 0 when it may bind
// any port.
std::uint16_t firstUnprivilegedPort();

// Where the file `name` links to, when it is a symbolic link; empty otherwise.
std::string linkTarget(const std::string& name);

}  // namespace pf::check
