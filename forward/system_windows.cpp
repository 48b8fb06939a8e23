// Asio's headers bring in winsock2.h before windows.h, as Winsock requires.
#include <algorithm>
#include <asio/detail/socket_types.hpp>
#include <thread>

#include "forward/system.h"

namespace pf::forward {

std::optional<std::uint16_t> lookupService(const std::string& name) {
  // Winsock keeps the result in storage of the calling thread.
  const servent* found = ::getservbyname(name.c_str(), "tcp");
  if (found == nullptr) return std::nullopt;
  return ntohs(static_cast<u_short>(found->s_port));
}

unsigned usableCores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != 0 && process != 0) {
    unsigned n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

// Windows sets no per-process limit on sockets.
std::optional<std::size_t> descriptorLimit() { return std::nullopt; }

std::size_t loopDescriptors() { return 0; }

std::size_t openDescriptors() { return 0; }

void prepareProcess() {}

}  // namespace pf::forward
