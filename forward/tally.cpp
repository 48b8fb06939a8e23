/*
 * Keeps one count for the whole process; the mutex lets threads change and read it concurrently.
 */
#include "forward/tally.h"

namespace pf::forward {

std::mutex connMu;
std::int64_t connCount = 0;

void addConnCount(std::int64_t delta) {
  const std::lock_guard lock(connMu);
  connCount += delta;
}

std::int64_t readConnCount() {
  const std::lock_guard lock(connMu);
  return connCount;
}

}  // namespace pf::forward
