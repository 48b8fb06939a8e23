#include "forward/resolver.h"

#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "forward/address.h"

namespace pf::forward {

namespace {

constexpr auto idleExit = std::chrono::seconds(30);

struct Waiter {
  std::uint16_t port;
  ResolverPool::Done done;
};

void answer(std::vector<Waiter>& waiters, const ResolveResult& found) {
  for (auto& w : waiters) {
    ResolveResult r{found.ec, found.endpoints};
    for (auto& ep : r.endpoints) ep.port(w.port);
    w.done(std::move(r));
  }
}

ResolveResult resolveSystem(const std::string& host) {
  ResolveResult result;
  // The system would cut the name short at a NUL and look up another one.
  if (hasControlByte(host)) {
    result.ec = asio::error::host_not_found;
    return result;
  }
  try {
    // The lookup is a blocking call; each thread keeps a resolver for it.
    thread_local asio::io_context ctx;
    thread_local asio::ip::tcp::resolver resolver(ctx);
    asio::error_code ec;
    const auto found = resolver.resolve(host, "0", asio::ip::resolver_base::numeric_service, ec);
    result.ec = ec;
    if (!ec) {
      for (const auto& entry : found) result.endpoints.push_back(entry.endpoint());
    }
  } catch (const std::system_error& e) {
    result.ec = e.code();  // no resolver could be set up (descriptors ran out)
  }
  return result;
}

}  // namespace

// Shared with the threads, which may outlive the pool. Threads start on demand and leave after
// a quiet spell, so the pool costs nothing once lookups stop.
struct ResolverPool::State {
  State(Resolve r, unsigned max) : resolve(std::move(r)), maxThreads(max) {}

  const Resolve resolve;
  const unsigned maxThreads;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;  // names waiting for a thread
  // Who waits for each name that is queued or being resolved.
  std::unordered_map<std::string, std::vector<Waiter>> waiting;
  unsigned idle = 0;
  unsigned threads = 0;
  bool stopping = false;
};

namespace {

void work(const std::shared_ptr<ResolverPool::State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->idle;
    const bool got =
        s->cv.wait_for(lock, idleExit, [&] { return s->stopping || !s->queue.empty(); });
    --s->idle;
    if (!got || s->stopping) break;
    const std::string host = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    const ResolveResult found = s->resolve(host);
    lock.lock();
    // Taken out before the answers go, so a connection that comes later looks the name up
    // anew.
    auto node = s->waiting.extract(host);
    if (s->stopping) break;
    lock.unlock();
    if (!node.empty()) answer(node.mapped(), found);
    node = {};
    lock.lock();
  }
  --s->threads;
}

}  // namespace

ResolverPool::ResolverPool(Resolve resolve, unsigned maxThreads)
    : state_(std::make_shared<State>(std::move(resolve), maxThreads)) {}

ResolverPool::~ResolverPool() {
  const std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->queue.clear();
  state_->waiting.clear();
  state_->cv.notify_all();
}

void ResolverPool::lookup(std::string host, std::uint16_t port, Done done) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  const auto [it, first] = s.waiting.try_emplace(host);
  it->second.push_back(Waiter{port, std::move(done)});
  if (!first) return;  // joins the lookup of this name under way
  s.queue.push_back(std::move(host));
  // Every queued name needs a waiting thread of its own, or it would sit behind another.
  if (s.queue.size() <= s.idle) {
    s.cv.notify_one();
    return;
  }
  if (s.threads >= s.maxThreads) return;  // the first thread to come free takes it
  ++s.threads;
  try {
    std::thread([state = state_] { work(state); }).detach();
  } catch (const std::system_error& e) {
    --s.threads;
    if (s.threads > 0) return;
    // No thread will ever take it: the lookup fails now rather than at its deadline.
    s.queue.pop_back();
    auto node = s.waiting.extract(it);
    lock.unlock();
    answer(node.mapped(), ResolveResult{e.code(), {}});
  }
}

void lookupHost(std::string host, std::uint16_t port, ResolverPool::Done done) {
  // Never destroyed: its threads may still resolve while the process exits.
  static auto* pool = new ResolverPool(resolveSystem);
  pool->lookup(std::move(host), port, std::move(done));
}

}  // namespace pf::forward
