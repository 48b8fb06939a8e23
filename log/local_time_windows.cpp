// Local time from the system's own time-zone settings: the C runtime's localtime reads TZ, which
// Windows does not set and which means something else there.
#include <windows.h>

#include "log/local_time.h"

namespace pf::logging {

namespace {

// 100-nanosecond intervals between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr ULONGLONG unixEpoch = 116444736000000000ULL;
constexpr ULONGLONG perSecond = 10000000ULL;

ULONGLONG ticks(const FILETIME& f) {
  return (static_cast<ULONGLONG>(f.dwHighDateTime) << 32U) | f.dwLowDateTime;
}

}  // namespace

bool toLocalTime(std::time_t t, LocalTime& out) noexcept {
  if (t < 0) return false;
  const ULONGLONG utcTicks = unixEpoch + static_cast<ULONGLONG>(t) * perSecond;
  const FILETIME utcFile{static_cast<DWORD>(utcTicks), static_cast<DWORD>(utcTicks >> 32U)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  FILETIME localFile{};
  if (::FileTimeToSystemTime(&utcFile, &utc) == 0 ||
      ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) == 0 ||
      ::SystemTimeToFileTime(&local, &localFile) == 0) {
    return false;
  }
  const auto offset = static_cast<long long>(ticks(localFile)) - static_cast<long long>(utcTicks);
  out = {local.wYear,
         local.wMonth,
         local.wDay,
         local.wHour,
         local.wMinute,
         local.wSecond,
         static_cast<long>(offset / static_cast<long long>(perSecond))};
  return true;
}

}  // namespace pf::logging
