#include "log/quote.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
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

const char* asciiItselfEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  // Signed bytes: those from 0x80 up are below 0x20 too.
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i bad =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpeq_epi8(v, del)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int m = _mm_movemask_epi8(bad); m != 0) {
      return p + std::countr_zero(static_cast<unsigned>(m));
    }
  }
#endif
  while (p < end && asciiItself(static_cast<unsigned char>(*p))) ++p;
  return p;
}

bool writtenAsItself(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const BmpBitmap& bmp = bmpBitmap();
  for (std::size_t i = 0; i < n;) {
    i = static_cast<std::size_t>(asciiItselfEnd(s.data() + i, s.data() + n) - s.data());
    if (i == n) break;
    if (p[i] < 0x80) return false;
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(p + i, n - i, cp);
    if (len == 0 || !isPrintableNonAscii(bmp, cp)) return false;
    i += len;
  }
  return true;
}

}  // namespace pf::logging
