// Local wall-clock time under the process's time-zone rules.
#pragma once

#include <ctime>

namespace pf::logging {

struct LocalTime {
  int year;
  int month;       // 1 to 12
  int day;         // 1 to 31
  int hour;        // 0 to 23
  int minute;      // 0 to 59
  int second;      // 0 to 60
  long utcOffset;  // seconds east of UTC
};

// Breaks `t` down in the local time zone. Returns false when the platform cannot.
bool toLocalTime(std::time_t t, LocalTime& out) noexcept;

}  // namespace pf::logging
