#include "tests/support/urgent.h"

#ifdef _WIN32
#include <winsock2.h>  // with windows.h
#else
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace pf::test {

namespace {

constexpr auto kWait = std::chrono::seconds(30);
// A quiet spell over which the forwarder's processor time is taken: a loop that spins takes
// most of a core through it, an idle forwarder next to nothing.
constexpr auto kQuiet = std::chrono::milliseconds(500);
constexpr double kQuietCpu = 0.1;

// Closes a connection of the case however the case ends.
struct Conn {
  SocketHandle fd = kNoSocket;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (fd != kNoSocket) closeSocket(fd);
  }
};

double cpuOverQuietSpell(const UrgentForwarder& fw) {
  const double start = fw.cpuSeconds();
  std::this_thread::sleep_for(kQuiet);
  return fw.cpuSeconds() - start;
}

// Waits for one more line holding `needle` than `before`.
bool logGrows(const UrgentForwarder& fw, const std::string& needle, std::size_t before) {
  return waitFor([&] { return fw.logCount(needle) > before; }, kWait);
}

// Compares what arrived with what was sent, saying how much arrived rather than printing it.
void expectBytes(const std::string& got, const std::string& sent) {
  EXPECT_TRUE(got == sent) << got.size() << " bytes arrived of " << sent.size()
                           << (got.size() == sent.size() ? ", different ones" : "");
}

}  // namespace

std::vector<UrgentCase> urgentCases(bool resetWatch) {
  std::vector<UrgentCase> cases = {
      // name, from the client, bytes before, end, while connecting, reset
      {"client, 1000 bytes before, then its end", true, 1000, true},
      {"client, 1000 bytes before, kept open", true, 1000, false},
      {"client, 100000 bytes before, then its end", true, 100000, true},
      {"client, 100000 bytes before, kept open", true, 100000, false},
      {"target, 1000 bytes before, then its end", false, 1000, true},
      {"target, 1000 bytes before, kept open", false, 1000, false},
      {"target, 100000 bytes before, then its end", false, 100000, true},
      {"target, 100000 bytes before, kept open", false, 100000, false},
      {"client, 1000 bytes around it at once, kept open", true, 1000, false, false, false, true},
      {"target, 1000 bytes around it at once, kept open", false, 1000, false, false, false, true},
      {"client, while the connect is under way", true, 1000, true, true},
  };
  if (resetWatch) {
    cases.push_back(
        {"client, while the connect is under way, then its reset", true, 1000, false, true, true});
  }
  return cases;
}

void runUrgentCase(const UrgentCase& c, const UrgentForwarder& fw, HeldListener& target) {
  const std::string accepted = "新连接: " + fw.remarks;
  const std::string ended = fw.remarks + ",数据交换完毕,时间";
  const std::string abandoned = "连接错误:" + fw.remarks + "错误:dial tcp " + target.addr() +
                                ": abandoned, the client is gone: ";
  const std::size_t acceptedBefore = fw.logCount(accepted);
  const std::size_t endedBefore = fw.logCount(ended);
  const std::size_t abandonedBefore = fw.logCount(abandoned);
  const std::string first = randomBytes(c.before, 11);
  const std::string second = randomBytes(1000, 12);

  target.discardPending();
  if (c.connecting) {
    ASSERT_TRUE(target.hold());
  }
  Conn client;
  ASSERT_TRUE(waitFor([&] { return (client.fd = connectTo(fw.port)) != kNoSocket; }, kWait));
  setRecvTimeout(client.fd, kWait);
  ASSERT_TRUE(logGrows(fw, accepted, acceptedBefore));

  if (c.connecting) {
    EXPECT_TRUE(sendAll(client.fd, first));
    EXPECT_TRUE(sendUrgent(client.fd, '!'));
    EXPECT_TRUE(sendAll(client.fd, second));
    if (c.end) shutdownSend(client.fd);
    EXPECT_LT(cpuOverQuietSpell(fw), kQuietCpu) << "it spins while its connect is under way";
    if (c.reset) {
      closeWithReset(client.fd);
      client.fd = kNoSocket;
      // At once, not when the system gives up the handshake.
      EXPECT_TRUE(logGrows(fw, abandoned, abandonedBefore)) << "the connect outlived its client";
      target.release();
      EXPECT_EQ(fw.logCount(ended), endedBefore);
      return;
    }
    target.release();
    Conn t;
    t.fd = target.take(kWait);
    ASSERT_NE(t.fd, kNoSocket) << "the connect never came";
    setRecvTimeout(t.fd, kWait);
    readUrgentInline(t.fd);  // an urgent byte passed on would arrive among the others
    expectBytes(c.end ? recvAll(t.fd) : recvN(t.fd, first.size() + second.size()), first + second);
    shutdownSend(t.fd);
    if (!c.end) shutdownSend(client.fd);
    EXPECT_EQ(recvAll(client.fd), "");
    EXPECT_TRUE(logGrows(fw, ended, endedBefore));
    EXPECT_EQ(fw.logCount(abandoned), abandonedBefore);
    return;
  }

  Conn t;
  t.fd = target.take(kWait);
  ASSERT_NE(t.fd, kNoSocket) << "the connect never came";
  setRecvTimeout(t.fd, kWait);
  const SocketHandle from = c.fromClient ? client.fd : t.fd;
  const SocketHandle to = c.fromClient ? t.fd : client.fd;
  readUrgentInline(to);  // an urgent byte passed on would arrive among the others
  if (c.together) {
    // A message first, so that the direction has read its source dry and waits.
    EXPECT_TRUE(sendAll(from, "hi"));
    EXPECT_EQ(recvN(to, 2), "hi");
    EXPECT_TRUE(sendAll(from, first));
    EXPECT_TRUE(sendUrgent(from, '!'));
    EXPECT_TRUE(sendAll(from, second));
    // Nothing more comes from the sender until all of it has arrived.
    expectBytes(recvN(to, first.size() + second.size()), first + second);
    EXPECT_TRUE(sendAll(to, "back"));
    EXPECT_EQ(recvN(from, 4), "back");
    shutdownSend(from);
    EXPECT_EQ(recvAll(to), "");
    shutdownSend(to);
    EXPECT_EQ(recvAll(from), "");
    EXPECT_TRUE(logGrows(fw, ended, endedBefore));
    return;
  }
  EXPECT_TRUE(sendAll(from, first));
  expectBytes(recvN(to, first.size()), first);
  EXPECT_TRUE(sendUrgent(from, '!'));
  EXPECT_TRUE(sendAll(from, second));
  if (c.end) {
    shutdownSend(from);
    expectBytes(recvAll(to), second);
    // One direction has ended; the relay waits for the other.
    EXPECT_EQ(fw.logCount(ended), endedBefore) << "the relay ended with a direction open";
  } else {
    expectBytes(recvN(to, second.size()), second);
    EXPECT_LT(cpuOverQuietSpell(fw), kQuietCpu) << "it spins with the relay idle";
    EXPECT_EQ(fw.logCount(ended), endedBefore) << "the relay ended with both directions open";
    // Both directions still carry bytes.
    EXPECT_TRUE(sendAll(to, "back"));
    EXPECT_EQ(recvN(from, 4), "back");
    EXPECT_TRUE(sendAll(from, "on"));
    EXPECT_EQ(recvN(to, 2), "on");
    shutdownSend(from);
    EXPECT_EQ(recvAll(to), "");
  }
  shutdownSend(to);
  EXPECT_EQ(recvAll(from), "");
  EXPECT_TRUE(logGrows(fw, ended, endedBefore));
}

double processCpuSeconds() {
#ifdef _WIN32
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
  const auto ticks = [](const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32U) |
                               t.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
#else
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(use.ru_utime) + seconds(use.ru_stime);
#endif
}

}  // namespace pf::test
