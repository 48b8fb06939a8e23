// What a relay direction holds on completion platforms: the buffer of the read or the write
// under way, small while it waits for input and full once the stream shows itself bulky.
#pragma once

#include <cstdint>
#include <variant>

#include "forward/copy_pool.h"

namespace pf::forward {

struct CopyState {
  // How large the next read is: full after a full one, small (a wait for input) otherwise.
  enum class After : std::uint8_t { Read, Wait };

  PooledBuffer* buffer() { return std::get_if<PooledBuffer>(&held); }
  void release() { held.emplace<std::monostate>(); }

  After after = After::Wait;  // the first read waits for input like any other
  std::variant<std::monostate, PooledBuffer> held;
  std::uint32_t off = 0;
  std::uint32_t len = 0;
};

}  // namespace pf::forward
