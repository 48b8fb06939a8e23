// A DNS responder of the test's own on UDP port 53 of a loopback address, answering only the
// names the test gives it. Answers for held names wait until the test releases them.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pf::test {

class DnsResponder {
 public:
  // Binds a free address 127.53.x.y; throws std::runtime_error when none can be bound.
  DnsResponder();
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  const std::string& address() const { return address_; }

  // Answers A queries for `name` with `ipv4` and AAAA queries with no address; with `held` the
  // answers wait for release(). Other names get NXDOMAIN.
  void serve(const std::string& name, const std::string& ipv4, bool held = false);
  // The same with several addresses, answered in this order.
  void serve(const std::string& name, const std::vector<std::string>& ipv4s, bool held = false);
  // Sends the held answers and answers later queries for held names at once.
  void release();

  // A queries received for `name` so far.
  int queries(const std::string& name) const;
  // Answers waiting for release().
  int held() const;
  // Queries for names the test did not give.
  int unknown() const { return unknown_.load(); }

 private:
  struct Entry {
    std::vector<in_addr> ips;
    bool held = false;
  };
  struct Pending {
    sockaddr_in to{};
    std::vector<unsigned char> answer;
  };

  void run();
  void handle(const unsigned char* q, std::size_t n, const sockaddr_in& from);

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string address_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> names_;
  std::map<std::string, int> queries_;
  std::vector<Pending> pending_;
  bool released_ = false;
  std::atomic<int> unknown_{0};
  std::thread thread_;
};

// Resolver files that send a child's lookups to `dns` alone (its resolv.conf, "hosts: files dns",
// a hosts file naming only localhost), for one child set-up at a time.
class ResolverFiles {
 public:
  explicit ResolverFiles(const DnsResponder& dns);
  ~ResolverFiles();
  ResolverFiles(const ResolverFiles&) = delete;
  ResolverFiles& operator=(const ResolverFiles&) = delete;

  // A Child's set-up: mounts the files over the system's in a private mount namespace, or ends
  // the child with status 125. Check privateMountsAllowed() first.
  static void enter();

 private:
  std::string dir_;
};

}  // namespace pf::test
