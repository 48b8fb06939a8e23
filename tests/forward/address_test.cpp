#include "forward/address.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "forward/dial.h"
#include "forward/listen.h"

using namespace std::string_literals;

namespace pf {
using namespace pf::forward;
namespace {

TEST(SplitHostPort, TableOfAddresses) {
  struct Case {
    const char* addr;
    const char* host;  // nullptr: an error is expected
    const char* portOrError;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080"},
      {"localhost:http", "localhost", "http"},
      {":22", "", "22"},
      {"[::1]:443", "::1", "443"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"host:", "host", ""},
      {"127.0.0.1", nullptr, "address 127.0.0.1: missing port in address"},
      {"", nullptr, "address : missing port in address"},
      {"::1:80", nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, "address [::1]: missing port in address"},
      {"[::1]80", nullptr, "address [::1]80: missing port in address"},
      {"[::1]:80:90", nullptr, "address [::1]:80:90: too many colons in address"},
      {"[::1:80", nullptr, "address [::1:80: missing ']' in address"},
      {"a[b:80", nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto got = splitHostPort(c.addr);
    if (c.host == nullptr) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), c.portOrError);
    } else {
      ASSERT_TRUE(std::holds_alternative<HostPort>(got));
      EXPECT_EQ(std::get<HostPort>(got).host, c.host);
      EXPECT_EQ(std::get<HostPort>(got).port, c.portOrError);
    }
  }
}

TEST(ParsePort, NumbersServicesAndErrors) {
  EXPECT_EQ(std::get<std::uint16_t>(parsePort("0")), 0);
  EXPECT_EQ(std::get<std::uint16_t>(parsePort("")), 0);
  EXPECT_EQ(std::get<std::uint16_t>(parsePort("65535")), 65535);
  EXPECT_EQ(std::get<std::string>(parsePort("65536")), "address 65536: invalid port");
  EXPECT_EQ(std::get<std::string>(parsePort("no-such-service-x")),
            "lookup tcp/no-such-service-x: unknown port");
  const auto http = parsePort("http");
  if (std::holds_alternative<std::uint16_t>(http)) {
    EXPECT_EQ(std::get<std::uint16_t>(http), 80);
  } else {
    GTEST_SKIP() << "no service list on this machine";
  }
}

// The texts Linux's converter takes, and no others, are literals on every platform; what is
// not a literal is looked up as a name.
TEST(ParseIp, TheSameLiteralsOnEveryPlatform) {
  struct Case {
    std::string host;
    const char* ip;  // the address without its zone; nullptr: not a literal
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.0", "10.0.0.0"},
      {"1.2.3", nullptr},
      {"1.2", nullptr},
      {"16909060", nullptr},
      {"1.2.3.4.5", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.04", nullptr},
      {"1.2.3.00", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.3.1000", nullptr},
      {"1.2.3.-1", nullptr},
      {"1..2.3", nullptr},
      {".1.2.3.4", nullptr},
      {"1.2.3.4.", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"0x7f000001", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"1.2.3.4%1", nullptr},
      {"\xef\xbc\x91.2.3.4", nullptr},  // a full-width digit
      {"::1", "::1"},
      {"::", "::"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"0001:0:0:0:0:0:0:00AB", "1::ab"},
      {"FE80::ABCD", "fe80::abcd"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"::ffff:01.2.3.4", nullptr},
      {"::ffff:1.2.3", nullptr},
      {"::ffff:1.2.3.4:1", nullptr},
      {"::1.2.3.4.5", nullptr},
      {"1::2::3", nullptr},
      {":::", nullptr},
      {":1", nullptr},
      {"1:", nullptr},
      {"::1:", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},  // "::" stands for no group at all
      {"12345::1", nullptr},
      {"g::1", nullptr},
      {"[::1]", nullptr},
      {" ::1", nullptr},
      {"::1 ", nullptr},
      {"fe80::1%1", "fe80::1"},
      {"fe80::1%lo", "fe80::1"},
      {"::1%eth0", "::1"},
      {"fe80::1%", "fe80::1"},
      {"fe80::1%%", "fe80::1"},
      {"fe80::1x%1", nullptr},
      {"%1", nullptr},
      {"", nullptr},
      {"localhost", nullptr},
      {"a", nullptr},
      {"dead:beef", nullptr},
      {"1.2.3.4.example", nullptr},
      {"1.2.3.4\0junk"s, nullptr},
      {"::1\0"s, nullptr},
      {"fe80::1%lo\0x"s, nullptr},
      {"fe80::1%l\to", nullptr},
      {"1.2.3.4\n", nullptr},
      {"1.2.3.4\x7f", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto ip = parseIp(c.host);
    if (c.ip == nullptr) {
      EXPECT_FALSE(ip.has_value()) << ip->to_string();
      continue;
    }
    ASSERT_TRUE(ip.has_value());
    const auto bare =
        ip->is_v6() ? asio::ip::address(asio::ip::address_v6(ip->to_v6().to_bytes())) : *ip;
    EXPECT_EQ(bare.to_string(), c.ip);
  }
  // A numeric zone is the interface index itself.
  EXPECT_EQ(parseIp("fe80::1%7")->to_v6().scope_id(), 7U);
  EXPECT_EQ(parseIp("::1")->to_v6().scope_id(), 0U);
}

// "[v6]:port" and the rest as the relay's fast path for literals sees them.
TEST(LiteralEndpoint, BracketsAndLiteralsOnly) {
  struct Case {
    const char* addr;
    const char* endpoint;  // nullptr: no literal, a lookup or an error instead
  };
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"[::1]:443", "[::1]:443"},
      {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
      {"[1.2.3.4]:80", "1.2.3.4:80"},
      {":22", "127.0.0.1:22"},
      {"[::1]", nullptr},
      {"::1:80", nullptr},
      {"[::1]:80:90", nullptr},
      {"1.2.3:80", nullptr},
      {"[1::2::3]:80", nullptr},
      {"localhost:80", nullptr},
      {"1.2.3.4:65536", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const Target target{c.addr};
    const auto* ep = target.endpoint();
    if (c.endpoint == nullptr) {
      EXPECT_EQ(ep, nullptr);
      continue;
    }
    ASSERT_NE(ep, nullptr);
    const auto ip = ep->address();
    EXPECT_EQ((ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string()) + ":" +
                  std::to_string(ep->port()),
              c.endpoint);
  }
}

// Addresses holding NUL or another control byte, beside a listener that the address cut short
// at its NUL would reach.
class ControlBytes : public testing::Test {
 protected:
  ControlBytes() : listener_(ctx_, {asio::ip::address_v4::loopback(), 0}) {}

  std::string port() const { return std::to_string(listener_.local_endpoint().port()); }

  template <typename T>
  T run(asio::awaitable<T> op) {
    auto f = asio::co_spawn(ctx_, std::move(op), asio::use_future);
    ctx_.restart();
    ctx_.run_for(std::chrono::seconds(30));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
  }

  std::string dialError(const std::string& addr) {
    const Target target{addr};
    auto r = run(dial(ctx_.get_executor(), target, std::chrono::seconds(10)));
    EXPECT_FALSE(r.conn.has_value());
    return r.error;
  }

  std::string listenError(const std::string& addr) {
    auto r = run(listenTcp(addr));
    EXPECT_FALSE(r.acceptor.has_value()) << r.acceptor->local_endpoint();
    return r.error;
  }

  asio::io_context ctx_;
  asio::ip::tcp::acceptor listener_;
};

// Such a host is a name that does not resolve, and it never reaches the system's resolver.
TEST_F(ControlBytes, InTheHostNoSuchHost) {
  const std::string hosts[] = {"127.0.0.1\0junk"s, "localhost\0"s, "\0"s,          "127.0.0.1\t"s,
                               "local\nhost"s,     "::1\0"s,       "fe80::1%lo\0"s};
  for (const std::string& host : hosts) {
    const std::string bracketed = host.find(':') == std::string::npos ? host : "[" + host + "]";
    SCOPED_TRACE(bracketed);
    EXPECT_EQ(dialError(bracketed + ":" + port()), "dial tcp: lookup " + host + ": no such host");
    EXPECT_EQ(listenError(bracketed + ":0"), "listen tcp: lookup " + host + ": no such host");
  }
}

// Such a port is a service name that the service list does not hold.
TEST_F(ControlBytes, InThePortUnknownPort) {
  const std::string ports[] = {port() + "\0"s, "http\0junk"s, "\0"s, "ht\x01tp"s};
  for (const std::string& p : ports) {
    SCOPED_TRACE(p);
    EXPECT_EQ(std::get<std::string>(parsePort(p)), "lookup tcp/" + p + ": unknown port");
    EXPECT_EQ(dialError("127.0.0.1:" + p), "dial tcp: lookup tcp/" + p + ": unknown port");
    EXPECT_EQ(listenError("127.0.0.1:" + p), "listen tcp: lookup tcp/" + p + ": unknown port");
  }
}

}  // namespace
}  // namespace pf
