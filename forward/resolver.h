// Name lookups that never hold up an event loop, nor a lookup of another name.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace pf::forward {

struct ResolveResult {
  std::error_code ec;
  std::vector<asio::ip::tcp::endpoint> endpoints;
};

// Runs lookups on threads of its own, started while every thread is busy, up to a cap. The
// lookups of one name at the same time share one call of the resolver, so a name whose answer
// hangs holds one thread however many connections wait for it, and other names go on at once.
class ResolverPool {
 public:
  // Resolves a host name to its addresses, with port 0; may block for as long as it takes.
  using Resolve = std::function<ResolveResult(const std::string& host)>;
  using Done = std::function<void(ResolveResult)>;

  explicit ResolverPool(Resolve resolve, unsigned maxThreads = 256);
  // Threads still resolving finish on their own; a `done` not yet called is dropped.
  ~ResolverPool();
  ResolverPool(const ResolverPool&) = delete;
  ResolverPool& operator=(const ResolverPool&) = delete;

  // Resolves `host`; `done` gets its addresses with `port`, on a thread of the pool.
  void lookup(std::string host, std::uint16_t port, Done done);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Resolves `host` with the system's resolver on the process's pool; `done` runs on a pool
// thread.
void lookupHost(std::string host, std::uint16_t port, ResolverPool::Done done);

}  // namespace pf::forward
