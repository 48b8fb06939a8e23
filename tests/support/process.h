// Starting the built program as a child process in a test's own directory, and keeping the
// machine busy beside it.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pf::test {

class Child {
 public:
  // Runs `program` with `args` in `cwd`; standard output and error go to files there
  // (stdout.txt, stderr.txt). `setup` runs in the child before exec (e.g. setrlimit).
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
        void (*setup)() = nullptr);
  // As above, with each of the standard streams 0, 1 and 2 chosen: kDefault as above (the null
  // device, stdout.txt, stderr.txt), kClosed leaves it closed, and any other value is a
  // descriptor of the caller that becomes the stream.
  static constexpr int kDefault = -1;
  static constexpr int kClosed = -2;
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
        std::array<int, 3> streams, void (*setup)() = nullptr);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the child has ended within `timeout`, or nothing.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill();
  bool running();
  std::string out() const;
  std::string err() const;
  // Open descriptors of the running child (from /proc).
  int openFds() const;
  // Resident memory of the running child, in KiB (from /proc).
  long rssKiB() const;
  // User plus system CPU time of the running child, in clock ticks.
  long cpuTicks() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string cwd_;
};

// Keeps the calling thread, and what it starts from now on, on the first core it may use.
void pinToFirstCore();

// Threads of the test's own that keep processors busy, each spinning until they are stopped
// or a minute has passed. `setup` runs first in each (e.g. to pin it to a core).
class Burners {
 public:
  explicit Burners(int count, void (*setup)() = nullptr);
  ~Burners();
  Burners(const Burners&) = delete;
  Burners& operator=(const Burners&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// User plus system CPU time of the running process `pid`, in clock ticks; -1 once it has gone.
long cpuTicksOf(pid_t pid);

}  // namespace pf::test
