// Asio keeps whether a socket is in non-blocking mode, and whether its descriptor may be shared,
// in a state word of its own. A descriptor created non-blocking and never duplicated needs
// neither the ioctl that Asio would spend to set the mode nor the removal from epoll that it
// would spend on close: markFresh tells Asio so.
//
// This reaches into Asio's socket implementation, and is the one place that does: check it
// again on an upgrade.
#pragma once

#include <asio/version.hpp>

#include "forward/socket.h"

namespace pf::forward {

static_assert(ASIO_VERSION == 102201, "Asio's socket state bits were checked against 1.22.1");

// `s` was just given a descriptor made non-blocking by the system call that created it.
inline void markFresh(Socket& s) {
  struct State : Socket {
    static asio::detail::socket_ops::state_type& of(Socket& sock) {
      return (sock.*&State::impl_).get_implementation().state_;
    }
  };
  auto& state = State::of(s);
  state |= asio::detail::socket_ops::non_blocking;
  state &=
      static_cast<asio::detail::socket_ops::state_type>(~asio::detail::socket_ops::possible_dup);
}

}  // namespace pf::forward
