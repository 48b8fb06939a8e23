#include "forward/dial_share.h"

#include <utility>

namespace pf::forward {

void DialShare::ended() {
  // Only the end that makes room wakes; a waiter registers under the lock after checking again.
  if (dialling_.fetch_sub(1, std::memory_order_relaxed) != cap_) return;
  std::vector<std::function<void()>> wake;
  {
    const std::lock_guard lock(mu_);
    wake.swap(waiting_);
  }
  for (auto& w : wake) w();
}

bool DialShare::waitForRoom(std::function<void()> wake) {
  const std::lock_guard lock(mu_);
  if (!full()) return false;
  waiting_.push_back(std::move(wake));
  return true;
}

}  // namespace pf::forward
