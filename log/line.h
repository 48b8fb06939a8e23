// The log's line format, both ways: how a line is written, and how a written line is read back.
// Reading is the exact inverse of writing: a line reads back only when writing what it holds gives
// the same bytes again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/level.h"

namespace pf::logging {

// The word written for a level value: panic, fatal, error, warning, info, debug or trace for 0
// to 6, unknown for any other.
std::string_view levelWord(Level level);

// The level a word stands for; nothing for "unknown" and any other word.
std::optional<Level> levelOfWord(std::string_view word);

// True for the characters a value may hold and still be written bare.
inline bool isSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Appends `value` as the log writes it: bare when it is made of safe characters alone,
// otherwise in quoted form.
void appendValue(std::string& out, std::string_view value);

// Appends "key=value".
void appendPair(std::string& out, std::string_view key, std::string_view value);

// Appends a whole line with its line feed; an empty message leaves out the msg pair.
void appendLine(std::string& out, std::string_view time, Level level, std::string_view message);

// The pairs of one line as written, each value still in its written form (a quoted value with
// its quotes). `msg` is empty when the line has no msg pair.
struct WrittenLine {
  std::string_view time;
  std::string_view level;
  std::string_view msg;
};

// Cuts `line` (without its line feed) into its pairs: the keys time, level and msg in that order,
// one space between pairs, a quoted value closed by its own quote, msg last and running to the
// end. The characters of the values are not checked here; decodeValue does that.
bool splitLine(std::string_view line, WrittenLine& out);

// Decodes a written value into `out` (replacing its content). Fails for anything the log never
// writes: a bare value with an unsafe character, a quoted value that needs no quotes, an escape
// the quoted form does not use or uses for another character, a character that should have been
// escaped, or bytes that are not valid UTF-8.
bool decodeValue(std::string_view written, std::string& out);

// One line read back.
struct LogLine {
  std::string time;  // as written in the stamp, in either layout
  Level level = Level::Debug;
  std::string msg;
};

// Reads one line (without its line feed). Fails unless appendLine of the result gives `line`
// and its line feed back.
bool parseLine(std::string_view line, LogLine& out);

// Seconds from 1970-01-01 00:00:00 to a stamp's wall-clock time, the time zone not applied: the
// configured layout ("2024-03-01 09:15:02") or the default one ("2024-03-01T09:15:02+08:00",
// whose offset is checked and left aside, since the other lines carry none).
std::optional<std::int64_t> stampSeconds(std::string_view stamp);

// The configured layout of `seconds` as stampSeconds counts them.
std::string formatStamp(std::int64_t seconds);

}  // namespace pf::logging
