// What a relay direction holds on readiness platforms: a wait for input is a read into a few
// bytes of its own (the landing) or a pooled buffer, bulk moves through a buffer or a kernel pipe
// held only while bytes are in flight.
#pragma once

#include <cstdint>
#include <variant>

#include "forward/copy_pool.h"

namespace pf::forward {

struct CopyState {
  // What a wait for input reads into; `landed` bytes of it.
  struct Landing {
    char bytes[landingSize];
  };
  // What the reads behind the buffered bytes found, acted on once they are written (a failure
  // waits in the direction's `ec`).
  enum class After : std::uint8_t { Read, Wait, End, Fail };

  PooledBuffer* buffer() { return std::get_if<PooledBuffer>(&held); }
  PooledPipe* pipe() { return std::get_if<PooledPipe>(&held); }
  void release() { held.emplace<std::monostate>(); }
  // The wait for input read into what the direction holds (a landing, or a pooled buffer of
  // waitChunk bytes).
  bool holdsLanding() const {
    if (std::holds_alternative<Landing>(held)) return true;
    const PooledBuffer* b = std::get_if<PooledBuffer>(&held);
    return b != nullptr && b->size() == waitChunk;
  }

  // Small members first: an idle relay holds two directions.
  bool mayPipe : 1 = false;    // the kernel-pipe path is allowed and available
  bool lookAhead : 1 = false;  // read once more after a short read before writing
  bool splice : 1 = false;     // taken once the stream shows itself bulky
  bool bounded : 1 = false;    // dst's unsent bytes are bounded
  bool woke : 1 = false;       // a wait for input has just ended
  bool wide : 1 = false;       // the next wait for input reads waitChunk bytes
  After after = After::Read;
  std::uint16_t landed = 0;
  // What the direction holds: never more than one of these at a time, so they share storage.
  std::variant<std::monostate, Landing, PooledBuffer, PooledPipe> held;
  std::uint32_t off = 0;
  std::uint32_t len = 0;
};

}  // namespace pf::forward
