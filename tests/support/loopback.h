// Loopback fixtures for tests: temporary directories, TCP targets and clients on 127.0.0.1.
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

// Polls `done` until it holds or `timeout` passes; returns its last value.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A fresh directory under /tmp, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// The lines of `text`, without their line feeds.
std::vector<std::string> lines(const std::string& text);

// A listening socket on 127.0.0.1 at a port the system picks. Each accepted connection is
// handed to `serve` on a thread of its own, which owns the descriptor and must close it.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(int fd)> serve);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::function<void(int)> serve_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
std::uint16_t unusedPort();

// A blocking connection to 127.0.0.1:port, or -1.
int connectTo(std::uint16_t port);

bool sendAll(int fd, const void* data, std::size_t size);
inline bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

// Reads until end of stream or an error; returns what arrived.
std::string recvAll(int fd);

// Reads exactly `n` bytes unless the stream ends first.
std::string recvN(int fd, std::size_t n);

// Closes with a reset instead of an orderly end.
void closeWithReset(int fd);

// Sets a receive time-out so a test cannot hang on a silent peer.
void setRecvTimeout(int fd, std::chrono::milliseconds timeout);

// Deterministic pseudo-random bytes.
std::string randomBytes(std::size_t n, std::uint32_t seed);

// FNV-1a hash of a byte string, for comparing large transfers.
std::uint64_t hashBytes(const std::string& s);

}  // namespace pf::test
