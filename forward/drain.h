// Closing a relayed connection without the kernel discarding what it still has to send.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "forward/socket.h"

namespace pf::forward {

// Closes `s`. Where bytes sent are not acknowledged yet, or with `drainInput` (input may still
// arrive, and closing now would reset the connection and drop unsent bytes), `s` is kept in
// the background instead, shut down for sending and its input read and discarded, until
// everything sent is acknowledged or `quiet` passes without progress. A failed close, and bytes
// that could not be delivered, log `failText` and the reason.
void closeConnection(Socket s, bool drainInput, const char* failText,
                     std::chrono::milliseconds quiet = std::chrono::seconds(5));

}  // namespace pf::forward
