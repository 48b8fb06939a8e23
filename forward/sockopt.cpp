/*
 * Sets the options of a single relayed socket and words errors as the log does.
 */
#include "forward/sockopt.h"

#include <chrono>

#include "log/error_text.h"

namespace pf::forward {

void tuneConnection(Socket& s) {
  asio::error_code ec;
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  // Best effort: the caller learns of neither option's failure.
  setKeepAlive(s, std::chrono::seconds(15));
}

std::string netErrorText(const std::error_code& ec) { return logging::errorText(ec); }

}  // namespace pf::forward
