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

 private:
  explicit EventLoops(std::size_t count);

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace pf
