#include "tests/support/loopback.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <set>
#include <stdexcept>
#include <type_traits>

namespace pf::test {

namespace {

// The few places where Winsock and POSIX sockets differ.
#ifdef _WIN32
static_assert(std::is_same_v<SocketHandle, SOCKET>);

// Winsock needs starting once per process; it is never stopped, as tests end with _Exit.
void startSockets() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup failed");
}

SocketHandle newSocket(int family) {
  startSockets();
  // Overlapped, as socket() makes them, and kept out of child processes.
  return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

SocketHandle acceptOne(SocketHandle l) { return ::accept(l, nullptr, nullptr); }

// Waits up to `ms` for a connection to accept.
bool readable(SocketHandle fd, int ms) {
  WSAPOLLFD p{fd, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms) > 0;
}

void closeRaw(SocketHandle fd) { ::closesocket(fd); }

// A lock on byte `port` of a file in the temporary folder, held by this process until it ends.
// Wine keeps such locks in its server, across the programs of one prefix.
bool lockPortByte(std::uint16_t port) {
  static const HANDLE file = [] {
    wchar_t dir[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH) return INVALID_HANDLE_VALUE;
    const std::wstring path = std::wstring(dir, n) + L"pf-test-ports.lock";
    return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }();
  if (file == INVALID_HANDLE_VALUE) return true;
  OVERLAPPED at{};
  at.Offset = port;
  return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

bool setNonBlocking(SocketHandle fd) {
  u_long on = 1;
  return ::ioctlsocket(fd, FIONBIO, &on) == 0;
}

bool interrupted() { return false; }

constexpr int kSendFlags = 0;
constexpr int kShutSend = SD_SEND;
constexpr int kShutBoth = SD_BOTH;
#else
SocketHandle newSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

SocketHandle acceptOne(SocketHandle l) { return ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC); }

bool readable(SocketHandle fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

void closeRaw(SocketHandle fd) { ::close(fd); }

// A lock on byte `port` of one file of the machine's, held by this process until it ends (an
// open file description's lock: the descriptor is never closed, nor inherited by a program).
bool lockPortByte(std::uint16_t port) {
  static const int fd = ::open("/tmp/pf-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  struct flock at {};
  at.l_type = F_WRLCK;
  at.l_whence = SEEK_SET;
  at.l_start = port;
  at.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &at) == 0;
}

bool setNonBlocking(SocketHandle fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool interrupted() { return errno == EINTR; }

constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kShutSend = SHUT_WR;
constexpr int kShutBoth = SHUT_RDWR;
#endif

sockaddr_in loopbackAddr(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

sockaddr_in ipv4Addr(const std::string& ip, std::uint16_t port) {
  sockaddr_in sa = loopbackAddr(port);
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + ip);
  }
  return sa;
}

// Binds `fd` to 127.0.0.1 at a port the system picks; returns the port, or 0.
std::uint16_t bindLoopback(SocketHandle fd) {
  auto sa = loopbackAddr(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 0;
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

}  // namespace

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

TcpServer::TcpServer(std::function<void(SocketHandle fd)> serve) : serve_(std::move(serve)) {
  listenFd_ = listenLoopback(4096, port_);
  if (listenFd_ == kNoSocket) throw std::runtime_error("test server cannot listen");
  acceptThread_ = std::thread([this] {
    for (;;) {
      if (!readable(listenFd_, 50)) {
        if (stopping_) return;
        continue;
      }
      const SocketHandle fd = acceptOne(listenFd_);
      if (fd == kNoSocket) continue;
      ++accepted_;
      const std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { serve_(fd); });
    }
  });
}

TcpServer::~TcpServer() {
  stopping_ = true;
  acceptThread_.join();
  closeRaw(listenFd_);
  const std::lock_guard lock(mu_);
  for (auto& w : workers_) w.join();
}

// Below the systems' ranges of ports given to outgoing connections (Linux from 32768, Windows
// from 49152): the port is handed to the program under test later, and in between a connection
// of a test running beside it must not take it as its own local port. Nor may another test
// process pick it in between, as a bind and release alone would let it: each port given is
// locked in a file all test processes share, and one that another process holds is passed over.
// Without the file (it cannot be opened) ports are told apart within this process only.
std::uint16_t unusedPort() {
  static std::mutex mu;
  static std::mt19937 pick{std::random_device{}()};
  // A port is handed out once a process: a test that asks for two must get two.
  static std::set<std::uint16_t> given;
  std::uniform_int_distribution<int> below(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::uint16_t port = 0;
    {
      const std::lock_guard lock(mu);
      port = static_cast<std::uint16_t>(below(pick));
      if (!given.insert(port).second || !lockPortByte(port)) continue;
    }
    const SocketHandle fd = newSocket(AF_INET);
    if (fd == kNoSocket) break;
    auto sa = loopbackAddr(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    closeRaw(fd);
    if (free) return port;
  }
  const SocketHandle fd = newSocket(AF_INET);
  const std::uint16_t port = bindLoopback(fd);
  closeRaw(fd);
  return port;
}

SocketHandle listenLoopback(int backlog, std::uint16_t& port) {
  port = 0;
  return listenOn("127.0.0.1", port, backlog);
}

SocketHandle listenOn(const std::string& ip, std::uint16_t& port, int backlog) {
  const SocketHandle fd = newSocket(AF_INET);
  if (fd == kNoSocket) return kNoSocket;
#ifndef _WIN32
  // Windows would let a second socket bind the same port with this option.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
  auto sa = ipv4Addr(ip, port);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      ::listen(fd, backlog) != 0) {
    closeRaw(fd);
    return kNoSocket;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

SocketHandle acceptWithin(SocketHandle l, std::chrono::milliseconds timeout) {
  if (!readable(l, static_cast<int>(timeout.count()))) return kNoSocket;
  return acceptOne(l);
}

SocketHandle connectTo(std::uint16_t port) {
  const SocketHandle fd = newSocket(AF_INET);
  if (fd == kNoSocket) return kNoSocket;
  auto sa = loopbackAddr(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    closeRaw(fd);
    return kNoSocket;
  }
  return fd;
}

SocketHandle connectToV6(std::uint16_t port) {
  const SocketHandle fd = newSocket(AF_INET6);
  if (fd == kNoSocket) return kNoSocket;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    closeRaw(fd);
    return kNoSocket;
  }
  return fd;
}

SocketHandle startConnect(std::uint16_t port) { return startConnect("127.0.0.1", port); }

SocketHandle startConnect(const std::string& ip, std::uint16_t port) {
  const SocketHandle fd = newSocket(AF_INET);
  if (fd == kNoSocket) return kNoSocket;
  if (!setNonBlocking(fd)) {
    closeRaw(fd);
    return kNoSocket;
  }
  auto sa = ipv4Addr(ip, port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);  // in progress
  return fd;
}

std::uint16_t localPortOf(SocketHandle fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

std::uint16_t peerPortOf(SocketHandle fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

HeldListener::HeldListener(const std::string& ip, std::uint16_t port) : ip_(ip), port_(port) {
  // A backlog of 0 leaves room for one connection in the queue.
  fd_ = listenOn(ip, port_, 0);
  if (fd_ == kNoSocket) throw std::runtime_error("cannot listen on " + addr());
}

HeldListener::~HeldListener() {
  release();
  for (const SocketHandle fd : taken_) closeRaw(fd);
  closeRaw(fd_);
}

bool HeldListener::hold() {
  if (filler_ != kNoSocket) return true;
  filler_ = startConnect(ip_, port_);
  if (filler_ == kNoSocket) return false;
  fillerPort_ = localPortOf(filler_);
  // In the queue once the handshake is done.
  return waitFor([&] { return peerPortOf(filler_) != 0; }, std::chrono::seconds(10));
}

void HeldListener::release() {
  if (filler_ == kNoSocket) return;
  closeRaw(filler_);
  filler_ = kNoSocket;
  // The queue is first in, first out: the filler comes first unless it never got in.
  for (int i = 0; i < 8; ++i) {
    const SocketHandle fd = acceptWithin(fd_, std::chrono::milliseconds(100));
    if (fd == kNoSocket) break;
    if (peerPortOf(fd) == fillerPort_) {
      closeRaw(fd);
      break;
    }
    taken_.push_back(fd);
  }
  fillerPort_ = 0;
}

void HeldListener::discardPending() {
  for (const SocketHandle fd : taken_) closeRaw(fd);
  taken_.clear();
  for (SocketHandle fd = acceptWithin(fd_, std::chrono::milliseconds(0)); fd != kNoSocket;
       fd = acceptWithin(fd_, std::chrono::milliseconds(0))) {
    closeRaw(fd);
  }
}

SocketHandle HeldListener::take(std::chrono::milliseconds timeout) {
  if (!taken_.empty()) {
    const SocketHandle fd = taken_.front();
    taken_.erase(taken_.begin());
    return fd;
  }
  return acceptWithin(fd_, timeout);
}

void closeSocket(SocketHandle fd) { closeRaw(fd); }

void shutdownSend(SocketHandle fd) { ::shutdown(fd, kShutSend); }

void shutdownBoth(SocketHandle fd) { ::shutdown(fd, kShutBoth); }

bool sendAll(SocketHandle fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1U << 30U));
    const auto n = ::send(fd, p, chunk, kSendFlags);
    if (n < 0 && interrupted()) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool sendUrgent(SocketHandle fd, char byte) {
  for (;;) {
    const auto n = ::send(fd, &byte, 1, MSG_OOB | kSendFlags);
    if (n < 0 && interrupted()) continue;
    return n == 1;
  }
}

void readUrgentInline(SocketHandle fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, reinterpret_cast<const char*>(&on), sizeof on);
}

long long recvSome(SocketHandle fd, void* buf, std::size_t size) {
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1U << 30U));
  for (;;) {
    const auto n = ::recv(fd, static_cast<char*>(buf), chunk, 0);
    if (n < 0 && interrupted()) continue;
    return n;
  }
}

std::string recvAll(SocketHandle fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const long long n = recvSome(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string recvN(SocketHandle fd, std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    const long long got = recvSome(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

void closeWithReset(SocketHandle fd) {
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
  closeRaw(fd);
}

void setRecvTimeout(SocketHandle fd, std::chrono::milliseconds timeout) {
#ifdef _WIN32
  const DWORD ms = static_cast<DWORD>(timeout.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

void echo(SocketHandle fd) {
  setRecvTimeout(fd, std::chrono::seconds(60));
  sendAll(fd, recvAll(fd));
  closeSocket(fd);
}

std::string randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFFU);
  return out;
}

std::uint64_t hashBytes(const std::string& s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace pf::test
