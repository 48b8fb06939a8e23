#include <time.h>

#include "log/local_time.h"

namespace pf::logging {

bool toLocalTime(std::time_t t, LocalTime& out) noexcept {
  // localtime_r need not read TZ itself; read it once before the first conversion.
  static const bool zoneRead = (::tzset(), true);
  (void)zoneRead;
  tm parts{};
  if (::localtime_r(&t, &parts) == nullptr) return false;
  out = {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,  parts.tm_hour,
         parts.tm_min,         parts.tm_sec,     parts.tm_gmtoff};
  return true;
}

}  // namespace pf::logging
