// What the check finds out from the system when asked: lookups and binds, done as the forwarder
// does them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "forward/target.h"

namespace pf::check {

// Looks `name` up as the forwarder's listen or dial (`op`) does, waiting at most `timeout`.
forward::Endpoints lookUp(std::string_view op, const forward::HostName& name,
                          std::chrono::seconds timeout);

// Listens on `listenAddr` as the forwarder does and closes the socket at once: nothing, or the
// forwarder's text of the failure ("listen tcp 127.0.0.1:80: bind: address already in use").
std::optional<std::string> tryListen(const std::string& listenAddr);

}  // namespace pf::check
