// Windows has no kernel-pipe path between sockets; relays use the plain copy.
#include "forward/copy.h"

namespace pf::forward {

bool spliceAvailable() { return false; }

void joinPipePool() {}
void leavePipePool() {}

PooledPipe::PooledPipe() = default;
PooledPipe::~PooledPipe() = default;

PipeStep PooledPipe::fill(Socket& /*src*/, std::size_t /*max*/) {
  return {0, std::make_error_code(std::errc::operation_not_supported)};
}

PipeStep PooledPipe::pour(Socket& /*dst*/, std::size_t /*n*/) {
  return {0, std::make_error_code(std::errc::operation_not_supported)};
}

}  // namespace pf::forward
