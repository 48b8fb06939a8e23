#include "app/print.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace pf::app {

namespace {

// Texts waiting for standard output, those being written included, may take up to this much
// before a caller waits for room: some hundred thousand rules' lines.
constexpr std::size_t kMaxQueued = std::size_t{64} << 20;
// The writer keeps a batch's buffer for the next one unless it grew larger than this.
constexpr std::size_t kKeptCapacity = std::size_t{64} << 10;
// Where the platform cannot tell whether a write would wait: how long a caller waits for the
// writer to hand its text over before it takes the stream for stalled. Far longer than a
// stream that drains takes, even on a loaded machine.
constexpr auto kHandOver = std::chrono::milliseconds(250);

struct Printer {
  std::mutex mu;
  std::condition_variable work;     // texts were queued
  std::condition_variable changed;  // the writer took a batch or finished one
  std::string queued;               // texts not yet taken by the writer, in order
  std::size_t inFlight = 0;         // bytes of the batch being written
  std::uint64_t queuedEnd = 0;      // bytes queued so far, in all
  std::uint64_t writtenEnd = 0;     // of those, bytes the writer has handed to the stream
  bool stalled = false;             // a hand-over timed out; cleared once the writer has caught up
  bool started = false;
  bool noWriter = false;  // the thread could not be started: texts are written by print itself
};

// Never destroyed: the writer thread may still use it while the process ends.
Printer& printer() {
  static auto* p = new Printer;
  return *p;
}

void writerLoop(Printer& p) {
  std::string batch;
  std::unique_lock lock(p.mu);
  for (;;) {
    p.work.wait(lock, [&] { return !p.queued.empty(); });
    batch.swap(p.queued);
    p.inFlight = batch.size();
    lock.unlock();
    // A failed write loses only this batch; a stream whose reader has gone fails every write
    // quickly, so later texts are dropped without a word.
    try {
      (void)writeStandardOutput(batch);
    } catch (...) {
      // Out of memory while converting for a console: the batch is lost.
    }
    batch.clear();
    if (batch.capacity() > kKeptCapacity) std::string().swap(batch);
    lock.lock();
    p.writtenEnd += p.inFlight;
    p.inFlight = 0;
    if (p.queued.empty()) p.stalled = false;
    p.changed.notify_all();
  }
}

}  // namespace

void print(std::string_view text) {
  if (text.empty()) return;
  Printer& p = printer();
  try {
    std::unique_lock lock(p.mu);
    if (!p.started) {
      p.started = true;
      try {
        std::thread(writerLoop, std::ref(p)).detach();
      } catch (...) {
        p.noWriter = true;
      }
    }
    if (p.noWriter) {
      lock.unlock();
      (void)writeStandardOutput(text);
      return;
    }
    // With nothing queued the stream is the caller's: what it takes now goes out now.
    bool platformTells = true;
    while (!text.empty() && p.queued.empty() && p.inFlight == 0) {
      const auto done = writeStandardOutputNow(text);
      if (!done) platformTells = false;
      if (!done || *done == 0) break;
      text.remove_prefix(*done);
    }
    if (text.empty()) return;
    // A slow reader loses nothing: only past the bound does the caller wait for it.
    p.changed.wait(lock, [&] {
      const std::size_t waiting = p.queued.size() + p.inFlight;
      return waiting == 0 || waiting + text.size() <= kMaxQueued;
    });
    p.queued.append(text);
    p.queuedEnd += text.size();
    p.work.notify_one();
    if (platformTells || p.stalled) return;
    const std::uint64_t mine = p.queuedEnd;
    if (!p.changed.wait_for(lock, kHandOver, [&] { return p.writtenEnd >= mine; })) {
      p.stalled = true;
    }
  } catch (...) {
    // Out of memory: the text is dropped, as a failed write would drop it.
  }
}

void flushPrinted(std::chrono::milliseconds bound) {
  Printer& p = printer();
  try {
    std::unique_lock lock(p.mu);
    p.changed.wait_for(lock, bound, [&] { return p.queued.empty() && p.inFlight == 0; });
  } catch (...) {
  }
}

}  // namespace pf::app
