/*
 * Gives tests a small DNS server on loopback and makes a child process use it for its lookups. A
 * thread waits for UDP queries and answers them from a table of names filled by the test; answers
 * for held names are queued until the test releases them. One mutex guards the table, the counts
 * and the queue, which the thread and the test share. The resolver part writes configuration files
 * naming the server's address, and the child binds them over the system's own before exec.
 */
#include "tests/support/dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

#include "tests/support/mounts.h"

namespace pf::test {

namespace {

constexpr std::uint16_t typeA = 1;
constexpr unsigned char rcodeNxDomain = 3;

std::uint16_t get16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

DnsResponder::DnsResponder() {
  std::random_device rd;
  // Port 53 is fixed because a nameserver line in resolv.conf carries an address without a port. A
  // random address in 127.53.x.y therefore keeps responders apart, and one already in use costs
  // only another attempt.
  for (int attempt = 0; attempt < 50 && fd_ < 0; ++attempt) {
    const std::string addr =
        "127.53." + std::to_string(1 + rd() % 250) + "." + std::to_string(1 + rd() % 250);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      fd_ = fd;
      address_ = addr;
    } else {
      ::close(fd);
    }
  }
  if (fd_ < 0) throw std::runtime_error("no loopback address for the DNS responder");
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  // Started last, since the thread polls both the socket and the pipe from its first moment.
  thread_ = std::thread([this] { run(); });
}

DnsResponder::~DnsResponder() {
  const char stop = 's';
  (void)!::write(wake_[1], &stop, 1);
  // The byte in the pipe ends the endless poll; the descriptors may be closed only after the join,
  // as the thread uses them until then.
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void DnsResponder::serve(const std::string& name, const std::string& ipv4, bool held) {
  serve(name, std::vector<std::string>{ipv4}, held);
}

// Names must be given in lower case and without a trailing dot, the form in which handle() looks
// them up. Serving a name again replaces its addresses and its held state.
void DnsResponder::serve(const std::string& name, const std::vector<std::string>& ipv4s,
                         bool held) {
  Entry e;
  for (const auto& ipv4 : ipv4s) {
    ::inet_pton(AF_INET, ipv4.c_str(), &e.ips.emplace_back());
  }
  e.held = held;
  const std::lock_guard lock(mu_);
  names_[name] = e;
}

void DnsResponder::release() {
  std::vector<Pending> out;
  {
    // Setting the flag and taking the queue under one lock leaves no gap: a held answer is either
    // queued before and sent below, or handle() sees the flag and sends it at once.
    const std::lock_guard lock(mu_);
    released_ = true;
    out.swap(pending_);
  }
  for (const auto& p : out) {
    ::sendto(fd_, p.answer.data(), p.answer.size(), 0, reinterpret_cast<const sockaddr*>(&p.to),
             sizeof p.to);
  }
}

// Counts type A queries for served names only; a name that is not served gives 0.
int DnsResponder::queries(const std::string& name) const {
  const std::lock_guard lock(mu_);
  const auto it = queries_.find(name);
  return it == queries_.end() ? 0 : it->second;
}

// Held answers of every type count here, so a lookup asking for both A and AAAA can add two.
int DnsResponder::held() const {
  const std::lock_guard lock(mu_);
  return static_cast<int>(pending_.size());
}

void DnsResponder::run() {
  unsigned char buf[1500];
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0) handle(buf, static_cast<std::size_t>(n), from);
  }
}

void DnsResponder::handle(const unsigned char* q, std::size_t n, const sockaddr_in& from) {
  // 12 bytes is the fixed DNS header; the top bit of byte 2 marks a response.
  if (n < 12 || (q[2] & 0x80) != 0 || get16(q + 4) != 1) return;  // one question, a query
  std::string name;
  std::size_t i = 12;
  while (i < n && q[i] != 0) {
    const std::size_t label = q[i];
    // The two top bits mark a compression pointer, which is not followed; the second test keeps
    // the label inside the packet.
    if ((label & 0xC0) != 0 || i + 1 + label > n) return;
    if (!name.empty()) name.push_back('.');
    for (std::size_t k = 0; k < label; ++k) {
      name.push_back(static_cast<char>(std::tolower(q[i + 1 + k])));
    }
    i += 1 + label;
  }
  if (i + 5 > n) return;
  // Skips the name's closing zero, two bytes of type and two of class. For foo.test the labels
  // start at 12 and 16, the zero is at 21 and the question ends at 26.
  const std::size_t questionEnd = i + 5;
  const std::uint16_t type = get16(q + i + 1);

  std::vector<unsigned char> a(q, q + questionEnd);
  a[2] = static_cast<unsigned char>(0x80 | (q[2] & 0x79) | 0x04);  // QR, opcode, AA, RD
  a[3] = 0x80;                                                     // RA
  // Only the header and question were copied, so the record counts must drop to zero; an EDNS
  // record in the query would otherwise be announced but absent.
  a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
  bool held = false;
  {
    const std::lock_guard lock(mu_);
    const auto it = names_.find(name);
    if (it == names_.end()) {
      ++unknown_;
      a[3] |= rcodeNxDomain;
    } else {
      if (type == typeA) {
        ++queries_[name];
        a[7] = static_cast<unsigned char>(it->second.ips.size());
        for (const in_addr& addr : it->second.ips) {
          // C0 0C points back to offset 12, the name in the question. Then come type A, class IN,
          // a TTL of 0 so that the answer is not cached, and the address length 4.
          const unsigned char rr[] = {0xC0, 0x0C, 0, typeA, 0, 1, 0, 0, 0, 0, 0, 4};
          a.insert(a.end(), rr, rr + sizeof rr);
          const auto* ip = reinterpret_cast<const unsigned char*>(&addr);
          a.insert(a.end(), ip, ip + 4);
        }
      }
      // AAAA and every other type: the name exists, with no such record.
      held = it->second.held && !released_;
      if (held) pending_.push_back(Pending{from, a});
    }
  }
  if (!held) {
    ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  }
}

namespace {

// Read by the child before exec; set before the child is started.
char gResolvConf[256];
char gNsswitch[256];
char gHosts[256];

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

ResolverFiles::ResolverFiles(const DnsResponder& dns) {
  char tmpl[] = "/tmp/pf-resolver-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  writeText(dir_ + "/resolv.conf", "nameserver " + dns.address() + "\n");
  writeText(dir_ + "/nsswitch.conf", "hosts: files dns\n");
  writeText(dir_ + "/hosts", "127.0.0.1 localhost\n");
  // The paths are formatted here so that enter() need not allocate memory, which is unsafe between
  // fork and exec when the parent has threads. They are shared by all instances: the last one
  // constructed decides.
  std::snprintf(gResolvConf, sizeof gResolvConf, "%s/resolv.conf", dir_.c_str());
  std::snprintf(gNsswitch, sizeof gNsswitch, "%s/nsswitch.conf", dir_.c_str());
  std::snprintf(gHosts, sizeof gHosts, "%s/hosts", dir_.c_str());
}

ResolverFiles::~ResolverFiles() {
  for (const char* f : {"/resolv.conf", "/nsswitch.conf", "/hosts"}) ::unlink((dir_ + f).c_str());
  ::rmdir(dir_.c_str());
}

void ResolverFiles::enter() {
  // The order matters: no file is bound unless the private mounts were entered first. On failure
  // the child exits with 125 and does not go on with the system's resolver files.
  if (!enterPrivateMounts() || !bindFile(gResolvConf, "/etc/resolv.conf") ||
      !bindFile(gNsswitch, "/etc/nsswitch.conf") || !bindFile(gHosts, "/etc/hosts")) {
    ::_exit(125);
  }
}

}  // namespace pf::test
