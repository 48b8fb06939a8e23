#include "check/check.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/rules.h"
#include "forward/address.h"
#include "log/quote.h"
#include "log/utf8.h"

namespace pf::check {

namespace {

using asio::ip::tcp;
using forward::AddressProblem;
using forward::HostName;
using forward::Unusable;

enum class Role { listen, dial };

constexpr std::string_view bom = "\xEF\xBB\xBF";

// Where an address leads: its endpoints, or a host name that was not looked up.
struct Place {
  std::vector<tcp::endpoint> endpoints;
  std::string name;  // lower case
  std::uint16_t port = 0;
  bool known = false;  // false: unusable, or a lookup failed
};

struct RuleState {
  std::size_t line = 0;
  std::size_t number = 0;  // 1-based, as the forwarder counts its rules
  Place listen;
  Place target;
  bool listenUsable = false;
};

class Checker {
 public:
  explicit Checker(const Probes& probes) : probes_(probes) {}

  Report run(std::string_view content);

 private:
  void add(std::size_t line, Level level, std::string text) {
    report_.findings.push_back(Finding{line, level, std::move(text)});
  }

  void checkEncoding(std::string_view content);
  void checkLine(std::size_t number, std::string_view line);
  void checkRule(std::size_t line, const app::LineFate& fate);
  Place checkAddress(std::size_t line, Role role, const std::string& addr);
  void checkHostName(std::size_t line, Role role, const std::string& addr, const HostName& name,
                     Place& place);
  void checkDuplicates();
  void checkLoops();
  void checkBinds();
  void finish();

  const Probes& probes_;
  Report report_;
  std::vector<RuleState> rules_;
};

// Whether `line`, a piece of `content`, is its last.
bool atEnd(std::string_view content, std::string_view line) {
  return line.data() + line.size() == content.data() + content.size();
}

std::string_view roleText(Role role) { return role == Role::listen ? "listen address" : "target"; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isPrintableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string ruleRef(const RuleState& r) {
  return "rule " + std::to_string(r.number) + " (line " + std::to_string(r.line) + ")";
}

// Why a line of one field, or of three and more, is not a rule, in the words of the mistake
// that most likely made it.
std::string whyNotARule(std::string_view line, std::size_t fields) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string> why;
  if (line.find('\0') != std::string_view::npos) {
    why.emplace_back("NUL bytes, as a file saved as UTF-16 or UTF-32 holds");
  } else if (fields == 1) {
    if (line.find('\t') != std::string_view::npos) {
      why.emplace_back("a tab between the addresses; use one space");
    } else if (line.find("\xC2\xA0") != std::string_view::npos ||
               line.find("\xE3\x80\x80") != std::string_view::npos) {
      why.emplace_back(
          "a non-breaking or full-width space between the addresses; use a plain space");
    } else {
      why.emplace_back("only one address; a rule is a listen address, one space, a target address");
    }
  } else {
    if (line.front() == ' ') why.emplace_back("a space before the listen address; remove it");
    if (line.back() == ' ') {
      why.emplace_back(
          "a space at the end of the line (cmd's echo writes one before >); remove it");
    }
    auto inner = line;
    while (inner.starts_with(' ')) inner.remove_prefix(1);
    while (inner.ends_with(' ')) inner.remove_suffix(1);
    if (inner.find("  ") != std::string_view::npos) {
      why.emplace_back("two spaces between the addresses; use one");
    }
    if (why.empty()) {
      why.push_back(std::to_string(fields) +
                    " addresses; a rule has two, a listen address and a target address");
    }
  }
  std::string text = "not a rule (" + plural(fields, "field", "fields") + ", a rule has 2): ";
  for (std::size_t i = 0; i < why.size(); ++i) text += (i == 0 ? "" : "; ") + why[i];
  return text;
}

// The address of a listening socket covers `ep` when they share the port and the address, or
// the listening one is every address of a family that `ep` belongs to (IPv6's covers IPv4).
bool covers(const tcp::endpoint& listening, const tcp::endpoint& ep) {
  if (listening.port() != ep.port()) return false;
  const auto a = listening.address();
  const auto b = ep.address();
  if (a == b) return true;
  return a.is_unspecified() && (a.is_v6() || b.is_v4());
}

// Port 0 is a port the system picks: it meets no other.
bool clash(const Place& a, const Place& b) {
  if (!a.known || !b.known || a.port == 0 || b.port == 0) return false;
  if (!a.name.empty() || !b.name.empty()) return a.name == b.name && a.port == b.port;
  for (const auto& x : a.endpoints) {
    for (const auto& y : b.endpoints) {
      if (covers(x, y) || covers(y, x)) return true;
    }
  }
  return false;
}

// Whether a connect to `target` reaches a socket listening at `listen` on this machine.
bool reaches(const Place& target, const Place& listen) {
  if (!target.known || !listen.known || target.port == 0 || listen.port == 0) return false;
  if (!target.name.empty() || !listen.name.empty()) {
    return target.name == listen.name && target.port == listen.port;
  }
  for (const auto& t : target.endpoints) {
    for (const auto& l : listen.endpoints) {
      if (t.port() != l.port()) continue;
      if (t.address() == l.address()) return true;
      const bool local = t.address().is_loopback() || t.address().is_unspecified();
      if (local && (l.address().is_unspecified() || t.address().is_unspecified())) return true;
    }
  }
  return false;
}

std::string endpointsText(const std::vector<tcp::endpoint>& eps) {
  std::string text;
  const std::size_t shownCount = std::min<std::size_t>(eps.size(), 4);
  for (std::size_t i = 0; i < shownCount; ++i) {
    if (i != 0) text += ", ";
    text += eps[i].address().to_string();
  }
  if (eps.size() > shownCount) text += " and " + std::to_string(eps.size() - shownCount) + " more";
  return text;
}

Report Checker::run(std::string_view content) {
  checkEncoding(content);
  app::Lines lines(content);
  std::string_view line;
  std::size_t number = 0;
  while (lines.next(line)) {
    ++number;
    // The empty piece after the last line feed (or of an empty file) is no line an editor shows.
    if (line.empty() && atEnd(content, line)) break;
    checkLine(number, line);
  }
  checkDuplicates();
  checkLoops();
  checkBinds();
  finish();
  return std::move(report_);
}

void Checker::checkEncoding(std::string_view content) {
  const auto starts = [&](std::string_view prefix) { return content.starts_with(prefix); };
  using namespace std::string_view_literals;
  std::string wide;
  if (starts("\x00\x00\xFE\xFF"sv)) {
    wide = "UTF-32 (it begins with 00 00 FE FF)";
  } else if (starts("\xFF\xFE\x00\x00"sv)) {
    wide = "UTF-32 (it begins with FF FE 00 00)";
  } else if (starts("\xFF\xFE"sv)) {
    wide = "UTF-16 (it begins with FF FE)";
  } else if (starts("\xFE\xFF"sv)) {
    wide = "UTF-16 (it begins with FE FF)";
  }
  if (!wide.empty()) {
    add(1, Level::warning,
        "the file is " + wide +
            ", as PowerShell 5.1's > and Notepad's \"Unicode\" write it, but the forwarder "
            "reads UTF-8: save it as UTF-8");
  } else if (starts(bom)) {
    add(1, Level::warning,
        "the file begins with a byte-order mark (U+FEFF), which the forwarder keeps in the first "
        "line: save it as UTF-8 without BOM");
  }
  app::Lines lines(content);
  std::string_view line;
  std::size_t number = 0;
  std::size_t firstNul = 0;
  std::size_t firstInvalid = 0;
  std::size_t invalidLines = 0;
  std::size_t firstCrLf = 0;
  while (lines.next(line)) {
    ++number;
    if (firstNul == 0 && line.find('\0') != std::string_view::npos) firstNul = number;
    if (!logging::validUtf8(line)) {
      if (firstInvalid == 0) firstInvalid = number;
      ++invalidLines;
    }
    if (firstCrLf == 0 && !atEnd(content, line) && line.ends_with('\r')) firstCrLf = number;
  }
  if (wide.empty() && firstNul != 0) {
    add(firstNul, Level::warning,
        "the file holds NUL bytes, as UTF-16 and UTF-32 files do: save it as UTF-8");
  } else if (wide.empty() && firstInvalid != 0) {
    std::string text = "invalid UTF-8";
    if (invalidLines > 1) text += " (first of " + std::to_string(invalidLines) + " lines)";
    add(firstInvalid, Level::warning,
        text + ": the forwarder reads each bad byte as U+FFFD; save the file as UTF-8");
  }
  if (firstCrLf != 0) {
    add(firstCrLf, Level::note, "CR LF line ends: fine, the forwarder drops the carriage returns");
  }
}

void Checker::checkLine(std::size_t number, std::string_view line) {
  const auto fate = app::lineFate(line);
  switch (fate.kind) {
    case app::LineKind::comment: {
      const auto before = line.substr(0, line.find('#'));
      auto candidate = before;
      while (candidate.ends_with(' ')) candidate.remove_suffix(1);
      if (app::lineFate(candidate).kind == app::LineKind::rule) {
        add(number, Level::warning,
            "a comment, so the rule before \"#\" is ignored: put the remark on a line of its own");
      } else {
        add(number, Level::note, "comment, ignored");
      }
      return;
    }
    case app::LineKind::blank:
      add(number, Level::note, "blank line, ignored");
      return;
    case app::LineKind::fieldCount:
      add(number, Level::error, whyNotARule(line, fate.fieldCount));
      return;
    case app::LineKind::rule:
      checkRule(number, fate);
      return;
  }
}

void Checker::checkRule(std::size_t line, const app::LineFate& fate) {
  RuleState r;
  r.line = line;
  r.number = report_.rules.size() + 1;
  report_.rules.push_back(CheckedRule{line, fate.listen, fate.target, true});
  add(line, Level::note,
      "rule " + std::to_string(r.number) + ": " + shown(fate.listen) + " ----> " +
          shown(fate.target));
  r.listen = checkAddress(line, Role::listen, fate.listen);
  r.listenUsable = r.listen.known;
  r.target = checkAddress(line, Role::dial, fate.target);
  rules_.push_back(std::move(r));
}

Place Checker::checkAddress(std::size_t line, Role role, const std::string& addr) {
  Place place;
  const std::string what = std::string("the ") + std::string(roleText(role)) + " " + shown(addr);
  const auto parsed = role == Role::listen ? forward::parseTarget(forward::AddressUse::listen, addr)
                                           : forward::Target(addr).parsed();
  if (addr.find('\0') != std::string::npos) {
    // Whatever else is wrong with it, the NUL bytes say how it came about.
    add(line, Level::error,
        std::string("the ") + std::string(roleText(role)) +
            " holds NUL bytes, as a file saved as UTF-16 or UTF-32 does");
    return place;
  }
  if (const auto* bad = std::get_if<Unusable>(&parsed)) {
    std::string port;
    const auto split = forward::splitAddress(addr);
    if (const auto* hp = std::get_if<forward::HostPort>(&split)) port = hp->port;
    std::string text;
    switch (bad->problem) {
      case AddressProblem::missingPort:
        text = what + " has no port: write host:port";
        break;
      case AddressProblem::missingBracket:
        text = what + " has a \"[\" without its \"]\"";
        break;
      case AddressProblem::unexpectedBracket:
        text = what +
               " has a \"[\" or \"]\" out of place: brackets go around an IPv6 address, "
               "as in [::1]:80";
        break;
      case AddressProblem::tooManyColons:
        text = what + " has too many colons: put an IPv6 address in brackets, as in [::1]:80";
        break;
      case AddressProblem::invalidPort:
        text = what + ": port " + port + " is out of range (at most 65535)";
        break;
      case AddressProblem::unknownPort:
        if (forward::hasControlByte(port)) {
          text = what + ": the port holds a control character, such as a tab";
        } else {
          text = what + ": " + shown(port) +
                 " is neither a port number nor a service name this system knows";
        }
        break;
      case AddressProblem::controlByte:
        text = what + ": the host holds a control character, such as a tab";
        break;
      case AddressProblem::missingAddress:
        text = "the target is empty: every connection to this rule will fail";
        break;
    }
    add(line, Level::error, text);
    return place;
  }
  if (const auto* ep = std::get_if<tcp::endpoint>(&parsed)) {
    place.endpoints = {*ep};
    place.port = ep->port();
    place.known = true;
    if (role == Role::listen) {
      if (addr.empty()) {
        add(line, Level::note,
            "the listen address is empty: it listens on every address, on a port the system "
            "picks; is that what you meant?");
      } else if (ep->port() == 0) {
        add(line, Level::warning,
            what + " has port 0: the system picks a port, and no line of the log names it");
      }
    } else if (ep->port() == 0) {
      add(line, Level::error, what + " has port 0: every connection to it will fail");
    }
  } else {
    checkHostName(line, role, addr, std::get<HostName>(parsed), place);
  }
  if (role == Role::listen && place.known && place.port != 0 &&
      place.port < probes_.firstUnprivilegedPort) {
    add(line, Level::warning,
        "port " + std::to_string(place.port) + " is below " +
            std::to_string(probes_.firstUnprivilegedPort) +
            ": listening on it needs CAP_NET_BIND_SERVICE, which this process lacks (the "
            "packaged service has it)");
  }
  return place;
}

void Checker::checkHostName(std::size_t line, Role role, const std::string& addr,
                            const HostName& name, Place& place) {
  const std::string what = std::string("the ") + std::string(roleText(role)) + " " + shown(addr);
  const std::string& host = name.host;
  place.port = name.port;
  if (host.starts_with(bom)) {
    add(line, Level::error,
        std::string("the ") + std::string(roleText(role)) +
            " begins with a byte-order mark (U+FEFF), so it names no host: save the file as "
            "UTF-8 without BOM");
    return;
  }
  if (host.find_first_not_of("0123456789.") == std::string::npos) {
    add(line, Level::error,
        what + ": " + host +
            " is not an IPv4 address (four numbers from 0 to 255, no leading zeros)");
    return;
  }
  if (host.find(':') != std::string::npos) {
    add(line, Level::error, what + ": " + shown(host) + " is not an IPv6 address");
    return;
  }
  if (!std::all_of(host.begin(), host.end(), isHostNameChar)) {
    add(line, Level::warning,
        what + ": the host holds characters that no host name has; its lookup will likely fail");
  }
  place.known = true;
  if (!probes_.resolve) {
    place.name = lower(host);
    return;
  }
  auto found = probes_.resolve(role == Role::listen ? "listen" : "dial", name);
  if (const auto* why = std::get_if<std::string>(&found)) {
    add(line, Level::error, what + " does not resolve: " + *why);
    place.known = false;
    return;
  }
  auto& eps = std::get<std::vector<tcp::endpoint>>(found);
  add(line, Level::note, shown(host) + " is " + endpointsText(eps));
  if (role == Role::listen) {
    // A name listens on its first IPv4 address where it has one.
    const auto v4 = std::find_if(eps.begin(), eps.end(),
                                 [](const tcp::endpoint& e) { return e.address().is_v4(); });
    place.endpoints = {v4 != eps.end() ? *v4 : eps.front()};
  } else {
    place.endpoints = std::move(eps);
  }
}

void Checker::checkDuplicates() {
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (!clash(rules_[j].listen, rules_[i].listen)) continue;
      add(rules_[i].line, Level::error,
          "listens on the same address as " + ruleRef(rules_[j]) +
              ": one of the two will fail to listen");
      rules_[i].listenUsable = false;
      break;
    }
  }
}

void Checker::checkLoops() {
  const std::size_t n = rules_.size();
  std::vector<std::vector<std::size_t>> next(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (reaches(rules_[i].target, rules_[j].listen)) next[i].push_back(j);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (next[i].empty()) continue;
    // The shortest way from rule i back to itself, breadth first.
    std::vector<std::size_t> from(n, n);
    std::vector<std::size_t> queue = next[i];
    for (const auto j : next[i]) from[j] = i;
    bool loops = from[i] != n;
    for (std::size_t k = 0; k < queue.size() && !loops; ++k) {
      for (const auto j : next[queue[k]]) {
        if (from[j] != n) continue;
        from[j] = queue[k];
        if (j == i) {
          loops = true;
          break;
        }
        queue.push_back(j);
      }
    }
    if (!loops) {
      add(rules_[i].line, Level::note,
          "the target is where " + ruleRef(rules_[next[i].front()]) +
              " listens: connections go on through that rule");
      continue;
    }
    std::vector<std::size_t> path{i};
    for (std::size_t k = from[i]; k != i; k = from[k]) path.push_back(k);
    std::string text = "forwarding loop: rule " + std::to_string(rules_[i].number);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      text += " -> rule " + std::to_string(rules_[*it].number);
    }
    add(rules_[i].line, Level::error, text + "; the forwarder refuses its connections");
  }
}

void Checker::checkBinds() {
  if (!probes_.bind) return;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    if (!rules_[i].listenUsable) continue;
    if (auto why = probes_.bind(report_.rules[i].listen)) {
      add(rules_[i].line, Level::error, "cannot listen: " + *why);
    }
  }
}

void Checker::finish() {
  if (report_.rules.empty()) {
    add(0, Level::error, "no rule: the forwarder would start and forward nothing");
  }
  auto& findings = report_.findings;
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    const auto key = [](const Finding& f) {
      return f.line == 0 ? std::numeric_limits<std::size_t>::max() : f.line;
    };
    return key(a) < key(b);
  });
  for (const auto& f : findings) {
    if (f.level == Level::error) ++report_.errors;
    if (f.level == Level::warning) ++report_.warnings;
  }
  for (auto& rule : report_.rules) {
    rule.usable = std::none_of(findings.begin(), findings.end(), [&](const Finding& f) {
      return f.line == rule.line && f.level == Level::error;
    });
  }
}

}  // namespace

Report checkRules(std::string_view content, const Probes& probes) {
  return Checker(probes).run(content);
}

Report unreadable(std::string_view why) {
  Report report;
  report.findings.push_back(
      Finding{0, Level::error, "cannot read the rule file: " + std::string(why)});
  report.errors = 1;
  return report;
}

std::string shown(std::string_view addr) {
  if (!addr.empty() && isPrintableAscii(addr)) return std::string(addr);
  return logging::quote(addr);
}

}  // namespace pf::check
