// Relay durations in a histogram of fixed size: exact below 1.28 s, within 2 % above, up to
// centuries. Percentiles come from it, so memory does not grow with the number of relays. Its
// slots are small (32-bit, 32 to a doubling), so that the part a log uses stays in the cache
// for a hundred rules and more.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>

namespace pf::stats {

class DurationHistogram {
 public:
  // Durations are counted in hundredths of a second, as the log writes them.
  static constexpr int kExact = 128;  // every value below this has a slot of its own
  static constexpr int kSub = 32;     // slots per doubling above it
  // The shift of the first slots above the exact ones, and one doubling of slots per shift up to
  // 64-bit values.
  static constexpr int kSubBits = static_cast<int>(std::bit_width(unsigned{kSub}));
  static constexpr int kFirstShift = static_cast<int>(std::bit_width(unsigned{kExact})) - kSubBits;
  static constexpr int kSlots = kExact + kSub * (64 - kSubBits - kFirstShift + 1);

  void add(std::uint64_t centis) {
    const std::size_t slot = slotOf(centis);
    if (counts_[slot] == UINT32_MAX) [[unlikely]] {
      spilled_[slot] += counts_[slot];
      counts_[slot] = 0;
    }
    ++counts_[slot];
    ++count_;
    total_ += centis;
    if (centis > max_) max_ = centis;
    if (centis < min_) min_ = centis;
  }

  std::uint64_t count() const { return count_; }
  std::uint64_t totalCentis() const { return total_; }
  std::uint64_t maxCentis() const { return max_; }

  // The duration below which a fraction `q` (0 to 1) of the relays fall: the smallest value v
  // with at least ceil(q * count) relays at or below v, exact below kExact and otherwise the
  // middle of its slot, kept within the smallest and the largest seen.
  std::uint64_t quantileCentis(double q) const;

  static std::size_t slotOf(std::uint64_t v) {
    if (v < kExact) return static_cast<std::size_t>(v);
    // v >> shift lies in [kSub, 2 * kSub).
    const int shift = static_cast<int>(std::bit_width(v)) - kSubBits;
    return static_cast<std::size_t>(kExact + (shift - kFirstShift) * kSub +
                                    static_cast<int>((v >> shift) - kSub));
  }
  // The smallest and largest value of a slot.
  static std::uint64_t slotLow(std::size_t slot);
  static std::uint64_t slotHigh(std::size_t slot);

 private:
  std::uint64_t slotCount(std::size_t slot) const;

  std::array<std::uint32_t, kSlots> counts_{};
  std::map<std::size_t, std::uint64_t> spilled_;  // what a full slot has counted before
  std::uint64_t count_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
  std::uint64_t min_ = UINT64_MAX;
};

}  // namespace pf::stats
