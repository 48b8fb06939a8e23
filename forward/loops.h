// The event loops that run every forwarder, relay and copier: one per core.
#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "forward/task.h"

namespace pf::forward {

// How many event loops run, and on how many of them each rule accepts.
struct LoopPlan {
  std::size_t loops = 1;
  std::size_t acceptLoops = 1;
  // Connects a rule may have under way at once (each holds two descriptors): beyond it the
  // rule stops accepting, so a target that never answers cannot take every descriptor.
  std::size_t dialsPerRule = static_cast<std::size_t>(-1);
};

// The plan for `rules` rules on `cores` cores, for a process that holds `held` descriptors now
// and may hold `limit` (none: no limit), each loop holding `perLoop` of its own: what is held
// when idle stays within a quarter of the limit, so three quarters are left for relays (two
// each). A short budget takes accept loops from the rules first, then loops; every rule keeps
// at least one accept loop and at least one loop runs, whatever the budget. The connects under
// way of all rules together hold at most half of what is left for relays.
LoopPlan planLoops(std::size_t cores, std::size_t rules, std::optional<std::size_t> limit,
                   std::size_t held, std::size_t perLoop);

class EventLoops {
 public:
  // The process's loops, started on first use: as many as plan() chose, or one thread per
  // core the process may run on.
  static EventLoops& instance();

  // Fits the loops to `rules` rules and the descriptor limit. Takes effect for the loops when
  // called before their first use, and for the accept loops of every rule started after.
  static void plan(std::size_t rules);

  // On how many loops each rule accepts.
  static std::size_t acceptLoops();
  // How many connects each rule may have under way.
  static std::size_t dialsPerRule();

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

}  // namespace pf::forward
