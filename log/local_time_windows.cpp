#include <time.h>

#include "log/local_time.h"

namespace pf {

bool toLocalTime(std::time_t t, LocalTime& out) noexcept {
  static const bool zoneRead = (::_tzset(), true);
  (void)zoneRead;
  tm parts{};
  if (::localtime_s(&parts, &t) != 0) return false;
  // The local fields read as UTC give the local time shifted by the offset.
  tm copy = parts;
  const std::time_t asUtc = ::_mkgmtime(&copy);
  if (asUtc == static_cast<std::time_t>(-1)) return false;
  out = {parts.tm_year + 1900,
         parts.tm_mon + 1,
         parts.tm_mday,
         parts.tm_hour,
         parts.tm_min,
         parts.tm_sec,
         static_cast<long>(asUtc - t)};
  return true;
}

}  // namespace pf
