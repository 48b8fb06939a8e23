#include "log/log.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "log/console.h"
#include "log/error_text.h"
#include "log/line.h"
#include "log/local_time.h"
#include "log/messages.h"
#include "log/output.h"

namespace pf::logging {

std::atomic<std::uint32_t> logLevel{static_cast<std::uint32_t>(Level::Info)};

namespace {

// Which layout stamps a line: Default (RFC 3339 with the zone offset) until set-up, Configured
// ("2024-03-01 09:15:02") after it.
enum class TimeLayout { Default, Configured };

constexpr char kLogFileName[] = "portForward.log";

// Buffers keep their capacity between lines unless one line made them larger than this.
constexpr std::size_t kKeptCapacity = std::size_t{64} * 1024;
constexpr std::size_t kInitialLineCapacity = 256;

std::mutex logMutex;
// Guarded by logMutex.
NativeHandle logOutput = standardError();
TimeLayout timeLayout = TimeLayout::Default;
std::string lineBuffer;
bool consoleCheckedDefault = false;
bool consoleCheckedConfigured = false;
// A failed write left part of a line in the output without its line feed; the next line starts
// with one so that it stands on a line of its own.
bool fragmentPending = false;
// Whether writes to logOutput, and to standard error, need the broken-pipe guard; learnt at the
// first write after the output is set.
bool outputKindKnown = false;
bool outputNeedsGuard = false;
bool outputAppends = false;
bool stderrKindKnown = false;
bool stderrNeedsGuard = false;

// Lines go straight to this output, without logMutex, while it is set: the system appends each
// write whole there (a regular file opened for appending) and no fragment of a failed write is
// waiting for its line feed, so the lock would only make the loops queue behind each other's
// writes. Set and cleared under logMutex.
constexpr NativeHandle kNoOutput = -1;
std::atomic<NativeHandle> directOutput{kNoOutput};
// Lines being written to directOutput right now; a change of output waits for them.
std::atomic<int> directWriters{0};

// The time stamps of one second, in both layouts.
struct Stamp {
  bool valid = false;
  std::time_t second = 0;
  char configured[40] = {};
  int configuredLength = 0;
  char rfc3339[48] = {};
  int rfc3339Length = 0;
};

void fillStamp(Stamp& stamp, std::time_t second) {
  LocalTime t{};
  if (!toLocalTime(second, t)) t = LocalTime{1970, 1, 1, 0, 0, 0, 0};
  stamp.configuredLength =
      std::snprintf(stamp.configured, sizeof stamp.configured, "%04d-%02d-%02d %02d:%02d:%02d",
                    t.year, t.month, t.day, t.hour, t.minute, t.second);
  int n = std::snprintf(stamp.rfc3339, sizeof stamp.rfc3339, "%04d-%02d-%02dT%02d:%02d:%02d",
                        t.year, t.month, t.day, t.hour, t.minute, t.second);
  const long offsetMinutes = t.utcOffset / 60;
  if (offsetMinutes == 0) {
    n += std::snprintf(stamp.rfc3339 + n, sizeof stamp.rfc3339 - n, "Z");
  } else {
    const long m = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    n += std::snprintf(stamp.rfc3339 + n, sizeof stamp.rfc3339 - n, "%c%02ld:%02ld",
                       offsetMinutes < 0 ? '-' : '+', m / 60, m % 60);
  }
  stamp.rfc3339Length = n;
  stamp.second = second;
  stamp.valid = true;
}

// The stamps of the current second. The time zone is consulted only when the second changes.
const Stamp& currentStamp() {
  thread_local Stamp stamp;
  const std::time_t now = std::time(nullptr);
  if (!stamp.valid || stamp.second != now) fillStamp(stamp, now);
  return stamp;
}

// Texts run together; two adjacent integers are separated by one space.
void composeMessage(std::string& out, std::span<const Operand> operands) {
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const Operand& op = operands[i];
    if (i > 0 && !op.isText && !operands[i - 1].isText) out.push_back(' ');
    if (op.isText) {
      out.append(op.text);
    } else {
      char digits[24];
      const auto r = std::to_chars(digits, digits + sizeof digits, op.number);
      out.append(digits, r.ptr);
    }
  }
}

// Requires logMutex.
void reportWriteFailure(const std::error_code& ec) {
  std::string notice = "Failed to write to log, ";
  notice += systemErrorText(ec);
  notice += '\n';
  const NativeHandle err = standardError();
  if (!stderrKindKnown) {
    stderrNeedsGuard = mayRaiseBrokenPipe(err);
    stderrKindKnown = true;
  }
  std::size_t written = 0;
  (void)writeAll(err, notice, written, stderrNeedsGuard);  // nothing more to do if this fails
}

std::string_view configuredTime(const Stamp& stamp) {
  return {stamp.configured, static_cast<std::size_t>(stamp.configuredLength)};
}

void buildLine(std::string& line, Level level, std::string_view message, std::string_view time,
               bool afterFragment) {
  if (line.capacity() < kInitialLineCapacity) line.reserve(kInitialLineCapacity);
  line.clear();
  if (afterFragment) line.push_back('\n');
  appendLine(line, time, level, message);
}

// Stops direct writes and waits for those under way. Requires logMutex.
void stopDirectWrites() {
  directOutput.store(kNoOutput);
  while (directWriters.load() != 0) std::this_thread::yield();
}

// Builds the line in lineBuffer and writes it to logOutput. Requires logMutex.
void writeLineLocked(Level level, std::string_view message, const Stamp& stamp) {
  bool& checked =
      timeLayout == TimeLayout::Default ? consoleCheckedDefault : consoleCheckedConfigured;
  if (!checked) {
    checked = true;
    enableVirtualTerminal(logOutput);
  }
  const std::string_view time =
      timeLayout == TimeLayout::Default
          ? std::string_view(stamp.rfc3339, static_cast<std::size_t>(stamp.rfc3339Length))
          : configuredTime(stamp);
  buildLine(lineBuffer, level, message, time, fragmentPending);

  if (!outputKindKnown) {
    outputNeedsGuard = mayRaiseBrokenPipe(logOutput);
    outputAppends = appendsWholeWrites(logOutput);
    outputKindKnown = true;
  }
  std::size_t written = 0;
  const std::error_code ec = writeAll(logOutput, lineBuffer, written, outputNeedsGuard);
  if (ec) {
    if (written > 0) fragmentPending = lineBuffer[written - 1] != '\n';
    reportWriteFailure(ec);
  } else {
    fragmentPending = false;
    if (outputAppends && timeLayout == TimeLayout::Configured) directOutput.store(logOutput);
  }
  if (lineBuffer.capacity() > kKeptCapacity) std::string().swap(lineBuffer);
}

// Writes the line straight to the output where that is allowed; false when it must take the
// locked way. A write that fails sends the lines after it the locked way, which starts the next
// one on a line of its own after a fragment; a line that another thread had under way at that
// moment may still follow the fragment directly.
bool writeDirect(Level level, std::string_view message, const Stamp& stamp) {
  // Counted before the output is read: a change of output either sees this writer and waits
  // for it, or has cleared the output before it is read.
  directWriters.fetch_add(1);
  const NativeHandle out = directOutput.load();
  if (out == kNoOutput) {
    directWriters.fetch_sub(1);
    return false;
  }
  thread_local std::string line;
  buildLine(line, level, message, configuredTime(stamp), false);
  std::size_t written = 0;
  const std::error_code ec = writeAll(out, line, written, false);
  directWriters.fetch_sub(1);
  if (ec) {
    std::lock_guard lock(logMutex);
    if (logOutput == out) {
      directOutput.store(kNoOutput);
      if (written > 0) fragmentPending = true;
    }
    reportWriteFailure(ec);
  }
  if (line.capacity() > kKeptCapacity) std::string().swap(line);
  return true;
}

}  // namespace

void writeEntry(Level level, std::span<const Operand> operands) noexcept {
  try {
    thread_local std::string message;
    message.clear();
    composeMessage(message, operands);
    const Stamp& stamp = currentStamp();
    if (!writeDirect(level, message, stamp)) {
      std::lock_guard lock(logMutex);
      writeLineLocked(level, message, stamp);
    }
    if (message.capacity() > kKeptCapacity) std::string().swap(message);
  } catch (...) {
    // Out of memory: the line is dropped; a logging call never fails towards its caller.
  }
}

void initLog() noexcept {
  logLevel.store(static_cast<std::uint32_t>(Level::Debug));
  NativeHandle file = 0;
  const bool opened = !openForAppend(kLogFileName, file);
  // The fallback line still carries the default layout; the cause is not reported.
  if (!opened) logInfo(text::kFallback);
  try {
    std::lock_guard lock(logMutex);
    stopDirectWrites();
    if (opened) {
      logOutput = file;
      outputKindKnown = false;
    }
    timeLayout = TimeLayout::Configured;
  } catch (...) {
  }
}

void setLogOutputForTesting(int fd) noexcept {
  logLevel.store(static_cast<std::uint32_t>(Level::Debug));
  try {
    std::lock_guard lock(logMutex);
    stopDirectWrites();
    logOutput = handleFromFd(fd);
    outputKindKnown = false;
    timeLayout = TimeLayout::Configured;
    fragmentPending = false;
  } catch (...) {
  }
}

}  // namespace pf::logging
