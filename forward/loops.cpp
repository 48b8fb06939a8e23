#include "forward/loops.h"

#include <asio/executor_work_guard.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "forward/sockopt.h"
#include "log/log.h"

namespace pf {

namespace {

thread_local std::size_t loopIndex = EventLoops::npos;

}  // namespace

EventLoops::EventLoops(std::size_t count) : relays_(new Count[count]) {
  for (std::size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::thread([ctx = loops_[i].get(), i] {
      loopIndex = i;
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

std::size_t EventLoops::current() { return loopIndex; }

std::size_t EventLoops::placeRelay(std::size_t from) {
  std::size_t lightest = 0;
  int fewest = relays_[0].n.load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    const int n = relays_[i].n.load(std::memory_order_relaxed);
    if (n < fewest) {
      fewest = n;
      lightest = i;
    }
  }
  std::size_t chosen = lightest;
  if (from < loops_.size() && relays_[from].n.load(std::memory_order_relaxed) < fewest + 2) {
    chosen = from;
  }
  relays_[chosen].n.fetch_add(1, std::memory_order_relaxed);
  return chosen;
}

void EventLoops::relayGone(std::size_t i) {
  if (i < loops_.size()) relays_[i].n.fetch_sub(1, std::memory_order_relaxed);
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
