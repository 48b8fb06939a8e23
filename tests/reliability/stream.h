// Deterministic byte streams, generated and checked piece by piece at any offset, so a receiver
// verifies gigabytes in order without keeping them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace pf::test {

inline std::uint64_t streamWord(std::uint64_t seed, std::uint64_t index) {
  // splitmix64 of the word's index, keyed by the seed.
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ULL + index * 0xBF58476D1CE4E5B9ULL + 1;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

inline unsigned char streamByte(std::uint64_t seed, std::uint64_t pos) {
  return static_cast<unsigned char>(streamWord(seed, pos >> 3) >> ((pos & 7) * 8));
}

// Writes bytes [offset, offset + n) of stream `seed` to `out`.
inline void fillStream(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t n) {
  std::size_t i = 0;
  while (i < n && ((offset + i) & 7) != 0) {
    out[i] = static_cast<char>(streamByte(seed, offset + i));
    ++i;
  }
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = streamWord(seed, (offset + i) >> 3);
    std::memcpy(out + i, &w, 8);  // little-endian, as streamByte reads it
  }
  for (; i < n; ++i) out[i] = static_cast<char>(streamByte(seed, offset + i));
}

inline constexpr std::size_t noMismatch = std::numeric_limits<std::size_t>::max();

// The index in `data` of the first byte that differs from stream `seed` at `offset`, or
// noMismatch.
inline std::size_t checkStream(std::uint64_t seed, std::uint64_t offset, const char* data,
                               std::size_t n) {
  std::size_t i = 0;
  while (i < n && ((offset + i) & 7) != 0) {
    if (static_cast<unsigned char>(data[i]) != streamByte(seed, offset + i)) return i;
    ++i;
  }
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = streamWord(seed, (offset + i) >> 3);
    if (std::memcmp(data + i, &w, 8) != 0) break;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(data[i]) != streamByte(seed, offset + i)) return i;
  }
  return noMismatch;
}

}  // namespace pf::test
