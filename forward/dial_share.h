// The connects a rule may have under way at once. Each holds two descriptors until it ends,
// so a target that never answers would otherwise take every descriptor of the process: beyond
// its share a rule stops accepting, and its clients wait in its backlog.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace pf::forward {

class DialShare {
 public:
  explicit DialShare(std::size_t cap) : cap_(cap) {}

  // Whether the rule's connects under way fill its share.
  bool full() const { return dialling_.load(std::memory_order_relaxed) >= cap_; }
  void started() { dialling_.fetch_add(1, std::memory_order_relaxed); }
  void ended();
  // Calls `wake` once a connect has ended, if the share is still full now; false, and no
  // call, when there is room already.
  bool waitForRoom(std::function<void()> wake);

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> dialling_{0};
  std::mutex mu_;
  std::vector<std::function<void()>> waiting_;  // guarded by mu_
};

// One connect's place in its rule's share, given back when the connect has ended.
class DialSlot {
 public:
  DialSlot() = default;
  explicit DialSlot(std::shared_ptr<DialShare> share) : share_(std::move(share)) {
    if (share_) share_->started();
  }
  DialSlot(DialSlot&&) = default;
  DialSlot& operator=(DialSlot&& other) noexcept {
    release();
    share_ = std::move(other.share_);
    return *this;
  }
  DialSlot(const DialSlot&) = delete;
  DialSlot& operator=(const DialSlot&) = delete;
  ~DialSlot() { release(); }

  void release() {
    if (share_) share_->ended();
    share_.reset();
  }

 private:
  std::shared_ptr<DialShare> share_;
};

}  // namespace pf::forward
