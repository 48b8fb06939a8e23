#include "forward/loops.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "forward/system.h"
#include "log/log.h"
#include "log/messages.h"

namespace pf::forward {

using namespace pf::logging;

namespace {

thread_local std::size_t loopIndex = EventLoops::npos;

std::atomic<std::size_t> plannedLoops{0};        // 0: one per core
std::atomic<std::size_t> plannedAcceptLoops{0};  // 0: every loop
std::atomic<std::size_t> plannedDials{static_cast<std::size_t>(-1)};

}  // namespace

LoopPlan planLoops(std::size_t cores, std::size_t rules, std::optional<std::size_t> limit,
                   std::size_t held, std::size_t perLoop) {
  LoopPlan plan{std::max<std::size_t>(cores, 1), std::max<std::size_t>(cores, 1)};
  if (!limit) return plan;
  const std::size_t budget = *limit / 4;
  const auto idle = [&](const LoopPlan& p) {
    return held + p.loops * perLoop + rules * p.acceptLoops;
  };
  // Fewer accept loops per rule first: relays still spread over every loop.
  while (plan.acceptLoops > 1 && idle(plan) > budget) --plan.acceptLoops;
  while (plan.loops > 1 && idle(plan) > budget) --plan.loops;
  // Fewer loops may leave room for more of them to accept.
  while (plan.acceptLoops < plan.loops) {
    ++plan.acceptLoops;
    if (idle(plan) > budget) {
      --plan.acceptLoops;
      break;
    }
  }
  plan.acceptLoops = std::min(plan.acceptLoops, plan.loops);
  const std::size_t idleHeld = idle(plan);
  const std::size_t room = *limit > idleHeld ? *limit - idleHeld : 0;
  plan.dialsPerRule = std::max<std::size_t>(16, room / (4 * std::max<std::size_t>(rules, 1)));
  return plan;
}

void EventLoops::plan(std::size_t rules) {
  const LoopPlan p = planLoops(plannedLoops.load() != 0 ? plannedLoops.load() : usableCores(),
                               rules, descriptorLimit(), openDescriptors(), loopDescriptors());
  plannedLoops.store(p.loops);
  plannedAcceptLoops.store(p.acceptLoops);
  plannedDials.store(p.dialsPerRule);
}

std::size_t EventLoops::dialsPerRule() { return plannedDials.load(); }

std::size_t EventLoops::acceptLoops() {
  const std::size_t n = plannedAcceptLoops.load();
  return n == 0 ? instance().size() : std::min(n, instance().size());
}

EventLoops::EventLoops(std::size_t count) : relays_(new Count[count]) {
  for (std::size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    // A loop's own descriptors (the reactor's) are made now, not by its first relay, so what an
    // idle program holds does not depend on where relays went.
    const asio::steady_timer warm(*loops_.back());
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
          logError(text::kEventLoopFault + std::string(e.what()));
        } catch (...) {
          logError(std::string(text::kEventLoopFault) + "unknown");
        }
      }
    }).detach();
  }
}

EventLoops& EventLoops::instance() {
  // Never destroyed: the process ends with its loops still running.
  static auto* loops =
      new EventLoops(plannedLoops.load() != 0 ? plannedLoops.load() : usableCores());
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

}  // namespace pf::forward
