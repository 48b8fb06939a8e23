#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "check/system.h"

namespace pf::check {

namespace {

constexpr std::uint16_t usualBound = 1024;

#ifdef __linux__
constexpr unsigned capNetBindService = 10;

// Whether the effective capabilities hold CAP_NET_BIND_SERVICE.
bool mayBindLowPorts() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("CapEff:")) continue;
    std::istringstream hex(line.substr(7));
    unsigned long long caps = 0;
    hex >> std::hex >> caps;
    return (caps >> capNetBindService & 1U) != 0;
  }
  return geteuid() == 0;
}
#endif

}  // namespace

std::uint16_t firstUnprivilegedPort() {
#ifdef __linux__
  if (mayBindLowPorts()) return 0;
  // Unreadable where /proc/sys is hidden (a hardened service): the kernel's default then.
  std::ifstream start("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  unsigned long value = usualBound;
  if (!(start >> value)) value = usualBound;
  return value > 65535 ? std::uint16_t{65535} : static_cast<std::uint16_t>(value);
#else
  return geteuid() == 0 ? 0 : usualBound;
#endif
}

std::string linkTarget(const std::string& name) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(name.c_str(), buf, sizeof buf);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace pf::check
