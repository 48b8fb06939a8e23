/*
 * Runs a program as a forked child, collects its exit status, and reads its descriptors, memory
 * and processor time from /proc. Waiting, polling and killing share one flag, since the system
 * hands out a child's status once: whichever call collects it first leaves nothing for the others.
 * The child's output lies in files in its working directory and can be read while it still runs.
 * Beside that, the code pins a thread to a core and loads processors with spinning threads.
 */
#include "tests/support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/loopback.h"

namespace pf::test {

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::string& cwd, void (*setup)())
    : Child(program, args, cwd, {kDefault, kDefault, kDefault}, setup) {}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::string& cwd, std::array<int, 3> streams, void (*setup)())
    : cwd_(cwd) {
  // The pointers in argv point into these strings, so the vector is complete before they are
  // taken. Arguments and paths are built before the fork, as another thread could hold the heap's
  // lock at that moment.
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outPath = cwd + "/stdout.txt";
  const std::string errPath = cwd + "/stderr.txt";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Every source is moved above 2 first, so that setting one stream never overwrites the
    // source of another.
    int source[3];
    for (int i = 0; i < 3; ++i) {
      int fd = streams[i];
      if (fd == kDefault) {
        fd = i == 0
                 ? ::open("/dev/null", O_RDONLY)
                 : ::open((i == 1 ? outPath : errPath).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      }
      // With streams {kDefault, 7, kClosed}, input becomes the null device, output a copy of
      // descriptor 7, and source[2] is -1, so the next loop closes 2.
      source[i] = fd >= 0 ? ::fcntl(fd, F_DUPFD, 3) : -1;
    }
    for (int i = 0; i < 3; ++i) {
      if (source[i] >= 0) {
        ::dup2(source[i], i);
      } else {
        ::close(i);
      }
    }
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    if (setup != nullptr) setup();
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

Child::~Child() { kill(); }

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  std::optional<int> status;
  // A status is given out once: after kill(), or after running() has seen the end, this returns
  // nothing without waiting.
  if (reaped_) return std::nullopt;
  waitFor(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          reaped_ = true;
          // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
          status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }
        return false;
      },
      timeout);
  return status;
}

void Child::kill() {
  // After reaping, the pid may belong to another process, so it must not be signalled.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  reaped_ = true;
}

bool Child::running() {
  if (reaped_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

std::string Child::out() const { return readFile(cwd_ + "/stdout.txt"); }
std::string Child::err() const { return readFile(cwd_ + "/stderr.txt"); }

int Child::openFds() const {
  const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

long Child::rssKiB() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // From "VmRSS:    5120 kB", stol skips the blanks and stops at the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long Child::cpuTicks() const { return cpuTicksOf(pid_); }

void pinToFirstCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      // Takes the lowest core of the allowed set, not core 0, which the mask may exclude: {2, 3}
      // becomes {2}.
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      ::sched_setaffinity(0, sizeof set, &set);
      return;
    }
  }
}

Burners::Burners(int count, void (*setup)()) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < count; ++i) {
    threads_.emplace_back([this, until, setup] {
      if (setup != nullptr) setup();
      while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
      }
    });
  }
}

Burners::~Burners() {
  // Set before the joins; otherwise each would last until the shared deadline.
  stop_ = true;
  for (auto& t : threads_) t.join();
}

long cpuTicksOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may hold spaces or a ')' itself, so counting starts
  // after the last one. In "42 (a b) S 1 ..." the rest begins at S, which is field 3.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

}  // namespace pf::test
