// Gigabytes each way through one relay on each copy path, each side half-closing right after
// its last burst: every byte arrives in order and the relay ends with its duration line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <future>
#include <iostream>
#include <thread>

#include "forward/copy.h"
#include "forward/listen.h"
#include "forward/loops.h"
#include "forward/sockopt.h"
#include "forward/system.h"
#include "forward/tally.h"
#include "log/log.h"
#include "tests/reliability/harness.h"
#include "tests/reliability/stream.h"
#include "tests/support/copy_modes.h"

namespace pf::test {
using namespace pf::logging;
using namespace pf::forward;
namespace {

// The log goes to a file of the test's own for the whole test program.
class LogFile : public ::testing::Environment {
 public:
  void SetUp() override {
    fd_ = ::open(path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
    setLogOutputForTesting(fd_);
    prepareProcess();
  }
  void TearDown() override {
    // Each event loop runs a task after its last log line, so the log is not torn down at exit
    // while a loop may still be using it.
    auto& loops = EventLoops::instance();
    std::vector<std::future<void>> passed;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      auto p = std::make_shared<std::promise<void>>();
      passed.push_back(p->get_future());
      asio::post(loops.pick(), [p] { p->set_value(); });
    }
    for (auto& f : passed) f.wait();
    ::unlink(path().c_str());
  }
  static std::string path() { return "/tmp/pf-flow-test-" + std::to_string(::getpid()) + ".log"; }

 private:
  int fd_ = -1;
};

const auto* const logEnv = ::testing::AddGlobalTestEnvironment(new LogFile);

std::string logText() { return readFile(LogFile::path()); }

// Scaled down under sanitizers, ThreadSanitizer being the slowest.
#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t flowBytes = 256ULL << 20;
#elif PF_SANITIZED
constexpr std::uint64_t flowBytes = 768ULL << 20;
#else
constexpr std::uint64_t flowBytes = 2ULL << 30;
#endif
constexpr std::size_t maxBurst = 1U << 20;

struct Flow {
  std::uint64_t received = 0;
  std::uint64_t firstBad = noMismatch;  // offset of the first wrong byte
};

// Sends `total` bytes of stream `seed` in bursts of varying odd sizes, then half-closes.
void sendFlow(int fd, std::uint64_t seed, std::uint64_t total) {
  std::vector<char> buf(maxBurst);
  std::uint64_t off = 0;
  for (std::uint64_t i = 0; off < total; ++i) {
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(total - off, 1 + (i * 2654435761ULL) % maxBurst));
    fillStream(seed, off, buf.data(), n);
    if (!sendAll(fd, buf.data(), n)) return;
    off += n;
  }
  ::shutdown(fd, SHUT_WR);
}

Flow receiveFlow(int fd, std::uint64_t seed) {
  Flow f;
  std::vector<char> buf(maxBurst);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return f;
    const auto got = static_cast<std::size_t>(n);
    if (f.firstBad == noMismatch) {
      const std::size_t bad = checkStream(seed, f.received, buf.data(), got);
      if (bad != noMismatch) f.firstBad = f.received + bad;
    }
    f.received += got;
  }
}

class BigFlows : public CopyModeTest {};

INSTANTIATE_TEST_SUITE_P(CopyPaths, BigFlows, ::testing::ValuesIn(copyModes()), copyModeName);

TEST_P(BigFlows, EveryByteArrivesInOrderBothWays) {
  constexpr std::uint64_t upSeed = 11;    // client to target
  constexpr std::uint64_t downSeed = 12;  // target to client
  std::atomic<bool> armed{false};
  Flow atTarget;
  std::atomic<bool> targetDone{false};
  TcpServer target([&](int fd) {
    if (!armed) {  // the rule's probe
      ::close(fd);
      return;
    }
    std::thread sender([&] { sendFlow(fd, downSeed, flowBytes); });
    atTarget = receiveFlow(fd, upSeed);
    sender.join();
    ::close(fd);
    targetDone = true;
  });

  // A rule on a free port, proven to listen by one probe that has ended.
  std::uint16_t port = 0;
  std::string remarks;
  for (int attempt = 0; attempt < 20 && remarks.empty(); ++attempt) {
    port = unusedPort();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const std::string r = listen + " ----> " + target.addr();
    startForward(listen, target.addr());
    bool failed = false;
    waitFor([&] {
      failed = logText().find("无法监听:" + listen) != std::string::npos;
      const int fd = failed ? -1 : connectTo(port);
      if (fd >= 0) ::close(fd);
      return failed || fd >= 0;
    });
    if (failed) continue;
    ASSERT_TRUE(waitFor([&] { return tallyLog(logText()).of(r).finished == 1; }));
    remarks = r;
  }
  ASSERT_FALSE(remarks.empty()) << "no rule could listen";
  armed = true;

  const auto start = std::chrono::steady_clock::now();
  const int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  setRecvTimeout(fd, std::chrono::seconds(120));
  std::thread sender([&] { sendFlow(fd, upSeed, flowBytes); });
  const Flow atClient = receiveFlow(fd, downSeed);
  sender.join();
  ::close(fd);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(waitFor([&] { return targetDone.load(); }, std::chrono::seconds(120)));

  EXPECT_EQ(atClient.received, flowBytes);
  EXPECT_EQ(atClient.firstBad, noMismatch);
  EXPECT_EQ(atTarget.received, flowBytes);
  EXPECT_EQ(atTarget.firstBad, noMismatch);
  ASSERT_TRUE(waitFor([&] { return tallyLog(logText()).of(remarks).finished == 2; }));
  const LogTally t = tallyLog(logText());
  EXPECT_EQ(t.of(remarks).copyFailed, 0U);
  EXPECT_EQ(t.stray, 0U) << (t.samples.empty() ? "" : t.samples[0]);
  EXPECT_TRUE(waitFor([] { return readConnCount() == 0; }));
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::cout << (GetParam() == CopyMode::Plain ? "plain" : "splice") << ": " << (flowBytes >> 20)
            << " MiB each way in " << seconds << " s ("
            << static_cast<double>(2 * flowBytes) / seconds / (1 << 20) << " MiB/s both ways)\n";
}

}  // namespace
}  // namespace pf::test
