#include "log/quote.h"

#include <algorithm>
#include <cstddef>

#include "log/printable.h"

namespace pf {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the start of `p`. Returns its length, or 0 when the first byte
// does not begin a valid encoding (truncated, overlong, surrogate or beyond U+10FFFF).
std::size_t decodeUtf8(const unsigned char* p, std::size_t n, char32_t& cp) {
  const unsigned char b0 = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    if (!cont(1)) return 0;
    cp = (char32_t{b0} & 0x1f) << 6 | (p[1] & 0x3f);
    return 2;
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    // E0 needs A0..BF (no overlong forms), ED needs 80..9F (no surrogates).
    const unsigned char lo = b0 == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = b0 == 0xed ? 0x9f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    cp = (char32_t{b0} & 0x0f) << 12 | (char32_t{p[1]} & 0x3f) << 6 | (p[2] & 0x3f);
    return 3;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    // F0 needs 90..BF (no overlong forms), F4 needs 80..8F (nothing above U+10FFFF).
    const unsigned char lo = b0 == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xf4 ? 0x8f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    cp = (char32_t{b0} & 0x07) << 18 | (char32_t{p[1]} & 0x3f) << 12 |
         (char32_t{p[2]} & 0x3f) << 6 | (p[3] & 0x3f);
    return 4;
  }
  return 0;
}

void appendHex(std::string& out, char kind, char32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xf]);
}

// The escape of an ASCII character that is not written as itself.
void appendAsciiEscape(std::string& out, unsigned char c) {
  char e = 0;
  switch (c) {
    case '\a':
      e = 'a';
      break;
    case '\b':
      e = 'b';
      break;
    case '\f':
      e = 'f';
      break;
    case '\n':
      e = 'n';
      break;
    case '\r':
      e = 'r';
      break;
    case '\t':
      e = 't';
      break;
    case '\v':
      e = 'v';
      break;
    case '"':
      e = '"';
      break;
    case '\\':
      e = '\\';
      break;
    default:
      appendHex(out, 'x', c, 2);
      return;
  }
  out.push_back('\\');
  out.push_back(e);
}

bool writtenAsItself(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

}  // namespace

bool isPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7f;
  const auto ranges = printableRanges();
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                   [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

void appendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII goes out in runs.
    std::size_t j = i;
    while (j < n && writtenAsItself(p[j])) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i == n) break;
    if (p[i] < 0x80) {
      appendAsciiEscape(out, p[i]);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(p + i, n - i, cp);
    if (len == 0) {
      appendHex(out, 'x', p[i], 2);
      ++i;
    } else {
      if (isPrintable(cp)) {
        out.append(s.data() + i, len);
      } else if (cp < 0x10000) {
        appendHex(out, 'u', cp, 4);
      } else {
        appendHex(out, 'U', cp, 8);
      }
      i += len;
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

}  // namespace pf
