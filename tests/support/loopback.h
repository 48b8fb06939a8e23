// Loopback fixtures for tests: TCP targets and clients on 127.0.0.1.
// They build on Linux and on Windows (Winsock) alike.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pf::test {

// A socket descriptor: a file descriptor on POSIX, a Winsock SOCKET on Windows.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kNoSocket = ~SocketHandle{0};  // INVALID_SOCKET
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

// Polls `done` until it holds or `timeout` passes; returns its last value.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A listening socket on 127.0.0.1 at a port the system picks. Each accepted connection is
// handed to `serve` on a thread of its own, which owns the descriptor and must close it.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(SocketHandle fd)> serve);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  SocketHandle listenFd_ = kNoSocket;
  std::uint16_t port_ = 0;
  std::function<void(SocketHandle)> serve_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// A listener that hands out its connections one at a time and can hold off handshakes: held,
// its accept queue is full with a connection of its own, so handshakes to it are dropped and
// their connects stay under way, as with a host that does not answer. That is Linux's way, and
// Wine's, whose sockets are Linux's; Windows itself refuses a connect to a full queue.
class HeldListener {
 public:
  // On the IPv4 loopback address `ip` at `port` (0: the system picks); throws
  // std::runtime_error when it cannot listen.
  explicit HeldListener(const std::string& ip = "127.0.0.1", std::uint16_t port = 0);
  ~HeldListener();
  HeldListener(const HeldListener&) = delete;
  HeldListener& operator=(const HeldListener&) = delete;
  std::uint16_t port() const { return port_; }
  std::string addr() const { return ip_ + ":" + std::to_string(port_); }

  // Fills the accept queue; true once it is full.
  bool hold();
  // Takes the connection that filled the queue away again.
  void release();
  // Closes the connections waiting to be taken.
  void discardPending();
  // The next connection within `timeout`, or kNoSocket; the caller owns it.
  SocketHandle take(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::string ip_;
  std::uint16_t port_ = 0;
  SocketHandle fd_ = kNoSocket;
  SocketHandle filler_ = kNoSocket;  // the connect that fills the queue while held
  std::uint16_t fillerPort_ = 0;
  std::vector<SocketHandle> taken_;  // accepted while looking for the filler
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
std::uint16_t unusedPort();

// A blocking connection to 127.0.0.1:port, or kNoSocket.
SocketHandle connectTo(std::uint16_t port);

// A blocking connection to [::1]:port, or kNoSocket (also where there is no IPv6 loopback).
SocketHandle connectToV6(std::uint16_t port);

// A socket on 127.0.0.1 listening with `backlog` at a port the system picks (set in `port`),
// or kNoSocket.
SocketHandle listenLoopback(int backlog, std::uint16_t& port);

// A socket listening with `backlog` on the IPv4 address `ip` at `port` (0: the system picks;
// the port bound is set in `port`), or kNoSocket.
SocketHandle listenOn(const std::string& ip, std::uint16_t& port, int backlog);

// The next connection on the listening socket `l` within `timeout`, or kNoSocket.
SocketHandle acceptWithin(SocketHandle l, std::chrono::milliseconds timeout);

// A non-blocking connect to 127.0.0.1:port, started and left in progress; kNoSocket when no
// socket could be made.
SocketHandle startConnect(std::uint16_t port);
SocketHandle startConnect(const std::string& ip, std::uint16_t port);

// The local and the remote port of a connection (0 when unknown, or not connected yet).
std::uint16_t localPortOf(SocketHandle fd);
std::uint16_t peerPortOf(SocketHandle fd);

void closeSocket(SocketHandle fd);

// Ends sending (an orderly end of stream for the peer), or both directions.
void shutdownSend(SocketHandle fd);
void shutdownBoth(SocketHandle fd);

bool sendAll(SocketHandle fd, const void* data, std::size_t size);
inline bool sendAll(SocketHandle fd, const std::string& s) {
  return sendAll(fd, s.data(), s.size());
}

// Sends one urgent (out-of-band, MSG_OOB) byte.
bool sendUrgent(SocketHandle fd, char byte);

// Has urgent bytes that arrive read in line with the others (SO_OOBINLINE), as any other byte.
void readUrgentInline(SocketHandle fd);

// One receive: the bytes read, 0 at end of stream, negative on an error (time-outs included).
long long recvSome(SocketHandle fd, void* buf, std::size_t size);

// Reads until end of stream or an error; returns what arrived.
std::string recvAll(SocketHandle fd);

// Reads exactly `n` bytes unless the stream ends first.
std::string recvN(SocketHandle fd, std::size_t n);

// Closes with a reset instead of an orderly end.
void closeWithReset(SocketHandle fd);

// Sets a receive time-out so a test cannot hang on a silent peer.
void setRecvTimeout(SocketHandle fd, std::chrono::milliseconds timeout);

// A target that answers each connection with what it sent: reads until the peer ends its stream
// (or 60 s pass without a byte), sends it all back and closes. A TcpServer's `serve`.
void echo(SocketHandle fd);

// Deterministic pseudo-random bytes.
std::string randomBytes(std::size_t n, std::uint32_t seed);

// FNV-1a hash of a byte string, for comparing large transfers.
std::uint64_t hashBytes(const std::string& s);

}  // namespace pf::test
