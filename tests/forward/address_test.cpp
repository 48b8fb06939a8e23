#include "forward/address.h"

#include <gtest/gtest.h>

namespace pf {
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

TEST(ParseIp, LiteralsButNotNames) {
  EXPECT_TRUE(parseIp("127.0.0.1").has_value());
  EXPECT_TRUE(parseIp("::1").has_value());
  EXPECT_FALSE(parseIp("localhost").has_value());
  EXPECT_FALSE(parseIp("").has_value());
  EXPECT_FALSE(parseIp("1.2.3").has_value());
}

}  // namespace
}  // namespace pf
