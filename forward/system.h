// What the forwarder asks of the process and of the system beyond its sockets: the cores it may
// run on, its descriptors and their limit, its set-up, the system's service list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pf::forward {

// The TCP port of a service name from the system's service list.
std::optional<std::uint16_t> lookupService(const std::string& name);

// The cores this process may run on (its affinity mask), at least 1.
unsigned usableCores();

// How many descriptors the process may hold (its soft limit, once prepareProcess raised it);
// nothing where the platform sets no such limit.
std::optional<std::size_t> descriptorLimit();

// How many descriptors an event loop holds of its own.
std::size_t loopDescriptors();

// How many descriptors the process holds now; 0 where the platform cannot say.
std::size_t openDescriptors();

// Raises the soft descriptor limit to the hard limit and ignores SIGPIPE, so a write to
// a departed peer is an error value, never a signal.
void prepareProcess();

}  // namespace pf::forward
