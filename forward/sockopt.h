// Platform socket operations, in the program's own terms.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "forward/socket.h"

namespace pf::forward {

// Turns keep-alive on with `idle` before the first probe and `idle` between probes.
std::error_code setKeepAlive(Socket& s, std::chrono::seconds idle);

// Applies no-delay and keep-alive to a relayed connection, accepted or connected.
void tuneConnection(Socket& s);

// Bytes sent on `s` that the peer has not acknowledged yet, an end of stream sent not counted;
// -1 where unknown. `dead`, where given, is set when the connection has ended (the peer reset
// it): nothing more will be acknowledged then.
long long unsentBytes(Socket& s, bool* dead = nullptr);

// Bounds the bytes `s` holds written but not yet sent, so that a relay whose reader stops
// reading holds little in the kernel; nothing where the platform has no such bound.
void boundUnsent(Socket& s);

// Sets no-delay, keep-alive and the bound on unsent bytes on a listening socket, for the
// connections it accepts.
void tuneListener(asio::ip::tcp::acceptor& a, std::chrono::seconds idle);

// Whether accepted connections carry the options tuneListener set on their listener.
bool acceptedInheritOptions();

// Makes the address `a` is about to bind its own: on POSIX reusable at once after a restart
// (SO_REUSEADDR, which there never lets two sockets listen on one address); on Windows
// exclusive (SO_EXCLUSIVEADDRUSE: SO_REUSEADDR there would let a second socket bind a port in
// use).
void ownAddress(asio::ip::tcp::acceptor& a);

// Another descriptor of the listening socket `a`, so that a second event loop can accept on
// it too; nothing where the platform cannot share it.
std::optional<asio::ip::tcp::acceptor::native_handle_type> duplicateListener(
    asio::ip::tcp::acceptor& a);

// The platform's text for an error, in UTF-8, as the log's error messages end with it.
std::string netErrorText(const std::error_code& ec);

}  // namespace pf::forward
