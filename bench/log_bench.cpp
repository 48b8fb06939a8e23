// Cost of one log line, written to a tmpfs file and to the null device, beside the bare write of
// a line of the same size; and the cost of a call that the level filter drops.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "log/log.h"

using namespace pf::logging;

// Counts heap allocations, to show that steady logging allocates nothing per line.
std::atomic<std::int64_t> allocations{0};

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Reports heap allocations per iteration of the loop that ran since `before`.
void reportAllocations(benchmark::State& state, std::int64_t before) {
  const auto n = allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_line"] =
      static_cast<double>(n) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

constexpr char kRemark[] = "新连接: 127.0.0.1:8080 ----> 10.0.0.5:80";
// What the log writes for kRemark, for the baseline.
constexpr char kLine[] =
    "time=\"2024-03-01 09:16:40\" level=debug msg=\"新连接: 127.0.0.1:8080 ----> 10.0.0.5:80\"\n";

// An output file on tmpfs, opened for appending as the log file is, removed afterwards.
class ShmFile {
 public:
  ShmFile() {
    char path[] = "/dev/shm/pf_log_bench_XXXXXX";
    fd_ = ::mkostemp(path, O_APPEND | O_CLOEXEC);
    if (fd_ >= 0) ::unlink(path);
  }
  ~ShmFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ShmFile(const ShmFile&) = delete;
  ShmFile& operator=(const ShmFile&) = delete;
  int fd() const { return fd_; }
  // Keeps the file from growing without bound over long runs.
  void rewind() const {
    if (fd_ >= 0 && ::ftruncate(fd_, 0) == 0) ::lseek(fd_, 0, SEEK_SET);
  }

 private:
  int fd_ = -1;
};

int openNull() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

void BM_LineToShmFile(benchmark::State& state) {
  ShmFile file;
  if (file.fd() < 0) return state.SkipWithError("cannot create a file in /dev/shm");
  pf::logging::setLogOutputForTesting(file.fd());
  pf::logging::logDebug(kRemark);  // buffers reach their working size
  std::int64_t n = 0;
  const auto before = allocations.load();
  for (auto _ : state) {
    pf::logging::logDebug(kRemark);
    if (++n % 100000 == 0) file.rewind();
  }
  reportAllocations(state, before);
  pf::logging::setLogOutputForTesting(STDERR_FILENO);
}
BENCHMARK(BM_LineToShmFile);

void BM_RawWriteToShmFile(benchmark::State& state) {
  ShmFile file;
  if (file.fd() < 0) return state.SkipWithError("cannot create a file in /dev/shm");
  std::int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(file.fd(), kLine, sizeof kLine - 1));
    if (++n % 100000 == 0) file.rewind();
  }
}
BENCHMARK(BM_RawWriteToShmFile);

void BM_LineToDevNull(benchmark::State& state) {
  const int fd = openNull();
  pf::logging::setLogOutputForTesting(fd);
  for (auto _ : state) pf::logging::logDebug(kRemark);
  pf::logging::setLogOutputForTesting(STDERR_FILENO);
  ::close(fd);
}
BENCHMARK(BM_LineToDevNull);

void BM_TallyLineToDevNull(benchmark::State& state) {
  const int fd = openNull();
  pf::logging::setLogOutputForTesting(fd);
  std::int64_t count = 0;
  pf::logging::logInfo("当前连接总数:", count);
  const auto before = allocations.load();
  for (auto _ : state) pf::logging::logInfo("当前连接总数:", ++count);
  reportAllocations(state, before);
  pf::logging::setLogOutputForTesting(STDERR_FILENO);
  ::close(fd);
}
BENCHMARK(BM_TallyLineToDevNull);

void BM_RawWriteToDevNull(benchmark::State& state) {
  const int fd = openNull();
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, kLine, sizeof kLine - 1));
  ::close(fd);
}
BENCHMARK(BM_RawWriteToDevNull);

// Loops logging at once into the log file: the system appends each line whole, and no lock
// holds one loop's line behind another's write.
void BM_LineToShmFileContended(benchmark::State& state) {
  static std::optional<ShmFile> file;
  if (state.thread_index() == 0) {
    file.emplace();
    pf::logging::setLogOutputForTesting(file->fd());
    pf::logging::logDebug(kRemark);
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    pf::logging::logDebug(kRemark);
    if (state.thread_index() == 0 && ++n % 100000 == 0) file->rewind();
  }
  if (state.thread_index() == 0) {
    pf::logging::setLogOutputForTesting(STDERR_FILENO);
    file.reset();
  }
}
BENCHMARK(BM_LineToShmFileContended)->Threads(4)->UseRealTime();

// Two threads logging at once into a stream that takes the log's lock.
void BM_LineToDevNullContended(benchmark::State& state) {
  static int fd = -1;
  if (state.thread_index() == 0) {
    fd = openNull();
    pf::logging::setLogOutputForTesting(fd);
  }
  for (auto _ : state) pf::logging::logDebug(kRemark);
  if (state.thread_index() == 0) {
    pf::logging::setLogOutputForTesting(STDERR_FILENO);
    ::close(fd);
  }
}
BENCHMARK(BM_LineToDevNullContended)->Threads(2)->UseRealTime();

void BM_FilteredCall(benchmark::State& state) {
  const std::string text = kRemark;
  pf::logging::logLevel.store(static_cast<std::uint32_t>(pf::logging::Level::Debug));
  for (auto _ : state) {
    pf::logging::logAt(static_cast<pf::logging::Level>(6), text, 42);  // trace, above debug
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FilteredCall);

}  // namespace

BENCHMARK_MAIN();
