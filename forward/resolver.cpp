#include "forward/resolver.h"

#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace pf {

namespace {

struct Job {
  std::string host;
  std::uint16_t port;
  std::function<void(LookupResult)> done;
};

// Threads are started on demand and leave after a quiet spell, so the pool costs nothing
// once lookups stop.
class LookupPool {
 public:
  void submit(Job job) {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(job));
    // Every queued job needs a waiting thread of its own, or it would sit behind another.
    if (jobs_.size() > idle_ && threads_ < maxThreads) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  static constexpr unsigned maxThreads = 256;
  static constexpr auto idleExit = std::chrono::seconds(30);

  void work() {
    asio::io_context ctx;
    asio::ip::tcp::resolver resolver(ctx);
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const bool got = cv_.wait_for(lock, idleExit, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      LookupResult result;
      asio::error_code ec;
      const auto found = resolver.resolve(job.host, std::to_string(job.port),
                                          asio::ip::resolver_base::numeric_service, ec);
      result.ec = ec;
      if (!ec) {
        for (const auto& entry : found) result.endpoints.push_back(entry.endpoint());
      }
      job.done(std::move(result));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  unsigned idle_ = 0;
  unsigned threads_ = 0;
};

LookupPool& pool() {
  // Never destroyed: detached workers may still use it while the process exits.
  static auto* p = new LookupPool;
  return *p;
}

}  // namespace

void lookupHost(std::string host, std::uint16_t port, std::function<void(LookupResult)> done) {
  pool().submit(Job{std::move(host), port, std::move(done)});
}

}  // namespace pf
