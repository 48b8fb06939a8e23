// Reading UTF-8: the one decoder of the quoted form, the rule file and the reports.
#pragma once

#include <cstddef>
#include <string_view>

namespace pf::logging {

// Decodes the UTF-8 sequence at the start of the `n` bytes at `p` (n > 0). Returns its length,
// 1 to 4, with its code point in `cp`, or 0 when the first byte begins no valid encoding
// (truncated, overlong, a surrogate or beyond U+10FFFF).
inline std::size_t decodeUtf8(const unsigned char* p, std::size_t n, char32_t& cp) {
  const unsigned char b0 = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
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

// The same for the start of `s` (not empty).
inline std::size_t decodeUtf8(std::string_view s, char32_t& cp) {
  return decodeUtf8(reinterpret_cast<const unsigned char*>(s.data()), s.size(), cp);
}

// True when `s` is valid UTF-8 throughout.
inline bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(p + i, n - i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace pf::logging
