#include "forward/loops.h"

#include <asio/executor_work_guard.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "forward/sockopt.h"
#include "log/log.h"

namespace pf {

EventLoops::EventLoops(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
  }
  for (auto& loop : loops_) {
    std::thread([ctx = loop.get()] {
      auto guard = asio::make_work_guard(*ctx);
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          logError(std::string("事件循环异常:") + e.what());
        } catch (...) {
          logError("事件循环异常:unknown");
        }
      }
    }).detach();
  }
}

EventLoops& EventLoops::instance() {
  // Never destroyed: the process ends with its loops still running.
  static auto* loops = new EventLoops(usableCores());
  return *loops;
}

asio::io_context& EventLoops::pick() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void logStray(const std::exception_ptr& e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    logError(std::string("任务异常:") + x.what());
  } catch (...) {
    logError("任务异常:unknown");
  }
}

}  // namespace pf
