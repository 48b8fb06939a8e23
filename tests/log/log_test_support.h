// Helpers shared by the log tests: temporary directories, whole-file reads and time stamps.
// They build on Linux and on Windows.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace pf::testing {

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    const auto base = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937 gen(seed());
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const auto candidate = base / ("pf_log_" + std::to_string(gen()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
    }
    if (path_.empty()) ADD_FAILURE() << "no temporary directory";
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "pf_log_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Splits at line feeds; each piece keeps no line feed. Text after the last line feed, if any,
// becomes the last piece.
inline std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(s.substr(start, nl - start));
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

// The stamp of `t` in a zone `offset` seconds east of UTC, in the configured layout or in
// RFC 3339.
inline std::string stampAt(std::time_t t, long offset, bool rfc3339) {
  const std::time_t shifted = t + offset;
  std::tm parts{};
#ifdef _WIN32
  ::gmtime_s(&parts, &shifted);
#else
  ::gmtime_r(&shifted, &parts);
#endif
  char buf[64];
  std::strftime(buf, sizeof buf, rfc3339 ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &parts);
  std::string s = buf;
  if (!rfc3339) return s;
  if (offset == 0) return s + "Z";
  const long m = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', m / 60, m % 60);
  return s + buf;
}

// True when `stamp` is the stamp of some second from `from` to `to`.
inline bool stampWithin(const std::string& stamp, std::time_t from, std::time_t to, long offset,
                        bool rfc3339) {
  for (std::time_t t = from; t <= to; ++t)
    if (stampAt(t, offset, rfc3339) == stamp) return true;
  return false;
}

#ifdef _WIN32
// Windows stamps the log in the system's time zone, whatever TZ says to the C runtime: the
// zone's offset from UTC now, in seconds east.
inline long systemOffset() {
  TIME_ZONE_INFORMATION zone{};
  const DWORD mode = ::GetTimeZoneInformation(&zone);
  long bias = zone.Bias;
  if (mode == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  if (mode == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  return -bias * 60;
}

// True when `stamp` is the stamp, in the system's zone, of some second from `from` to `to`.
inline bool systemStampWithin(const std::string& stamp, std::time_t from, std::time_t to,
                              bool rfc3339) {
  return stampWithin(stamp, from, to, systemOffset(), rfc3339);
}
#endif

}  // namespace pf::testing
