// Relay durations in a histogram of fixed size: exact below 1.28 s, within 1 % above, up to
// centuries. Percentiles come from it, so memory does not grow with the number of relays.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace pf::stats {

class DurationHistogram {
 public:
  // Durations are counted in hundredths of a second, as the log writes them.
  static constexpr int kExact = 128;  // every value below this has a slot of its own
  static constexpr int kSub = 64;     // slots per doubling above it
  static constexpr int kSlots = kExact + kSub * 58;

  void add(std::uint64_t centis) {
    ++counts_[slotOf(centis)];
    ++count_;
    total_ += centis;
    if (centis > max_) max_ = centis;
  }

  std::uint64_t count() const { return count_; }
  std::uint64_t totalCentis() const { return total_; }
  std::uint64_t maxCentis() const { return max_; }

  // The duration below which a fraction `q` (0 to 1) of the relays fall: the smallest value v
  // with at least ceil(q * count) relays at or below v, exact below kExact and otherwise the
  // middle of its slot (never above the largest seen).
  std::uint64_t quantileCentis(double q) const;

  void merge(const DurationHistogram& other);

  static std::size_t slotOf(std::uint64_t v) {
    if (v < kExact) return static_cast<std::size_t>(v);
    // v >> shift lies in [kSub, 2 * kSub).
    const int shift = static_cast<int>(std::bit_width(v)) - 7;
    return static_cast<std::size_t>(kExact + (shift - 1) * kSub +
                                    static_cast<int>((v >> shift) - kSub));
  }
  // The smallest and largest value of a slot.
  static std::uint64_t slotLow(std::size_t slot);
  static std::uint64_t slotHigh(std::size_t slot);

 private:
  std::array<std::uint64_t, kSlots> counts_{};
  std::uint64_t count_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace pf::stats
