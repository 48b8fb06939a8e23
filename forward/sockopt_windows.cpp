// Asio's headers bring in winsock2.h before windows.h, as Winsock requires.
#include "forward/sockopt.h"

// clang-format off
#include <mstcpip.h>
#include <ws2tcpip.h>
// clang-format on

namespace pf::forward {

std::error_code setKeepAlive(Socket& s, std::chrono::seconds idle) {
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = static_cast<ULONG>(idle.count() * 1000);
  ka.keepaliveinterval = static_cast<ULONG>(idle.count() * 1000);
  DWORD returned = 0;
  if (::WSAIoctl(s.native_handle(), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned,
                 nullptr, nullptr) != 0) {
    return {::WSAGetLastError(), std::system_category()};
  }
  return {};
}

long long unsentBytes(Socket& /*s*/, bool* /*dead*/) { return -1; }

// Winsock has no bound on unsent bytes.
void boundUnsent(Socket& /*s*/) {}

void tuneListener(asio::ip::tcp::acceptor& /*a*/, std::chrono::seconds /*idle*/) {}

// Each accepted connection gets its options set on its own.
bool acceptedInheritOptions() { return false; }

void ownAddress(asio::ip::tcp::acceptor& a) {
  const BOOL on = TRUE;
  ::setsockopt(a.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&on), sizeof on);
}

// A listening socket's accepts complete on the loop it is registered with: one loop accepts
// for a rule, and its relays are spread over every loop.
std::optional<asio::ip::tcp::acceptor::native_handle_type> duplicateListener(
    asio::ip::tcp::acceptor& /*a*/) {
  return std::nullopt;
}

}  // namespace pf::forward
