// The active-relay tally: relays whose target connection is open.
#pragma once

#include <cstdint>
#include <mutex>

namespace pf::forward {

extern std::mutex connMu;
extern std::int64_t connCount;  // guarded by connMu

// Adds `delta` to connCount under connMu.
void addConnCount(std::int64_t delta);

// Reads connCount under connMu.
std::int64_t readConnCount();

}  // namespace pf::forward
