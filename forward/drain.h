// Closing a relayed connection without the kernel discarding what it still has to send.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "forward/socket.h"

namespace pf {

// Closes `s`. With `drainInput`, input may still arrive: closing now would reset the
// connection and drop unsent bytes, so sending is shut down and input is read and
// discarded in the background until the peer ends it, everything sent is acknowledged,
// or `quiet` passes without progress. A failed close logs `failText` and the reason.
void closeConnection(Socket s, bool drainInput, const char* failText,
                     std::chrono::milliseconds quiet = std::chrono::seconds(5));

}  // namespace pf
