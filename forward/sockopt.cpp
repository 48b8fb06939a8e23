#include "forward/sockopt.h"

#include <chrono>

namespace pf::forward {

void tuneConnection(Socket& s) {
  asio::error_code ec;
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  setKeepAlive(s, std::chrono::seconds(15));
}

}  // namespace pf::forward
