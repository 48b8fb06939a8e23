// The event loops that run every forwarder, relay and copier: one per core.
#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <vector>

#include "forward/task.h"

namespace pf {

class EventLoops {
 public:
  // The process's loops, started on first use with one thread per core it may run on.
  static EventLoops& instance();

  // The loop for the next new task, round robin.
  asio::io_context& pick();

  std::size_t size() const { return loops_.size(); }
  asio::io_context& at(std::size_t i) { return *loops_[i]; }

  // The index of the loop the calling thread runs, or npos on any other thread.
  static std::size_t current();
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The loop for a relay about to be accepted on loop `from` (npos: none of these): `from`
  // itself unless another loop carries at least two relays fewer, so that a burst of
  // connections taken by one loop is spread. The relay is counted on the loop chosen.
  std::size_t placeRelay(std::size_t from);
  // A relay counted on loop `i` is gone (or was never accepted).
  void relayGone(std::size_t i);

 private:
  explicit EventLoops(std::size_t count);

  // Each loop's count on a cache line of its own: loops update their counts at every relay.
  struct alignas(64) Count {
    std::atomic<int> n{0};
  };

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::unique_ptr<Count[]> relays_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace pf
