/*
 * Writes log lines as space-separated time, level and optional msg pairs, and reads back only text
 * that the writing side would produce. Reading takes two steps: splitLine cuts a line into views
 * without copying, then decodeValue undoes the quoting of the time and the message. parseLine
 * joins both and expects the line without the newline that appendLine adds. Both directions rest
 * on the same safe-character test and quoted form, so a change to one must be matched in the
 * other. Separate calendar arithmetic turns stamps into seconds and back.
 */
#include "log/line.h"

#include <cstdio>
#include <iterator>

#include "log/quote.h"

namespace pf::logging {
namespace {

// An empty string passes, so an empty value is written bare, without quotes.
bool allSafe(std::string_view s) {
  for (const char c : s) {
    if (!isSafe(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the log writes lower-case digits only
}

// On failure v may hold a half-built number, so it counts only when the result is true. Eight
// digits exactly fill its 32 bits.
bool readHex(std::string_view s, std::size_t at, std::size_t digits, std::uint32_t& v) {
  if (at + digits > s.size()) return false;
  v = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int h = hexDigit(s[at + k]);
    if (h < 0) return false;
    v = v * 16 + static_cast<std::uint32_t>(h);
  }
  return true;
}

// The caller must rule out surrogates and values above 0x10ffff, as unescape does. For example,
// 0xe9 becomes c3 a9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Undoes the escapes of a quoted value's body. Which escape stands for what is checked by
// writing the result again.
bool unescape(std::string_view body, std::string& out) {
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '"') return false;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return false;
    const char e = body[i + 1];
    i += 2;
    std::uint32_t v = 0;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '"':
      case '\\':
        out += e;
        break;
      case 'x':
        if (!readHex(body, i, 2, v)) return false;
        out += static_cast<char>(v);  // a raw byte, valid UTF-8 or not
        i += 2;
        break;
      case 'u':
        if (!readHex(body, i, 4, v) || (v >= 0xd800 && v <= 0xdfff)) return false;
        appendUtf8(out, v);
        i += 4;
        break;
      case 'U':
        if (!readHex(body, i, 8, v) || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
        appendUtf8(out, v);
        i += 8;
        break;
      default:
        return false;
    }
  }
  return true;
}

// The end of a written value that starts at `at` and is not the last one: after its closing
// quote, or at the next space.
std::size_t valueEnd(std::string_view line, std::size_t at) {
  if (at < line.size() && line[at] == '"') {
    for (std::size_t i = at + 1; i < line.size(); ++i) {
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;  // never closed
  }
  const std::size_t space = line.find(' ', at);
  return space == std::string_view::npos ? line.size() : space;
}

// Moves at only on a match, so it never passes the end of the line and later substr calls cannot
// throw.
bool take(std::string_view line, std::size_t& at, std::string_view what) {
  if (line.substr(at, what.size()) != what) return false;
  at += what.size();
  return true;
}

// The caller must make sure that s holds n characters from at on; there is no check here.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = s[at + k];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, because it indexes the table; stampSeconds tests the month before it calls
// this.
int daysInMonth(int y, int m) {
  constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so a leap day comes last and shifts no other date; January and
  // February belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // lands in era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2024-03-01, era is 5, yoe 24 and doy 0, so doe is 8766 and the result 730485 + 8766 -
  // 719468 = 19783.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// The word of each level value, by value; the program itself logs at error, info and debug.
constexpr std::string_view kLevelWords[] = {"panic", "fatal", "error", "warning",
                                            "info",  "debug", "trace"};

// The fallback word is not in the table, so a line written with such a level does not read back.
std::string_view levelWord(Level level) {
  const auto v = static_cast<std::uint32_t>(level);
  return v < std::size(kLevelWords) ? kLevelWords[v] : "unknown";
}

// Can return values without an enumerator, such as 3 for "warning"; the enum's fixed underlying
// type makes that valid.
std::optional<Level> levelOfWord(std::string_view word) {
  for (std::uint32_t v = 0; v < std::size(kLevelWords); ++v) {
    if (kLevelWords[v] == word) return static_cast<Level>(v);
  }
  return std::nullopt;
}

void appendValue(std::string& out, std::string_view value) {
  if (allSafe(value)) {
    out.append(value);
  } else {
    appendQuoted(out, value);
  }
}

void appendPair(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.push_back('=');
  appendValue(out, value);
}

void appendLine(std::string& out, std::string_view time, Level level, std::string_view message) {
  appendPair(out, "time", time);
  out.push_back(' ');
  appendPair(out, "level", levelWord(level));
  if (!message.empty()) {
    out.push_back(' ');
    appendPair(out, "msg", message);
  }
  out.push_back('\n');
}

// The views in out point into line and last only as long as its buffer. Time and message keep
// their quotes and escapes. A false result can leave some fields already set.
bool splitLine(std::string_view line, WrittenLine& out) {
  std::size_t at = 0;
  if (!take(line, at, "time=")) return false;
  std::size_t end = valueEnd(line, at);
  if (end == std::string_view::npos) return false;
  out.time = line.substr(at, end - at);
  at = end;
  if (!take(line, at, " level=")) return false;
  end = line.find(' ', at);
  if (end == std::string_view::npos) end = line.size();
  out.level = line.substr(at, end - at);
  at = end;
  out.msg = {};
  if (at == line.size()) return true;
  if (!take(line, at, " msg=")) return false;
  out.msg = line.substr(at);
  if (!out.msg.empty() && out.msg.front() == '"') {
    // The value's own closing quote must be the line's last character.
    return valueEnd(line, at) == line.size();
  }
  return true;
}

// written must not point into out, which is cleared before written is read.
bool decodeValue(std::string_view written, std::string& out) {
  out.clear();
  if (written.empty() || written.front() != '"') {
    if (!allSafe(written)) return false;
    out.assign(written);
    return true;
  }
  if (written.size() < 2 || written.back() != '"') return false;
  const std::string_view body = written.substr(1, written.size() - 2);
  if (body.find('\\') == std::string_view::npos) {
    // Nothing escaped: every character must stand for itself, and one must need the quotes.
    if (!writtenAsItself(body) || allSafe(body)) return false;
    out.assign(body);
    return true;
  }
  if (!unescape(body, out) || allSafe(out)) return false;
  // Several escapes can stand for one character, so only an exact rewrite is accepted: "a\x20b"
  // decodes to a b, which is quoted as "a b", and is refused.
  return quote(out) == written;
}

bool parseLine(std::string_view line, LogLine& out) {
  WrittenLine w;
  if (!splitLine(line, w)) return false;
  const auto level = levelOfWord(w.level);
  if (!level || !decodeValue(w.time, out.time)) return false;
  out.level = *level;
  // An empty view means no msg pair or one without a value. The level's view tells them apart,
  // since it reaches the end of the line only when no pair follows.
  if (w.msg.empty()) {
    out.msg.clear();
    // "msg=" with nothing after it is never written: an empty message has no pair.
    return w.level.data() + w.level.size() == line.data() + line.size();
  }
  return decodeValue(w.msg, out.msg) && !out.msg.empty();
}

// Counts the clock time as written: a zone is checked for form but not applied, so
// 2024-03-01T09:15:02+08:00 and 2024-03-01 09:15:02 both give 1709284502.
std::optional<std::int64_t> stampSeconds(std::string_view s) {
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const int year = digits(s, 0, 4);
  const int month = digits(s, 5, 2);
  const int day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2);
  const int minute = digits(s, 14, 2);
  const int second = digits(s, 17, 2);
  // The month must be tested before daysInMonth uses it. Second 60 is let through for leap seconds
  // and counts as the next minute's second 0.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  if (s[10] == ' ') {
    if (s.size() != 19) return std::nullopt;
  } else if (s[10] == 'T') {
    const std::string_view zone = s.substr(19);
    if (zone != "Z") {
      if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
          digits(zone, 1, 2) < 0 || digits(zone, 4, 2) < 0 || digits(zone, 4, 2) > 59) {
        return std::nullopt;
      }
    }
  } else {
    return std::nullopt;
  }
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

std::string formatStamp(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Moves times before 1970 into the day they belong to: -1 becomes day -1 with 86399 seconds,
  // printed as 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date of a day count (the inverse of daysFromCivil).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only on an era's final
  // day, 146096, where it keeps the year at 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February, and the next line
  // moves those into the following calendar year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(y),
                m, d, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return buf;
}

}  // namespace pf::logging
