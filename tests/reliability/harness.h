// Shared pieces of the reliability tests: event loops of the test's own, a target that acts out
// what each connection asks for, clients that check every byte, the built program in a
// directory of its own, and the accounting of its log.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace pf::test {

#if PF_SANITIZED
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// Raises this process's soft descriptor limit to its hard limit.
void raiseFdLimit();

// Single-threaded event loops, each on a thread of its own, for the test's own peers.
class TestLoops {
 public:
  explicit TestLoops(std::size_t count);
  ~TestLoops();
  TestLoops(const TestLoops&) = delete;
  TestLoops& operator=(const TestLoops&) = delete;

  asio::io_context& pick();
  // Stops the loops and joins their threads; what was pending is dropped with the loops.
  void stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

// What a connection asks of the target, in the first bytes it sends.
enum class Act : std::uint8_t {
  ClientClosesFirst,  // the client sends its request and ends; the target answers and closes
  TargetClosesFirst,  // the target answers at once and ends its side; the client ends after
  ClientResets,       // the client sends part of its request and resets
  TargetResets,       // the target sends part of its answer and resets
  Echo,               // the target echoes until the client ends
};

struct Exchange {
  Act act = Act::ClientClosesFirst;
  std::uint32_t seed = 0;       // the request is stream 2*seed, the answer stream 2*seed+1
  std::uint32_t reqSize = 0;    // request bytes after the header
  std::uint32_t replySize = 0;  // answer bytes
  std::uint32_t cutAt = 0;      // ClientResets/TargetResets: bytes sent before the reset
};

inline constexpr std::size_t headerSize = 24;

// The header that opens a connection to the LoadTarget.
std::array<unsigned char, headerSize> encodeHeader(const Exchange& x);

// The target: every listener acts out the exchange each connection's header names, checking the
// request byte by byte. A connection that ends before its header is closed.
class LoadTarget {
 public:
  struct Stats {
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> headerless{0};  // ended before a whole header
    std::atomic<std::uint64_t> corrupt{0};
    std::atomic<std::uint64_t> open{0};  // connections being served now
    // Requests checked, by Act: whole, or a correct prefix and then the end.
    std::atomic<std::uint64_t> requestsWhole[5] = {};
    std::atomic<std::uint64_t> requestsCut[5] = {};
  };

  explicit LoadTarget(TestLoops& loops) : loops_(loops) {}
  ~LoadTarget();
  LoadTarget(const LoadTarget&) = delete;
  LoadTarget& operator=(const LoadTarget&) = delete;

  // A new listener on 127.0.0.1 at a port the system picks.
  std::uint16_t listen();
  Stats& stats() { return stats_; }

 private:
  TestLoops& loops_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::atomic<int> accepting_{0};  // accept loops still running
  Stats stats_;
};

enum class Outcome {
  Ok,             // everything that should arrive arrived, intact
  Corrupt,        // a byte differed from what was sent
  Incomplete,     // the stream ended early, or more arrived than was sent
  Stalled,        // the deadline passed
  ConnectFailed,  // the listener could not be reached
};
const char* outcomeName(Outcome o);

// Runs one exchange through 127.0.0.1:port and checks what comes back.
asio::awaitable<Outcome> runExchange(std::uint16_t port, Exchange x,
                                     std::chrono::milliseconds deadline);
// A client whose target refuses: it sends a little and must see the end with nothing read.
asio::awaitable<Outcome> runRefused(std::uint16_t port, std::chrono::milliseconds deadline);
// A client that connects and leaves at once.
asio::awaitable<Outcome> runLeave(std::uint16_t port);

// Runs one exchange on a loop of the caller's own and returns its outcome.
Outcome exchangeNow(std::uint16_t port, Exchange x,
                    std::chrono::milliseconds deadline = std::chrono::seconds(30));

// The built program in a fresh directory with `conf` as its rule file; `setup` runs in the
// child before exec.
class Program {
 public:
  explicit Program(const std::string& conf, void (*setup)() = nullptr);
  // Waits until start-up is complete and the first report is logged.
  bool waitStarted(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::string log() const { return readFile(dir_.file("portForward.log")); }
  Child& child() { return *child_; }
  const TempDir& dir() const { return dir_; }
  // Sanitizer reports or other complaints on standard error, or an empty text.
  std::string complaints() const;
  // Whether the program still runs; once it has ended, obituary() tells how.
  bool alive();
  // How the program ended, its standard error and the end of its log; empty while it runs.
  std::string obituary();

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::optional<int> status_;
};

// The kinds of descriptors a process holds, counted: "socket 4, pipe 2, anon_inode:[eventfd] 1".
// The descriptors of a process by kind: "socket", "pipe", a file's path, an anonymous inode as
// it is named ("anon_inode:[eventpoll]").
std::map<std::string, int> fdKinds(pid_t pid);
std::string fdSummary(pid_t pid);

// The relay lines of one rule, by its remarks.
struct RelayLines {
  std::size_t accepted = 0;       // "新连接: "
  std::size_t finished = 0;       // ",数据交换完毕,时间"
  std::size_t connectFailed = 0;  // "连接错误:"
  std::size_t copyFailed = 0;     // "拷贝字节数:"
};

struct LogTally {
  std::map<std::string, RelayLines> rules;
  std::size_t acceptFailed = 0;      // "无法接受请求,错误:"
  std::size_t stray = 0;             // escaped exceptions and anything else unexpected
  std::size_t malformed = 0;         // lines not in the key=value format
  std::vector<std::string> samples;  // a few unexpected lines, for failure messages

  // The lines of the rule with `remarks`; none when it has none.
  RelayLines of(const std::string& remarks) const {
    const auto it = rules.find(remarks);
    return it == rules.end() ? RelayLines{} : it->second;
  }
};

LogTally tallyLog(const std::string& log);

// The msg value of a log line, unquoted; empty when the line has none.
std::string messageOf(const std::string& line);

std::string remarksOf(std::uint16_t listenPort, const std::string& target);

// A round trip through 127.0.0.1:port with a blocking socket: sends `data`, ends, and expects
// it echoed back.
bool echoRoundTrip(std::uint16_t port, const std::string& data,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace pf::test
