// The relay of one accepted connection (`handle`) and its two copiers, one per direction.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "forward/connect.h"
#include "forward/dial_share.h"
#include "forward/rule.h"
#include "forward/socket.h"
#include "forward/task.h"

namespace pf::forward {

// Bounds a relay's whole connect to its target, name lookup included.
inline constexpr std::chrono::seconds dialTimeout{1200};

// Relays `sconn` to a new connection to the rule's target until both directions have ended.
// Runs on the thread of `sconn`'s loop; `sconn` already has no-delay and keep-alive set.
// `slot` is the connect's place in its rule's share, given back once the connect has ended;
// the connect takes `spare` for its socket. A client that resets while the connect is under way
// ends it. `fresh`: called in the turn of the loop that registered `sconn` with it, so that
// nothing the connection signalled can have been taken by the loop yet.
Task handle(Socket sconn, std::shared_ptr<const Rule> rule, DialSlot slot = {},
            SpareSocket spare = {}, bool fresh = false);

// Seconds with two decimals, the nearest hundredth, an exact tie to even: "3.46".
std::string formatSeconds(std::chrono::nanoseconds elapsed);

}  // namespace pf::forward
