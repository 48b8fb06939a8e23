#include "stats/analysis.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "log/line.h"
#include "log/messages.h"
#include "log/quote.h"
#include "log/utf8.h"

namespace pf::stats {

using logging::Level;
namespace text = logging::text;

namespace {

template <std::size_t N>
constexpr std::string_view sv(const char (&s)[N]) {
  return {s, N - 1};
}

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Equal bytes, compared eight at a time in place (the last word overlapping): short texts are
// compared without a call.
bool sameBytes(const char* a, const char* b, std::size_t n) {
  if (n < 8) return std::memcmp(a, b, n) == 0;
  std::uint64_t diff = load64(a + n - 8) ^ load64(b + n - 8);
  for (std::size_t i = 0; i + 8 < n; i += 8) diff |= load64(a + i) ^ load64(b + i);
  return diff == 0;
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && sameBytes(s.data(), p.data(), p.size());
}
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && sameBytes(s.data() + s.size() - p.size(), p.data(), p.size());
}
bool contains(std::string_view s, std::string_view p) {
  return s.find(p) != std::string_view::npos;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits as a number, saturating past 19 digits; nothing when empty, not all
// digits or with a leading zero.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return s.size() > 19 ? std::numeric_limits<std::uint64_t>::max() : v;
}

__extension__ using Wide = unsigned __int128;

// Both halves of the full product, folded: every bit of either factor reaches every bit.
inline std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
  const Wide r = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// Eight bytes at a time, each word folded on its own so that the products of one string are
// worked out side by side; the last word ends with the string, so there is no byte loop.
inline std::uint64_t hashBytes(const char* p, std::size_t n) {
  constexpr std::uint64_t k = 0x9e3779b97f4a7c15ULL;
  std::uint64_t h = n;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) h += fold(load64(p + i) ^ (i * 0xc2b2ae3d27d4eb4fULL + k), k);
  if (i < n) {
    std::uint64_t last = 0;
    if (n >= 8) {
      last = load64(p + n - 8);
    } else {
      std::memcpy(&last, p, n);
    }
    h += fold(last ^ 0x165667b19e3779f9ULL, 0xd6e8feb86659fd93ULL);
  }
  return fold(h, 0x94d049bb133111ebULL);
}

// Matches a glob from `p` and `s` onwards.
bool globMatch(std::string_view p, std::string_view s) {
  std::size_t pi = 0;
  std::size_t si = 0;
  std::size_t star = std::string_view::npos;
  std::size_t mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

constexpr std::uint8_t kStraddles = 0xff;

// The duration bucket of every histogram slot, or kStraddles for a slot with a bound inside it.
const std::array<std::uint8_t, DurationHistogram::kSlots>& durationBucketOfSlot() {
  static const auto table = [] {
    std::array<std::uint8_t, DurationHistogram::kSlots> t{};
    auto bucketOf = [](std::uint64_t v) {
      std::size_t b = 0;
      while (b < kDurationBounds.size() && v > kDurationBounds[b]) ++b;
      return b;
    };
    for (std::size_t slot = 0; slot < t.size(); ++slot) {
      const std::size_t low = bucketOf(DurationHistogram::slotLow(slot));
      t[slot] = low == bucketOf(DurationHistogram::slotHigh(slot)) ? static_cast<std::uint8_t>(low)
                                                                   : kStraddles;
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string_view connectFailureName(ConnectFailure f) {
  switch (f) {
    case ConnectFailure::Refused:
      return "refused";
    case ConnectFailure::TimedOut:
      return "timed_out";
    case ConnectFailure::NoSuchHost:
      return "no_such_host";
    case ConnectFailure::Reset:
      return "reset";
    case ConnectFailure::Abandoned:
      return "abandoned";
    case ConnectFailure::Loop:
      return "forwarding_loop";
    case ConnectFailure::Other:
      break;
  }
  return "other";
}

ConnectFailure classifyConnectError(std::string_view t) {
  // The forwarder's own reasons first: an abandoned connect names the client's reset.
  if (contains(t, sv(text::kForwardingLoop))) return ConnectFailure::Loop;
  if (contains(t, sv(text::kAbandoned))) return ConnectFailure::Abandoned;
  // Linux (strerror, the resolver, the dial's own time-out), then Windows (FormatMessage, or
  // the number where Wine has no text).
  struct Pattern {
    std::string_view text;
    ConnectFailure kind;
  };
  static constexpr Pattern patterns[] = {
      {"connection refused", ConnectFailure::Refused},
      {"actively refused", ConnectFailure::Refused},
      {"error #10061", ConnectFailure::Refused},
      {"i/o timeout", ConnectFailure::TimedOut},
      {"timed out", ConnectFailure::TimedOut},
      {"did not properly respond", ConnectFailure::TimedOut},
      {"error #10060", ConnectFailure::TimedOut},
      {"no such host", ConnectFailure::NoSuchHost},
      {"No such host is known", ConnectFailure::NoSuchHost},
      {"not known", ConnectFailure::NoSuchHost},
      {"error #11001", ConnectFailure::NoSuchHost},
      {"connection reset", ConnectFailure::Reset},
      {"forcibly closed", ConnectFailure::Reset},
      {"error #10054", ConnectFailure::Reset},
  };
  for (const auto& p : patterns) {
    if (contains(t, p.text)) return p.kind;
  }
  return ConnectFailure::Other;
}

std::string_view lineKindName(LineKind k) {
  static constexpr std::string_view names[kLineKinds] = {"start",
                                                         "version",
                                                         "config_parsed",
                                                         "rule",
                                                         "started",
                                                         "tally",
                                                         "new_connection",
                                                         "relay_finished",
                                                         "connect_failed",
                                                         "copy_failed",
                                                         "listen_failed",
                                                         "accept_failed",
                                                         "dconn_close_failed",
                                                         "sconn_close_failed",
                                                         "config_read_failed",
                                                         "fallback",
                                                         "fault",
                                                         "other",
                                                         "torn",
                                                         "too_long",
                                                         "invalid_utf8"};
  return names[static_cast<std::size_t>(k)];
}

std::uint64_t RuleStats::connectFailureCount() const {
  std::uint64_t n = 0;
  for (const auto v : connectFailures) n += v;
  return n;
}

std::uint64_t RuleStats::failures() const {
  return connectFailureCount() + copyFailures + listenFailures;
}

bool ruleMatches(std::string_view pattern, std::string_view remark) {
  if (pattern.find_first_of("*?") == std::string_view::npos) return contains(remark, pattern);
  return globMatch(pattern, remark);
}

std::size_t Analysis::ErrorTextHash::operator()(std::string_view s) const {
  return static_cast<std::size_t>(hashBytes(s.data(), s.size()));
}

// Rules by the hash of their remark, open addressing. The remarks stand one after the other in
// one string, so that a lookup reads a slot and a few bytes close to the others.
struct Analysis::RuleTable {
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t at = 0;  // in remarks
    std::uint32_t size = 0;
    int rule = -1;
  };
  std::vector<Slot> slots = std::vector<Slot>(64);
  std::string remarks;

  int find(std::string_view remark, std::uint64_t h) const {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (s.rule < 0) return -1;
      if (s.hash == h && s.size == remark.size() &&
          sameBytes(remarks.data() + s.at, remark.data(), remark.size())) {
        return s.rule;
      }
    }
  }
  void insert(std::uint64_t h, int rule, std::string_view remark, std::size_t count) {
    if ((count + 1) * 2 > slots.size()) {
      std::vector<Slot> old(slots.size() * 2);
      old.swap(slots);
      for (const Slot& s : old) {
        if (s.rule >= 0) place(s);
      }
    }
    place({h, static_cast<std::uint32_t>(remarks.size()), static_cast<std::uint32_t>(remark.size()),
           rule});
    remarks.append(remark);
  }
  void place(Slot s) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = s.hash & mask;
    while (slots[i].rule >= 0) i = (i + 1) & mask;
    slots[i] = s;
  }
};

Analysis::Analysis(AnalysisOptions options)
    : options_(std::move(options)), table_(std::make_unique<RuleTable>()) {}

Analysis::~Analysis() = default;

std::uint64_t Analysis::lines() const {
  std::uint64_t n = 0;
  for (const auto v : kinds_) n += v;
  return n;
}

int Analysis::addRule(std::string remark) {
  RuleStats r;
  const std::size_t arrow = remark.find(text::kRemarkArrow);
  r.listen = remark.substr(0, arrow);
  r.target = remark.substr(arrow + sv(text::kRemarkArrow).size());
  r.shown = options_.rulePattern.empty() || ruleMatches(options_.rulePattern, remark);
  r.remark = std::move(remark);
  const auto index = static_cast<int>(rules_.size());
  table_->insert(hashBytes(r.remark.data(), r.remark.size()), index, r.remark, rules_.size());
  rules_.push_back(std::move(r));
  lastConnectErrors_.emplace_back();
  return index;
}

int Analysis::ruleOf(std::string_view remark, bool checked) {
  const std::uint64_t h = hashBytes(remark.data(), remark.size());
  if (const int r = table_->find(remark, h); r >= 0) return r;
  return newRule(remark, checked);
}

int Analysis::newRule(std::string_view remark, bool checked) {
  if (!checked && !logging::writtenAsItself(remark)) return kInvalid;
  if (!contains(remark, sv(text::kRemarkArrow))) return kNoRule;
  return addRule(std::string(remark));
}

Bucket* Analysis::bucket() {
  if (options_.bucketSeconds <= 0) return nullptr;
  std::int64_t key = now_ / options_.bucketSeconds * options_.bucketSeconds;
  if (key > now_) key -= options_.bucketSeconds;  // before 1970
  if (bucket_ == nullptr || key != bucketKey_) {
    bucketKey_ = key;
    bucket_ = &buckets_[key];
  }
  return bucket_;
}

BucketCounts* Analysis::bucketOf(int rule) {
  Bucket* b = bucket();
  if (b == nullptr) return nullptr;
  const auto i = static_cast<std::size_t>(rule);
  if (b->rules.size() <= i) b->rules.resize(rules_.size());
  return &b->rules[i];
}

void Analysis::failure(int rule) {
  if (BucketCounts* c = bucketOf(rule)) {
    ++c->failures;
    ++bucket_->all.failures;
  }
}

bool Analysis::takeStamp(std::int64_t t) {
  taken_ = t;
  takenValid_ = true;
  takenInRange_ =
      !(options_.since && t < *options_.since) && !(options_.until && t >= *options_.until);
  if (!takenInRange_) return false;
  now_ = t;
  if (!first_ || t < *first_) first_ = t;
  if (!last_ || t > *last_) last_ = t;
  return true;
}

void Analysis::line(std::string_view line) {
  if (!fastLine(line)) slowLine(line);
}

// The common shape, read by position: time="<19>" level=<word> msg="<body>", the body free of
// escapes. Anything else takes the slow way.
bool Analysis::fastLine(std::string_view l) {
  constexpr std::size_t kLevelAt = 33;         // after time="YYYY-MM-DD HH:MM:SS" level=
  if (l.size() < kLevelAt + 13) return false;  // the shortest: debug msg="x" (or the slow way)
  const char* p = l.data();
  if (std::memcmp(p, "time=\"", 6) != 0 || std::memcmp(p + 25, "\" level=", 8) != 0) return false;
  if (!stampValid_ || load64(p + 6) != load64(stamp_) || load64(p + 14) != load64(stamp_ + 8) ||
      load64(p + 17) != load64(stamp_ + 11)) {
    const auto t = logging::stampSeconds({p + 6, 19});
    if (!t) return false;
    std::memcpy(stamp_, p + 6, 19);
    stampSeconds_ = *t;
    stampValid_ = true;
  }
  Level level;
  std::size_t at = kLevelAt;
  if (std::memcmp(p + at, "debug msg=\"", 11) == 0) {
    level = Level::Debug;
    at += 11;
  } else if (std::memcmp(p + at, "error msg=\"", 11) == 0) {
    level = Level::Error;
    at += 11;
  } else if (std::memcmp(p + at, "info msg=\"", 10) == 0) {
    level = Level::Info;
    at += 10;
  } else {
    return false;
  }
  if (p[l.size() - 1] != '"' || l.size() - 1 <= at) return false;
  // Every part of the body is checked where it is not known already: a part holding an escape,
  // a quote or anything the log escapes sends the line the slow way, which decodes it first.
  const std::string_view body(p + at, l.size() - 1 - at);
  // The filter and the first and last times change only with the second taken.
  if (!takenValid_ || taken_ != stampSeconds_) takeStamp(stampSeconds_);
  if (!takenInRange_) return true;
  return message(level, body, false);
}

void Analysis::slowLine(std::string_view l) {
  logging::WrittenLine w;
  if (!logging::splitLine(l, w)) {
    count(logging::validUtf8(l) ? LineKind::Torn : LineKind::InvalidUtf8);
    return;
  }
  const auto level = logging::levelOfWord(w.level);
  std::optional<std::int64_t> t;
  if (level && logging::decodeValue(w.time, scratchTime_)) t = logging::stampSeconds(scratchTime_);
  const bool hasMsg = !w.msg.empty();
  if (!t || (hasMsg && !logging::decodeValue(w.msg, scratchMsg_)) ||
      (!hasMsg && w.level.data() + w.level.size() != l.data() + l.size())) {
    count(logging::validUtf8(l) ? LineKind::Torn : LineKind::InvalidUtf8);
    return;
  }
  if (!hasMsg) scratchMsg_.clear();
  if (!takeStamp(*t)) return;
  message(*level, scratchMsg_, true);
}

bool Analysis::message(Level level, std::string_view m, bool checked) {
  bool ok = true;
  switch (level) {
    case Level::Debug:
      ok = debugMessage(m, checked);
      break;
    case Level::Error:
      ok = errorMessage(m, checked);
      break;
    case Level::Info:
      if (startsWith(m, sv(text::kTally))) {
        std::string_view v = m.substr(sv(text::kTally).size());
        const bool negative = !v.empty() && v[0] == '-';
        if (negative) v.remove_prefix(1);
        if (const auto n = decimal(v); n && *n <= static_cast<std::uint64_t>(INT64_MAX)) {
          const auto value =
              negative ? -static_cast<std::int64_t>(*n) : static_cast<std::int64_t>(*n);
          lastTally_ = value;
          if (Bucket* b = bucket()) {
            b->tallyMax = b->hasTally ? std::max(b->tallyMax, value) : value;
            b->tallyLast = value;
            b->hasTally = true;
          }
          count(LineKind::Tally);
          return true;
        }
      } else if (m == sv(text::kFallback)) {
        count(LineKind::Fallback);
        return true;
      }
      ok = false;
      break;
    default:
      ok = false;
      break;
  }
  if (ok) return true;
  // Not a message of the program's: other, when it is written as the log writes.
  if (!checked && !logging::writtenAsItself(m)) return false;
  count(LineKind::Other);
  return true;
}

// Debug: the relays' own lines first, they are most of a log.
bool Analysis::debugMessage(std::string_view m, bool checked) {
  if (startsWith(m, sv(text::kNewConnection))) {
    const int r = ruleOf(m.substr(sv(text::kNewConnection).size()), checked);
    if (r == kInvalid) return false;
    if (r >= 0) {
      count(LineKind::NewConnection);
      RuleStats& rule = rules_[static_cast<std::size_t>(r)];
      if (!rule.shown) return true;
      ++rule.accepted;
      ++rule.open;
      if (BucketCounts* c = bucketOf(r)) {
        ++c->connections;
        ++bucket_->all.connections;
      }
      return true;
    }
  }
  if (endsWith(m, sv(text::kRelayFinishedUnit))) {
    // remark ",数据交换完毕,时间" seconds " 秒", the seconds with two decimals.
    std::size_t end = m.size() - sv(text::kRelayFinishedUnit).size();
    std::size_t i = end;
    while (i > 0 && isDigit(m[i - 1])) --i;
    const std::string_view cents = m.substr(i, end - i);
    if (cents.size() == 2 && i > 1 && m[i - 1] == '.') {
      const std::size_t dot = i - 1;
      std::size_t w = dot;
      while (w > 0 && isDigit(m[w - 1])) --w;
      const auto whole = decimal(m.substr(w, dot - w));
      const std::string_view head = m.substr(0, w);
      if (whole && endsWith(head, sv(text::kRelayFinished))) {
        const int r =
            ruleOf(head.substr(0, head.size() - sv(text::kRelayFinished).size()), checked);
        if (r == kInvalid) return false;
        if (r >= 0) {
          count(LineKind::RelayFinished);
          RuleStats& rule = rules_[static_cast<std::size_t>(r)];
          if (!rule.shown) return true;
          ++rule.completed;
          if (rule.open > 0) --rule.open;
          const std::uint64_t c = *whole > UINT64_MAX / 100 - 99
                                      ? UINT64_MAX
                                      : *whole * 100 + static_cast<std::uint64_t>(
                                                           (cents[0] - '0') * 10 + cents[1] - '0');
          if (!rule.durations) rule.durations = std::make_unique<DurationHistogram>();
          rule.durations->add(c);
          std::size_t b = durationBucketOfSlot()[DurationHistogram::slotOf(c)];
          if (b == kStraddles) {
            b = 0;
            while (b < kDurationBounds.size() && c > kDurationBounds[b]) ++b;
          }
          if (b < kDurationBounds.size()) ++rule.durationBuckets[b];
          return true;
        }
      }
    }
  }
  if (m == sv(text::kStart)) {
    count(LineKind::Start);
    starts_.push_back(now_);
    for (auto& rule : rules_) {
      rule.cutByRestart += rule.open;
      rule.open = 0;
    }
    runRules_.clear();
    runListenFailed_.clear();
    if (Bucket* b = bucket()) ++b->starts;
    return true;
  }
  if (m == sv(text::kConfigParsed)) {
    count(LineKind::ConfigParsed);
    return true;
  }
  if (m == sv(text::kStarted)) {
    count(LineKind::Started);
    return true;
  }
  if (m == sv(text::kVersion)) {
    count(LineKind::Version);
    return true;
  }
  // The rule announcement: listen "---->" target, neither address holding a space.
  if (const std::size_t arrow = m.find(text::kRuleArrow);
      arrow != std::string_view::npos && m.find(' ') == std::string_view::npos) {
    if (!checked && !logging::writtenAsItself(m)) return false;
    std::string remark(m.substr(0, arrow));
    remark += text::kRemarkArrow;
    remark += m.substr(arrow + sv(text::kRuleArrow).size());
    int r = ruleOf(remark, true);
    if (r < 0) r = addRule(std::move(remark));
    runRules_.push_back(r);
    runListenFailed_.push_back(false);
    count(LineKind::RuleAnnounced);
    return true;
  }
  return false;
}

bool Analysis::errorMessage(std::string_view m, bool checked) {
  auto ok = [checked](std::string_view part) { return checked || logging::writtenAsItself(part); };
  if (startsWith(m, sv(text::kConnectFailed))) {
    // "连接错误:" remark "错误:" text. The remark's addresses hold no space and its only spaces
    // are those of its arrow, while the error text has a space early on: the remark ends at
    // the last "错误:" before the first space after the arrow.
    const std::string_view rest = m.substr(sv(text::kConnectFailed).size());
    const std::size_t arrow = rest.find(text::kRemarkArrow);
    if (arrow != std::string_view::npos) {
      const std::size_t after = arrow + sv(text::kRemarkArrow).size();
      const std::size_t space = rest.find(' ', after);
      const std::size_t cut =
          rest.substr(0, space).rfind(text::kConnectFailedError);  // npos-safe: substr clamps
      if (cut != std::string_view::npos && cut >= after) {
        const int r = ruleOf(rest.substr(0, cut), checked);
        if (r == kInvalid) return false;
        if (r >= 0) {
          const std::string_view why = rest.substr(cut + sv(text::kConnectFailedError).size());
          // A rule's connects fail the same way many times over: its last text comes first.
          auto& last = lastConnectErrors_[static_cast<std::size_t>(r)];
          ConnectFailure kind;
          if (last.first == why) {
            kind = last.second;
          } else if (const auto it = errorTexts_.find(why); it != errorTexts_.end()) {
            kind = it->second;
            last = {std::string(why), kind};
          } else {
            if (!ok(why)) return false;
            kind = classifyConnectError(why);
            // Bounded: texts that name ever new addresses are classified each time.
            if (errorTexts_.size() < 4096) errorTexts_.emplace(std::string(why), kind);
            last = {std::string(why), kind};
          }
          count(LineKind::ConnectFailed);
          RuleStats& rule = rules_[static_cast<std::size_t>(r)];
          if (!rule.shown) return true;
          ++rule.connectFailures[static_cast<std::size_t>(kind)];
          if (rule.open > 0) --rule.open;
          failure(r);
          return true;
        }
      }
    }
  }
  if (const std::size_t at = m.find(text::kCopyFailedError); at != std::string_view::npos) {
    // remark "拷贝字节数:" bytes ",数据拷贝错误:错误:" text
    std::size_t i = at;
    while (i > 0 && isDigit(m[i - 1])) --i;
    const auto bytes = decimal(m.substr(i, at - i));
    const std::string_view head = m.substr(0, i);
    if (bytes && endsWith(head, sv(text::kCopyFailedBytes)) &&
        ok(m.substr(at + sv(text::kCopyFailedError).size()))) {
      const int r =
          ruleOf(head.substr(0, head.size() - sv(text::kCopyFailedBytes).size()), checked);
      if (r == kInvalid) return false;
      if (r >= 0) {
        count(LineKind::CopyFailed);
        RuleStats& rule = rules_[static_cast<std::size_t>(r)];
        if (!rule.shown) return true;
        ++rule.copyFailures;
        rule.copyFailedBytes += *bytes;
        failure(r);
        return true;
      }
    }
  }
  if (startsWith(m, sv(text::kListenFailed))) {
    // "无法监听:" listen ",错误:" text; the listen address holds no space.
    const std::string_view rest = m.substr(sv(text::kListenFailed).size());
    const std::size_t cut = rest.substr(0, rest.find(' ')).rfind(text::kListenFailedError);
    if (cut != std::string_view::npos) {
      if (!ok(rest)) return false;
      const std::string_view listen = rest.substr(0, cut);
      // The rule of this run with that listen address that has not failed yet, else any.
      int r = -1;
      for (std::size_t k = 0; k < runRules_.size() && r < 0; ++k) {
        if (!runListenFailed_[k] &&
            rules_[static_cast<std::size_t>(runRules_[k])].listen == listen) {
          runListenFailed_[k] = true;
          r = runRules_[k];
        }
      }
      for (std::size_t k = 0; k < rules_.size() && r < 0; ++k) {
        if (rules_[k].listen == listen) r = static_cast<int>(k);
      }
      if (r < 0) r = addRule(std::string(listen) + text::kRemarkArrow);
      count(LineKind::ListenFailed);
      RuleStats& rule = rules_[static_cast<std::size_t>(r)];
      if (!rule.shown) return true;
      ++rule.listenFailures;
      failure(r);
      return true;
    }
  }
  struct Fixed {
    std::string_view prefix;
    LineKind kind;
  };
  static constexpr Fixed fixed[] = {
      {sv(text::kAcceptFailed), LineKind::AcceptFailed},
      {sv(text::kDconnCloseFailed), LineKind::DconnCloseFailed},
      {sv(text::kSconnCloseFailed), LineKind::SconnCloseFailed},
      {sv(text::kConfigReadFailed), LineKind::ConfigReadFailed},
      {sv(text::kEventLoopFault), LineKind::Fault},
      {sv(text::kTaskFault), LineKind::Fault},
  };
  for (const auto& f : fixed) {
    if (!startsWith(m, f.prefix)) continue;
    const std::string_view rest = m.substr(f.prefix.size());
    if (!ok(rest)) return false;
    count(f.kind);
    if (f.kind == LineKind::AcceptFailed) ++acceptFailures_;
    if (f.kind == LineKind::DconnCloseFailed || f.kind == LineKind::SconnCloseFailed) {
      ++(f.kind == LineKind::DconnCloseFailed ? dconnClose_ : sconnClose_);
      // "close: N bytes sent were not acknowledged by the peer"
      if (startsWith(rest, sv(text::kUnacknowledgedClose)) &&
          endsWith(rest, sv(text::kUnacknowledged))) {
        const std::string_view n = rest.substr(
            sv(text::kUnacknowledgedClose).size(),
            rest.size() - sv(text::kUnacknowledgedClose).size() - sv(text::kUnacknowledged).size());
        if (const auto bytes = decimal(n)) {
          ++unacked_;
          unackedBytes_ += *bytes;
        }
      }
    }
    return true;
  }
  return false;
}

}  // namespace pf::stats
