/*
 * Turns slots back into the values they cover, and finds quantiles by adding up slots in rising
 * order until the wanted rank is reached.
 */
#include "stats/histogram.h"

#include <algorithm>
#include <cmath>

namespace pf::stats {

std::uint64_t DurationHistogram::slotLow(std::size_t slot) {
  if (slot < kExact) return slot;
  const std::size_t above = slot - kExact;
  const std::size_t shift = above / kSub + kFirstShift;
  // Undoes slotOf(): 300 is in slot 165, where above is 37 and shift 3, so the slot starts at (5 +
  // 32) << 3 = 296.
  return static_cast<std::uint64_t>(above % kSub + kSub) << shift;
}

std::uint64_t DurationHistogram::slotHigh(std::size_t slot) {
  if (slot < kExact) return slot;
  const std::size_t above = slot - kExact;
  const std::size_t shift = above / kSub + kFirstShift;
  // One below the next slot's start, 303 for slot 165. For the last slot the shift wraps to 0, and
  // subtracting 1 gives UINT64_MAX.
  return ((static_cast<std::uint64_t>(above % kSub + kSub + 1) << shift) - 1);
}

std::uint64_t DurationHistogram::slotCount(std::size_t slot) const {
  std::uint64_t n = counts_[slot];
  if (!spilled_.empty()) {
    if (const auto it = spilled_.find(slot); it != spilled_.end()) n += it->second;
  }
  return n;
}

std::uint64_t DurationHistogram::quantileCentis(double q) const {
  if (count_ == 0) return 0;
  auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_)));
  // A `q` of 0 asks for the smallest value.
  if (rank < 1) rank = 1;
  if (rank > count_) rank = count_;
  std::uint64_t seen = 0;
  for (std::size_t slot = 0; slot < counts_.size(); ++slot) {
    seen += slotCount(slot);
    if (seen < rank) continue;
    if (slot < kExact) return slot;
    const std::uint64_t mid = slotLow(slot) + (slotHigh(slot) - slotLow(slot)) / 2;
    // With 300 as the only value, the middle would be 299; the clamp gives 300.
    return std::clamp(mid, min_, max_);
  }
  return max_;
}

}  // namespace pf::stats
