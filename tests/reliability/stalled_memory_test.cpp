// Relays whose reader stops reading while the other side keeps sending: the kernel memory such
// a relay holds stays near what a direct connection between the same peers holds. Without a
// bound, the program's two sockets of a stalled relay hold a whole send buffer and a grown
// receive buffer on top of the peers' own: about three times the direct figure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "forward/as_tuple.h"
#include "tests/reliability/harness.h"

namespace pf::test {
namespace {

using asio::ip::tcp;
using forward::asTuple;

constexpr int relays = sanitized ? 20 : 50;
constexpr std::uint64_t pushBytes = 16ULL << 20;  // what the sending side offers each connection
constexpr double bound = 1.5;                     // relayed memory over direct memory, at most

// Kernel memory charged to the TCP sockets with a local or remote port among `ports`: what each
// holds received, has queued to send and has reserved, the charges that the machine-wide TCP
// figure of /proc/net/sockstat adds up. Only the test's own sockets count, so whatever else the
// machine runs does not move the figure. Nothing when the kernel does not answer.
std::optional<std::uint64_t> socketMemory(const std::vector<std::uint16_t>& ports) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0U;
  ask.req.idiag_ext = 1U << (INET_DIAG_SKMEMINFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<char> buf(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return total;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ::close(fd);
        return std::nullopt;
      }
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      const std::uint16_t local = ntohs(m->id.idiag_sport);
      const std::uint16_t remote = ntohs(m->id.idiag_dport);
      if (std::find(ports.begin(), ports.end(), local) == ports.end() &&
          std::find(ports.begin(), ports.end(), remote) == ports.end()) {
        continue;
      }
      auto len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
      for (auto* a = reinterpret_cast<rtattr*>(m + 1); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type != INET_DIAG_SKMEMINFO ||
            RTA_PAYLOAD(a) < SK_MEMINFO_VARS * sizeof(std::uint32_t)) {
          continue;
        }
        const auto* v = static_cast<const std::uint32_t*>(RTA_DATA(a));
        total += std::uint64_t{v[SK_MEMINFO_RMEM_ALLOC]} + v[SK_MEMINFO_WMEM_QUEUED] +
                 v[SK_MEMINFO_FWD_ALLOC];
      }
    }
  }
  ::close(fd);
  return std::nullopt;
}

// Peers of the test's own: a listener whose connections, and clients whose connections, either
// send pushBytes as fast as they are taken or hold still; neither side ever reads.
class StallPeers {
 public:
  explicit StallPeers(bool targetSends)
      : targetSends_(targetSends), acceptor_(loops_.pick(), {asio::ip::address_v4::loopback(), 0}) {
    acceptor_.listen();
    asio::co_spawn(acceptor_.get_executor(), accept(), asio::detached);
  }
  ~StallPeers() { loops_.stop(); }  // the sockets close after the loops have stopped
  StallPeers(const StallPeers&) = delete;
  StallPeers& operator=(const StallPeers&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void connect(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      asio::co_spawn(loops_.pick(), client(port), asio::detached);
    }
  }
  int accepted() const { return accepted_; }
  int connected() const { return connected_; }
  int refused() const { return refused_; }
  std::uint64_t sent() const { return sent_; }

 private:
  tcp::socket& keep(tcp::socket s) {
    std::lock_guard lock(mu_);
    held_.push_back(std::make_unique<tcp::socket>(std::move(s)));
    return *held_.back();
  }

  asio::awaitable<void> send(tcp::socket& s) {
    static const std::vector<char> zeros(256 * 1024);
    for (std::uint64_t done = 0; done < pushBytes;) {
      const auto n = std::min<std::uint64_t>(zeros.size(), pushBytes - done);
      auto [ec, wrote] = co_await s.async_write_some(asio::buffer(zeros.data(), n), asTuple);
      if (ec) co_return;
      done += wrote;
      sent_ += wrote;
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(loops_.pick(), asTuple);
      if (ec) co_return;
      tcp::socket& kept = keep(std::move(s));
      ++accepted_;
      if (targetSends_) asio::co_spawn(kept.get_executor(), send(kept), asio::detached);
    }
  }

  asio::awaitable<void> client(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket& s = keep(tcp::socket(ex));
    auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asTuple);
    if (ec) {
      ++refused_;
      co_return;
    }
    ++connected_;
    if (!targetSends_) co_await send(s);
  }

  const bool targetSends_;
  TestLoops loops_{2};
  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<std::unique_ptr<tcp::socket>> held_;
  std::atomic<int> accepted_{0};
  std::atomic<int> connected_{0};
  std::atomic<int> refused_{0};
  std::atomic<std::uint64_t> sent_{0};
};

// Stalled: every connection is in and nothing more has been sent for a while, which on loopback
// means every sender waits for room that only reading would make.
bool waitStalled(const StallPeers& peers) {
  std::uint64_t last = peers.sent();
  auto since = std::chrono::steady_clock::now();
  return waitFor(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (const std::uint64_t sent = peers.sent(); sent != last) {
          last = sent;
          since = now;
          return false;
        }
        return peers.accepted() == relays && peers.connected() == relays &&
               now - since >= std::chrono::milliseconds(1500);
      },
      std::chrono::seconds(120));
}

struct Held {
  double perConnection = 0;  // kernel memory on the measured ports, per connection
  double sentPerConnection = 0;
};

// `relays` connections between the peers, straight or through the program's rule to the
// listener `peers` has; measured once they have stalled.
std::optional<Held> measure(StallPeers& peers, std::uint16_t via,
                            const std::vector<std::uint16_t>& ports) {
  peers.connect(via, relays);
  if (!waitStalled(peers)) {
    ADD_FAILURE() << "no stall: " << peers.accepted() << " accepted, " << peers.connected()
                  << " connected, " << peers.refused() << " failed to connect, " << peers.sent()
                  << " bytes sent";
    return std::nullopt;
  }
  const auto mem = socketMemory(ports);
  if (!mem) {
    ADD_FAILURE() << "the kernel gave no socket memory";
    return std::nullopt;
  }
  return Held{static_cast<double>(*mem) / relays, static_cast<double>(peers.sent()) / relays};
}

struct Case {
  const char* name;
  bool targetSends;  // the target sends and the client stops reading, or the other way round
};

TEST(StalledRelays, HoldLittleMoreKernelMemoryThanADirectConnection) {
  raiseFdLimit();
  if (!socketMemory({})) GTEST_SKIP() << "the kernel gives no socket memory (sock_diag)";
  const Case cases[] = {
      {"client stops reading, target sends", true},
      {"target stops reading, client sends", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Held> direct;
    {
      StallPeers peers(c.targetSends);
      direct = measure(peers, peers.port(), {peers.port()});
    }
    ASSERT_TRUE(direct.has_value());
    // A direct stalled connection holds at least the sender's grown send buffer.
    ASSERT_GT(direct->perConnection, 512.0 * 1024);

    std::optional<Held> relayed;
    {
      StallPeers peers(c.targetSends);
      const std::uint16_t port = unusedPort();
      Program program("127.0.0.1:" + std::to_string(port) +
                      " 127.0.0.1:" + std::to_string(peers.port()) + "\n");
      ASSERT_TRUE(program.waitStarted()) << program.log();
      relayed = measure(peers, port, {peers.port(), port});
      ASSERT_TRUE(relayed.has_value()) << program.log();
      EXPECT_TRUE(program.alive()) << program.obituary();
      EXPECT_EQ(tallyLog(program.log())
                    .of(remarksOf(port, "127.0.0.1:" + std::to_string(peers.port())))
                    .connectFailed,
                0U);
    }
    const double ratio = relayed->perConnection / direct->perConnection;
    EXPECT_LE(ratio, bound) << "direct " << direct->perConnection / 1024 << " KiB, relayed "
                            << relayed->perConnection / 1024 << " KiB per connection";
    std::cout << c.name << ": " << relays << " stalled; kernel memory per connection "
              << static_cast<long>(direct->perConnection / 1024) << " KiB direct, "
              << static_cast<long>(relayed->perConnection / 1024) << " KiB relayed (" << ratio
              << " x); sent before the stall "
              << static_cast<long>(direct->sentPerConnection / 1024) << " and "
              << static_cast<long>(relayed->sentPerConnection / 1024) << " KiB\n";
  }
}

}  // namespace
}  // namespace pf::test
