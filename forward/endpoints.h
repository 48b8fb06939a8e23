// The lookup of what an address leaves to one: shared by dialling and listening.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "forward/target.h"

namespace pf::forward {

// The addresses to try for `target`, or the reason there are none ("dial tcp: lookup x: no such
// host"); `op` is "dial" or "listen". A lookup ends with a time-out at `deadline`.
asio::awaitable<Endpoints> endpointsFor(std::string_view op, Parsed target,
                                        std::chrono::steady_clock::time_point deadline);

}  // namespace pf::forward
