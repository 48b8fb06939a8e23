#include "log/quote.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "log/printable.h"
#include "log/utf8.h"

namespace pf::logging {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char kind, char32_t v, int digits) {
  char buf[10] = {'\\', kind};
  for (int k = 0; k < digits; ++k) buf[2 + k] = kHex[(v >> ((digits - 1 - k) * 4)) & 0xf];
  out.append(buf, 2 + static_cast<std::size_t>(digits));
}

// The letter of the short escapes, 0 for ASCII characters that take the \x form.
constexpr auto kNamedEscape = [] {
  std::array<char, 128> t{};
  t['\a'] = 'a';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\v'] = 'v';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// The escape of an ASCII character that is not written as itself.
void appendAsciiEscape(std::string& out, unsigned char c) {
  if (const char e = kNamedEscape[c]; e != 0) {
    const char buf[2] = {'\\', e};
    out.append(buf, 2);
  } else {
    appendHex(out, 'x', c, 2);
  }
}

// Bytes that stand for themselves: printable ASCII other than the double quote and backslash.
constexpr auto kItself = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool asciiItself(unsigned char c) { return kItself[c]; }

// One bit per code point of the Basic Multilingual Plane, built once from the ranges.
class BmpBitmap {
 public:
  BmpBitmap() {
    for (const CodeRange& r : printableRanges()) {
      for (char32_t c = r.first; c <= r.last && c < 0x10000; ++c)
        words_[c >> 6] |= 1ULL << (c & 63);
    }
  }
  bool test(char32_t c) const { return (words_[c >> 6] >> (c & 63)) & 1; }

 private:
  std::uint64_t words_[0x10000 / 64] = {};
};

const BmpBitmap& bmpBitmap() {
  static const BmpBitmap bmp;
  return bmp;
}

bool isPrintableAbove(char32_t c) {
  const auto ranges = printableRanges();
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                   [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

// isPrintable for a code point of 0x80 or more, with the bitmap at hand: the loops below fetch
// it once, not once a character.
bool isPrintableNonAscii(const BmpBitmap& bmp, char32_t c) {
  return c < 0x10000 ? bmp.test(c) : isPrintableAbove(c);
}

}  // namespace

bool isPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7f;
  return isPrintableNonAscii(bmpBitmap(), c);
}

void appendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const BmpBitmap& bmp = bmpBitmap();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  // Characters written as themselves accumulate from `run` and go out in one piece.
  std::size_t run = 0;
  std::size_t i = 0;
  auto flush = [&](std::size_t end) { out.append(s.data() + run, end - run); };
  while (i < n) {
    while (i < n && asciiItself(p[i])) ++i;
    if (i == n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      flush(i);
      appendAsciiEscape(out, b);
      run = ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(p + i, n - i, cp);
    if (len != 0 && isPrintableNonAscii(bmp, cp)) {
      i += len;
      continue;
    }
    flush(i);
    if (len == 0) {
      appendHex(out, 'x', b, 2);
      ++i;
    } else {
      appendHex(out, cp < 0x10000 ? 'u' : 'U', cp, cp < 0x10000 ? 4 : 8);
      i += len;
    }
    run = i;
  }
  flush(n);
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

// Whether none of the eight bytes of `w` is outside 0x20..0x7e, a double quote or a backslash:
// the tests are or-ed together, without a branch.
bool eightItself(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto zeroByte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t bad = (w & highs) | ((w - ones * 0x20) & ~w & highs) |
                            zeroByte(w ^ (ones * 0x7f)) | zeroByte(w ^ (ones * '"')) |
                            zeroByte(w ^ (ones * '\\'));
  return bad == 0;
}

bool writtenAsItself(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const BmpBitmap& bmp = bmpBitmap();
  for (std::size_t i = 0; i < n;) {
    // Printable ASCII eight bytes at a time.
    if (std::uint64_t w; i + 8 <= n && (std::memcpy(&w, p + i, 8), eightItself(w))) {
      i += 8;
      continue;
    }
    if (p[i] < 0x80) {
      if (!asciiItself(p[i])) return false;
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(p + i, n - i, cp);
    if (len == 0 || !isPrintableNonAscii(bmp, cp)) return false;
    i += len;
  }
  return true;
}

}  // namespace pf::logging
