// Serves the latest metrics at GET /metrics over HTTP, on a thread of its own: the follower only
// hands over a finished text, so no client, however slow, holds it up.
#pragma once

#include <memory>
#include <string>

namespace pf::stats {

class MetricsServer {
 public:
  // Listens on `address` ("127.0.0.1:9469", "[::1]:9469"); nothing, and the reason, when it
  // cannot.
  static std::unique_ptr<MetricsServer> start(const std::string& address, std::string& error);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Replaces the text that GET /metrics answers with.
  void publish(std::string metrics);
  // The address it listens on, with the port the system chose for port 0.
  std::string address() const;

 private:
  struct State;
  explicit MetricsServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pf::stats
