#include "app/rules.h"

#include <cstdint>
#include <utility>

#include "log/utf8.h"

namespace pf::app {

namespace {

constexpr char32_t invalidRune = 0xFFFFFFFF;

// Decodes one UTF-8 character at the start of `s`; an invalid byte (overlong forms and
// surrogates included) decodes as invalidRune with width 1.
char32_t decodeRune(std::string_view s, std::size_t& width) {
  char32_t r = 0;
  width = logging::decodeUtf8(s, r);
  if (width != 0) return r;
  width = 1;
  return invalidRune;
}

// The Unicode White_Space property.
bool isWhiteSpace(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isBlank(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    std::size_t width = 0;
    if (!isWhiteSpace(decodeRune(line.substr(i), width))) return false;
    i += width;
  }
  return true;
}

}  // namespace

bool Lines::next(std::string_view& line) {
  if (done_) return false;
  const auto lf = rest_.find('\n');
  line = rest_.substr(0, lf);
  if (lf == std::string_view::npos) {
    done_ = true;
  } else {
    rest_.remove_prefix(lf + 1);
  }
  return true;
}

LineFate lineFate(std::string_view line) {
  LineFate fate;
  if (line.find('#') != std::string_view::npos) {
    fate.kind = LineKind::comment;
    return fate;
  }
  if (isBlank(line)) return fate;
  for (;;) {
    const auto space = line.find(' ');
    if (fate.fieldCount++ < LineFate::maxFields) fate.fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (fate.fieldCount != 2) {
    fate.kind = LineKind::fieldCount;
    return fate;
  }
  fate.kind = LineKind::rule;
  fate.listen = removeNewlines(fate.fields[0]);
  fate.target = removeNewlines(fate.fields[1]);
  return fate;
}

std::string removeNewlines(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size();) {
    std::size_t width = 0;
    const char32_t r = decodeRune(field.substr(i), width);
    if (r == invalidRune) {
      out += "\xEF\xBF\xBD";
    } else if (r != '\r' && r != '\n') {
      out.append(field.substr(i, width));
    }
    i += width;
  }
  return out;
}

Rules parseRules(std::string_view content) {
  Rules rules;
  Lines lines(content);
  std::string_view line;
  while (lines.next(line)) {
    auto fate = lineFate(line);
    if (fate.kind != LineKind::rule) continue;
    rules.listenAddrs.push_back(std::move(fate.listen));
    rules.targetAddrs.push_back(std::move(fate.target));
  }
  return rules;
}

}  // namespace pf::app
