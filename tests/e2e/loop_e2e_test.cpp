// Rules that lead to the program's own listeners. A connection that comes round to a rule it has
// passed already is refused, before it dials, with the connect-failed line: a client of a
// looping rule costs the program a few descriptors, and the program and its other rules carry
// on. A chain of its own rules that does not come back relays as any rule does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace pf::test {
namespace {

// A loop left to run stops at this limit soon, without taking many of the machine's ports.
constexpr rlim_t kFdLimit = 512;

void lowFdLimit() {
  const rlimit lim{kFdLimit, kFdLimit};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(125);
}

std::string local(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Made before any port is picked, so that it cannot take one.
TcpServer& echoTarget() {
  static TcpServer server(echo);
  return server;
}

// Ports on 127.0.0.1 that nothing listens on, all different, below the range the system takes
// outgoing connections' ports from: a test running beside this one cannot take them first.
std::vector<std::uint16_t> freePorts(std::size_t n) {
  echoTarget();
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < n; ++i) ports.push_back(unusedPort());
  return ports;
}

// Whether something listens on the listen address `addr` of a rule: 127.0.0.1 stands for an
// empty host and for 0.0.0.0, with which it cannot be bound at once. The probe binds with
// SO_REUSEADDR, which only a listener refuses: without it, the connections of an earlier case
// on the port, waiting out their TIME_WAIT, would pass for a listener before the program has one.
bool taken(const std::string& addr) {
  const auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool inUse =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return inUse;
}

// Sends `data` through 127.0.0.1:port, ends, and expects it echoed back whole.
bool roundTrip(std::uint16_t port, const std::string& data) {
  const SocketHandle fd = connectTo(port);
  if (fd == kNoSocket) return false;
  setRecvTimeout(fd, std::chrono::seconds(30));
  std::thread sender([&] {
    sendAll(fd, data);
    shutdownSend(fd);
  });
  const std::string got = recvAll(fd);
  sender.join();
  closeSocket(fd);
  return got.size() == data.size() && hashBytes(got) == hashBytes(data);
}

// Waits for a connection's end: true when the stream ends in order with nothing read.
bool endsWithNothing(SocketHandle fd) {
  setRecvTimeout(fd, std::chrono::seconds(10));
  char byte = 0;
  return recvSome(fd, &byte, 1) == 0;
}

// The highest count of the program's descriptors, sampled on a thread of its own until stop().
class FdPeak {
 public:
  explicit FdPeak(const Child& child)
      : peak_(child.openFds()), sampler_([this, &child] {
          while (!stop_.load()) {
            peak_.store(std::max(peak_.load(), child.openFds()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~FdPeak() { stop(); }
  int stop() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
    return peak_.load();
  }

 private:
  std::atomic<int> peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// The program with the rules `conf` and one more, at `otherPort`, to an echo target.
class Program {
 public:
  Program(const std::string& conf, std::uint16_t otherPort)
      : otherPort_(otherPort),
        otherRemarks_(local(otherPort_) + " ----> " + echoTarget().addr()),
        child_(PF_BINARY, {}, writeConf(conf), lowFdLimit) {
    for (const auto& line : lines(conf)) listens_.push_back(line.substr(0, line.find(' ')));
    listens_.push_back(local(otherPort_));
  }

  // Waits until the program listens for every rule and has relayed once through the other
  // rule, and takes the count of descriptors it then holds.
  bool start() {
    if (!waitFor([&] { return log().find("当前连接总数:0") != std::string::npos; })) return false;
    for (const auto& addr : listens_) {
      if (!waitFor([&] { return taken(addr); })) return false;
    }
    if (!otherRuleRelays()) return false;
    if (!waitFor([&] { return count(log(), otherRemarks_ + ",数据交换完毕,时间") == 1; })) {
      return false;
    }
    // The relay's client connection closes right after its duration line: idle is a count
    // that holds across two readings.
    idleFds_ = -1;
    return waitFor([&] {
      const int previous = std::exchange(idleFds_, child_.openFds());
      return idleFds_ == previous;
    });
  }
  bool otherRuleRelays() { return roundTrip(otherPort_, randomBytes(64 << 10, 1)); }

  std::string log() const { return readFile(dir_.file("portForward.log")); }
  // The last lines of the log, for failure messages.
  std::string logEnd() const {
    const auto all = lines(log());
    std::string out = "log, " + std::to_string(all.size()) + " lines, ending:\n";
    for (auto i = all.size() > 12 ? all.size() - 12 : 0; i < all.size(); ++i) out += all[i] + "\n";
    return out;
  }
  Child& child() { return child_; }
  int idleFds() const { return idleFds_; }
  // Whether every relay of the rules has ended: each connection line has its duration or
  // connect-failed line.
  bool settled() const {
    const std::string text = log();
    return count(text, "新连接: ") ==
           count(text, ",数据交换完毕,时间") + count(text, "msg=\"连接错误:");
  }

 private:
  std::string writeConf(const std::string& conf) {
    writeFile(dir_.file("portForward.conf"),
              conf + local(otherPort_) + " " + echoTarget().addr() + "\n");
    return dir_.path();
  }

  TempDir dir_;
  std::uint16_t otherPort_;
  std::string otherRemarks_;
  Child child_;
  std::vector<std::string> listens_;
  int idleFds_ = -1;
};

struct LoopCase {
  std::string name;
  std::string conf;
  std::uint16_t entry;  // where the client connects
  std::string refused;  // the connect-failed line's message
  int relays;           // relays on the way round before the refused one
  int ring;             // rules in the loop
  std::uint16_t other;  // the port of the program's other rule
};

std::vector<LoopCase> loopCases() {
  const auto ports = freePorts(5);
  const auto a = ports[0];
  const auto b = ports[1];
  const auto c = ports[2];
  const auto x = ports[3];
  const auto other = ports[4];
  const std::string as = std::to_string(a);
  const auto failed = [](const std::string& remarks, const std::string& why) {
    return "level=error msg=\"连接错误:" + remarks + "错误:" + why + "\"";
  };
  return {
      {"a rule to its own address", local(a) + " " + local(a) + "\n", a,
       failed(local(a) + " ----> " + local(a),
              "dial tcp " + local(a) + ": forwarding loop: the connection comes back to rule " +
                  local(a)),
       1, 1, other},
      // The target's port is known before the name is looked up.
      {"a rule to its own address by name", local(a) + " localhost:" + as + "\n", a,
       failed(local(a) + " ----> localhost:" + as,
              "dial tcp localhost:" + as + ": forwarding loop: the connection comes back to rule " +
                  local(a)),
       1, 1, other},
      {"a rule on every IPv4 address to its loopback one", "0.0.0.0:" + as + " " + local(a) + "\n",
       a,
       failed("0.0.0.0:" + as + " ----> " + local(a),
              "dial tcp " + local(a) +
                  ": forwarding loop: the connection comes back to rule 0.0.0.0:" + as),
       1, 1, other},
      // An IPv4 client of a listener on every address shows as an IPv4-mapped IPv6 address.
      {"a rule on every address to its loopback one", ":" + as + " " + local(a) + "\n", a,
       failed(
           ":" + as + " ----> " + local(a),
           "dial tcp " + local(a) + ": forwarding loop: the connection comes back to rule :" + as),
       1, 1, other},
      {"two rules to each other",
       local(a) + " " + local(b) + "\n" + local(b) + " " + local(a) + "\n", a,
       failed(local(a) + " ----> " + local(b),
              "dial tcp " + local(b) + ": forwarding loop: the connection comes back to rule " +
                  local(a) + " through " + local(b)),
       2, 2, other},
      // The rule the client came in by is not part of the loop.
      {"three rules in a ring, entered from a fourth",
       local(x) + " " + local(a) + "\n" + local(a) + " " + local(b) + "\n" + local(b) + " " +
           local(c) + "\n" + local(c) + " " + local(a) + "\n",
       x,
       failed(local(a) + " ----> " + local(b),
              "dial tcp " + local(b) + ": forwarding loop: the connection comes back to rule " +
                  local(a) + " through " + local(b) + ", " + local(c)),
       4, 3, other},
  };
}

TEST(ForwardingLoop, IsRefusedWhereItComesBackAndCostsAFewDescriptors) {
  for (const auto& c : loopCases()) {
    SCOPED_TRACE(c.name);
    Program program(c.conf, c.other);
    ASSERT_TRUE(program.start()) << program.logEnd();
    FdPeak peak(program.child());
    const SocketHandle client = connectTo(c.entry);
    ASSERT_NE(client, kNoSocket);
    EXPECT_TRUE(endsWithNothing(client));
    EXPECT_TRUE(waitFor([&] { return program.log().find(c.refused) != std::string::npos; }))
        << program.logEnd();
    // Each relay on the way holds two descriptors, the refused connection two for a moment: its
    // client's and the socket the program keeps ready for the connect of each client it takes.
    // A loop that a busy machine kept from noting a connection in time may go one round more.
    const int relaysAtMost = c.relays + c.ring;
    const int held = peak.stop() - program.idleFds();
    EXPECT_LE(held, 2 * relaysAtMost + 2) << "descriptors held beyond " << program.idleFds();
    const std::string log = program.log();
    EXPECT_EQ(count(log, "msg=\"连接错误:"), 1U) << program.logEnd();
    EXPECT_LE(count(log, "新连接: "), static_cast<std::size_t>(1 + relaysAtMost + 1))
        << program.logEnd();
    EXPECT_TRUE(program.child().running());
    EXPECT_TRUE(program.otherRuleRelays());
    closeSocket(client);
    EXPECT_TRUE(waitFor([&] { return program.settled(); })) << program.logEnd();
    EXPECT_TRUE(waitFor([&] { return program.child().openFds() <= program.idleFds(); }))
        << program.child().openFds() << " open, " << program.idleFds() << " when idle";
    EXPECT_EQ(program.child().err(), "");  // nothing on standard error, no sanitizer report
  }
}

// Clients of a loop that come together: each is refused once, after two relays, and their
// descriptors go with them.
TEST(ForwardingLoop, ClientsTogetherEachCostAFewDescriptors) {
  const auto ports = freePorts(3);
  const auto a = ports[0];
  const auto b = ports[1];
  Program program(local(a) + " " + local(b) + "\n" + local(b) + " " + local(a) + "\n", ports[2]);
  ASSERT_TRUE(program.start()) << program.logEnd();
  const std::size_t clients = 20;
  const int rounds = 5;
  std::size_t refused = 0;
  std::size_t accepted = 1;  // the other rule's
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    FdPeak peak(program.child());
    std::vector<SocketHandle> held;
    for (std::size_t i = 0; i < clients; ++i) {
      held.push_back(connectTo(a));
      ASSERT_NE(held.back(), kNoSocket);
    }
    std::size_t ended = 0;
    while (ended < held.size() && endsWithNothing(held[ended])) ++ended;
    // Two relays per client, two descriptors each, and the refused connection two for a moment
    // (with the socket kept ready for its connect): all at once when a busy machine lets the
    // refused connections of every client pile up.
    const int most = peak.stop() - program.idleFds();
    for (const SocketHandle fd : held) closeSocket(fd);
    ASSERT_EQ(ended, clients) << "clients whose connection ended";
    EXPECT_LE(most, static_cast<int>(clients) * 6 + 8)
        << "descriptors held beyond " << program.idleFds();
    EXPECT_TRUE(waitFor([&] { return program.settled(); })) << program.logEnd();
    EXPECT_TRUE(waitFor([&] { return program.child().openFds() <= program.idleFds(); }))
        << program.child().openFds() << " open, " << program.idleFds() << " when idle";
    const std::string log = program.log();
    EXPECT_EQ(count(log, "msg=\"连接错误:") - refused, clients);
    // Three connections per client, and a few more should a busy machine keep a loop from
    // noting a connection in time.
    const std::size_t loopAccepts = count(log, "新连接: ") - accepted;
    EXPECT_GE(loopAccepts, 3 * clients);
    EXPECT_LE(loopAccepts, 3 * clients + 4);
    refused = count(log, "msg=\"连接错误:");
    accepted = count(log, "新连接: ");
  }
  EXPECT_TRUE(program.otherRuleRelays());
  EXPECT_EQ(program.child().err(), "");  // nothing on standard error, no sanitizer report
}

// A chain through three of the program's own rules, two of them on one port at different
// addresses, relays both ways while clients of a looping rule beside it are refused.
TEST(ChainOfOwnRules, RelaysBothWaysBesideALoop) {
  const auto ports = freePorts(4);
  const auto a = ports[0];
  const auto b = ports[1];
  const auto loop = ports[2];
  const std::string second = "127.0.0.2:" + std::to_string(b);
  const std::string target = echoTarget().addr();
  Program program(local(a) + " " + local(b) + "\n" + local(b) + " " + second + "\n" + second + " " +
                      target + "\n" + local(loop) + " " + local(loop) + "\n",
                  ports[3]);
  ASSERT_TRUE(program.start()) << program.logEnd();
  const int exchanges = 8;
  std::vector<std::thread> chain;
  std::atomic<int> intact{0};
  for (int i = 0; i < exchanges; ++i) {
    chain.emplace_back([&, i] {
      if (roundTrip(a, randomBytes(1U << 20U, static_cast<std::uint32_t>(100 + i)))) ++intact;
    });
  }
  std::vector<SocketHandle> looping;
  for (int i = 0; i < exchanges; ++i) looping.push_back(connectTo(loop));
  for (const SocketHandle fd : looping) EXPECT_TRUE(endsWithNothing(fd));
  for (auto& t : chain) t.join();
  for (const SocketHandle fd : looping) closeSocket(fd);
  EXPECT_EQ(intact.load(), exchanges);
  EXPECT_TRUE(waitFor([&] { return program.settled(); })) << program.logEnd();
  const std::string log = program.log();
  for (const auto& remarks : {local(a) + " ----> " + local(b), local(b) + " ----> " + second,
                              second + " ----> " + target}) {
    EXPECT_EQ(count(log, remarks + ",数据交换完毕,时间"), static_cast<std::size_t>(exchanges))
        << remarks;
    EXPECT_EQ(count(log, "连接错误:" + remarks), 0U) << remarks;
  }
  EXPECT_EQ(count(log, "连接错误:" + local(loop) + " ----> " + local(loop) + "错误:dial tcp " +
                           local(loop) + ": forwarding loop:"),
            static_cast<std::size_t>(exchanges));
  EXPECT_TRUE(waitFor([&] { return program.child().openFds() <= program.idleFds(); }))
      << program.child().openFds() << " open, " << program.idleFds() << " when idle";
  EXPECT_EQ(program.child().err(), "");  // nothing on standard error, no sanitizer report
}

}  // namespace
}  // namespace pf::test
