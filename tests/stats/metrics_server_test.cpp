/*
 * Starts the metrics server on a loopback port picked by the system and talks to it as a raw TCP
 * client, so status lines, headers and body are compared as the bytes received. A test publishes a
 * text and then asks for it, each request on a connection of its own. The other tests keep idle
 * connections open beside working ones, and try addresses where starting must fail with a message.
 */
#include "stats/metrics_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/loopback.h"

using namespace pf::stats;
using namespace pf::test;

namespace {

std::uint16_t portOf(const MetricsServer& s) {
  const std::string a = s.address();
  return static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

// A failed connection comes back as text, so the caller's comparison fails and shows it in place
// of a status line.
std::string ask(std::uint16_t port, const std::string& request) {
  const SocketHandle c = connectTo(port);
  if (c == kNoSocket) return "no connection";
  setRecvTimeout(c, std::chrono::seconds(20));
  sendAll(c, request);
  std::string answer = recvAll(c);
  closeSocket(c);
  return answer;
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(StatsMetricsServer, ServesOnlyGetMetrics) {
  std::string error;
  auto server = MetricsServer::start("127.0.0.1:0", error);
  ASSERT_NE(server, nullptr) << error;
  server->publish("portforward_process_starts_total 3\n");
  const std::uint16_t port = portOf(*server);

  const std::string ok = ask(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(statusLine(ok), "HTTP/1.1 200 OK");
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  // The length counts the final line feed: 34 characters of metric and value, and one more.
  EXPECT_NE(ok.find("Content-Length: 35\r\n"), std::string::npos);
  EXPECT_EQ(ok.substr(ok.find("\r\n\r\n") + 4), "portforward_process_starts_total 3\n");

  server->publish("portforward_process_starts_total 4\n");
  // The second publish must replace the first text, and neither a query string nor HTTP/1.0
  // changes the answer.
  const std::string later = ask(port, "GET /metrics?x=1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(later.substr(later.find("\r\n\r\n") + 4), "portforward_process_starts_total 4\n");

  const struct {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /metrics/../etc HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusLine(ask(port, c.request)), c.status);
}

// Clients that send nothing, or half a request, take none of the answers from the others, and
// are closed after their time.
TEST(StatsMetricsServer, SilentClientsDoNotHoldOthersUp) {
  std::string error;
  auto server = MetricsServer::start("127.0.0.1:0", error);
  ASSERT_NE(server, nullptr) << error;
  server->publish("x 1\n");
  const std::uint16_t port = portOf(*server);
  std::vector<SocketHandle> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(connectTo(port));
    // Even-numbered clients stop in the middle of the request line, odd ones send nothing; both
    // kinds stay connected during the requests below.
    if (i % 2 == 0) sendAll(silent.back(), std::string("GET /met"));
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(statusLine(ask(port, "GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
    server->publish("x " + std::to_string(i) + "\n");
  }
  // The silent ones are closed without an answer once their time is up.
  setRecvTimeout(silent[0], std::chrono::seconds(30));
  EXPECT_EQ(recvAll(silent[0]), "");
  for (const auto s : silent) closeSocket(s);
}

TEST(StatsMetricsServer, RefusesAddressesItCannotListenOn) {
  std::string error;
  for (const char* bad : {"127.0.0.1", "127.0.0.1:99999", "nosuch.example:9469", "127.0.0.1:x"}) {
    // Emptied each time, so that a message left by the previous address cannot pass for this
    // one's.
    error.clear();
    EXPECT_EQ(MetricsServer::start(bad, error), nullptr) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  auto first = MetricsServer::start("127.0.0.1:0", error);
  ASSERT_NE(first, nullptr);
  // The address holds the port actually bound, and the first server is still alive, so the port is
  // taken.
  EXPECT_EQ(MetricsServer::start(first->address(), error), nullptr);
}

}  // namespace
