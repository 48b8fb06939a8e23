// Windows has no kernel-pipe path between sockets; relays use the plain copy.
#include "forward/copy.h"

namespace pf {

bool spliceAvailable() { return false; }

asio::awaitable<CopyOutcome> spliceStream(asio::ip::tcp::socket& /*src*/,
                                          asio::ip::tcp::socket& /*dst*/, const bool& /*stop*/,
                                          bool& refused) {
  refused = true;
  co_return CopyOutcome{};
}

}  // namespace pf
