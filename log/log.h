// The process-wide log: level filter, operand joining and the key=value line format.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string_view>

#include "log/level.h"

namespace pf::logging {

// One operand of a logging call: a text or a signed integer.
struct Operand {
  template <class T>
  requires std::convertible_to<const T&, std::string_view> Operand(const T& s)
      : isText(true), text(s) {}  // NOLINT(google-explicit-constructor)
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Operand(T v)
      : isText(false), number(static_cast<std::int64_t>(v)) {}  // NOLINT

  bool isText;
  std::string_view text;
  std::int64_t number = 0;
};

// Current level; a call is written when its level is <= this value.
extern std::atomic<std::uint32_t> logLevel;

// Sets the level to Debug and opens portForward.log in the working directory,
// falling back to standard error. Call once, before any other task exists.
void initLog() noexcept;

// Composes, formats and writes one line; the level has already passed the filter. A line that
// cannot be built (out of memory) is dropped; a failed write is reported on standard error.
void writeEntry(Level level, std::span<const Operand> operands) noexcept;

template <class... Ts>
inline void logAt(Level level, const Ts&... operands) noexcept {
  if (static_cast<std::uint32_t>(level) > logLevel.load(std::memory_order_relaxed)) return;
  const Operand ops[] = {Operand(operands)...};
  writeEntry(level, ops);
}

template <class... Ts>
inline void logError(const Ts&... operands) noexcept {
  logAt(Level::Error, operands...);
}
template <class... Ts>
inline void logInfo(const Ts&... operands) noexcept {
  logAt(Level::Info, operands...);
}
template <class... Ts>
inline void logDebug(const Ts&... operands) noexcept {
  logAt(Level::Debug, operands...);
}

// Test support for any subsystem: from now on the log writes every line to `fd` in the configured
// layout at level Debug, as after a successful initLog. The caller keeps `fd` open and owns it;
// read the lines back from the file behind it. On Windows `fd` is a C runtime descriptor.
void setLogOutputForTesting(int fd) noexcept;

}  // namespace pf::logging
