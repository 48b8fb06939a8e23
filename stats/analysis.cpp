#include "stats/analysis.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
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

// The word that load64 gives for eight bytes of `s` from `at`.
constexpr std::uint64_t word(std::string_view s, std::size_t at = 0) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t shift = std::endian::native == std::endian::little ? 8 * i : 56 - 8 * i;
    v |= std::uint64_t{static_cast<unsigned char>(s[at + i])} << shift;
  }
  return v;
}

// A fixed text as a template argument.
template <std::size_t N>
struct Fixed {
  char c[N];
  constexpr Fixed(const char (&s)[N]) {  // NOLINT: implicit, for differs<"...">
    for (std::size_t i = 0; i < N; ++i) c[i] = s[i];
  }
  static constexpr std::size_t size = N - 1;
  constexpr std::string_view view() const { return {c, N - 1}; }
};

// Nonzero when the bytes at `p` differ from the fixed text `T` of 8 to 32 bytes: loads of eight
// bytes, the last one overlapping, and no branch, so that the caller tests several at once.
template <Fixed T>
inline std::uint64_t differs(const char* p) {
  constexpr std::size_t n = T.size;
  static_assert(n >= 8 && n <= 32);
  std::uint64_t d = load64(p + n - 8) ^ word(T.view(), n - 8);
  if constexpr (n > 8) d |= load64(p) ^ word(T.view(), 0);
  if constexpr (n > 16) d |= load64(p + 8) ^ word(T.view(), 8);
  if constexpr (n > 24) d |= load64(p + 16) ^ word(T.view(), 16);
  return d;
}

// 0x80 in each byte of `w` that is not an ASCII digit.
constexpr std::uint64_t nonDigits(std::uint64_t w) {
  const std::uint64_t x = w ^ 0x3030303030303030ULL;  // digits become 0 to 9
  return (((x & 0x7f7f7f7f7f7f7f7fULL) + 0x7676767676767676ULL) | x) & 0x8080808080808080ULL;
}

// The number the digit values (0 to 9) of a word stand for, its first byte the first digit.
constexpr std::uint64_t eightDigits(std::uint64_t v) {
  v = v * 10 + (v >> 8);
  return (((v & 0x000000ff000000ffULL) * (100 + (1000000ULL << 32))) +
          (((v >> 16) & 0x000000ff000000ffULL) * (1 + (10000ULL << 32)))) >>
         32;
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

// The duration bucket of every histogram slot, or kStraddles for a slot with a bound inside it:
// made before main, so that reading it costs no check that it is made.
const std::array<std::uint8_t, DurationHistogram::kSlots> kDurationBucketOfSlot = [] {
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
    bool asItself = false;  // the remark is written as itself, so a line may hold it unquoted
    bool plain = false;     // and the error lines that name it read the same from the front
  };
  std::vector<Slot> slots = std::vector<Slot>(64);
  std::string remarks;

  // Remarks of 16 to 64 bytes, written as themselves, met lately, by their first 16 bytes: the
  // rule of a relay's line costs a load of one slot and a compare, and the remark's length tells
  // where the rest of the line is, so that it need not be searched for.
  static constexpr std::size_t kCachedBits = 8;
  static constexpr std::size_t kCachedMin = 16;
  static constexpr std::size_t kCachedMax = 64;
  struct Cached {
    char bytes[kCachedMax];
    std::uint32_t size;  // 0: empty
    int rule;
    bool plain;
  };
  std::array<Cached, std::size_t{1} << kCachedBits> cache{};

  static std::size_t cacheIndex(const char* p) {
    const std::uint64_t h =
        load64(p) * 0xc2b2ae3d27d4eb4fULL + load64(p + 8) * 0x165667b19e3779f9ULL;
    return static_cast<std::size_t>(h >> (64 - kCachedBits));
  }
  // The bytes of a cached slot, `n` of them, compared sixteen at a time, the last overlapping.
  static bool sameCached(const char* cached, const char* p, std::size_t n) {
#if defined(__SSE2__)
    auto same16 = [&](std::size_t k) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cached + k));
      return _mm_movemask_epi8(_mm_cmpeq_epi8(a, b));
    };
    int all = same16(n - 16);
    for (std::size_t k = 0; k + 16 < n; k += 16) all &= same16(k);
    return all == 0xffff;
#else
    return sameBytes(cached, p, n);
#endif
  }
  // The cached remark that may start at `p`, which has kCachedMax bytes after it to read: the
  // caller compares it and checks what follows.
  const Cached& lead(const char* p) const { return cache[cacheIndex(p)]; }
  // The rule of a remark written as itself, through the cache; -1 when it is not known so.
  int known(const char* p, std::size_t n, std::uint64_t (*hash)(const char*, std::size_t)) {
    if (n >= kCachedMin && n <= kCachedMax) {
      const Cached& c = cache[cacheIndex(p)];
      if (c.size == n && sameCached(c.bytes, p, n)) return c.rule;
    }
    const Slot* s = find({p, n}, hash(p, n));
    if (s == nullptr || !s->asItself) return -1;
    remember(p, *s);
    return s->rule;
  }
  // Puts the remark of a slot, at `p`, in the cache when it can be there.
  void remember(const char* p, const Slot& s) {
    if (!s.asItself || s.size < kCachedMin || s.size > kCachedMax) return;
    Cached& c = cache[cacheIndex(p)];
    std::memcpy(c.bytes, p, s.size);
    c.size = s.size;
    c.rule = s.rule;
    c.plain = s.plain;
  }

  const Slot* find(std::string_view remark, std::uint64_t h) const {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (s.rule < 0) return nullptr;
      if (s.hash == h && s.size == remark.size() &&
          sameBytes(remarks.data() + s.at, remark.data(), remark.size())) {
        return &s;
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
    // Read from the front, "连接错误:" remark "错误:" ends the remark where the general way does
    // when its target holds neither a space nor "错误:", and remark "拷贝字节数:" when it does not
    // hold ",数据拷贝错误:错误:".
    const std::string_view target =
        remark.substr(remark.find(text::kRemarkArrow) + sv(text::kRemarkArrow).size());
    const bool plain = target.find(' ') == std::string_view::npos &&
                       !contains(target, sv(text::kConnectFailedError)) &&
                       !contains(remark, sv(text::kCopyFailedError));
    const Slot slot{
        h,    static_cast<std::uint32_t>(remarks.size()), static_cast<std::uint32_t>(remark.size()),
        rule, logging::writtenAsItself(remark),           plain};
    place(slot);
    remarks.append(remark);
    remember(remark.data(), slot);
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
  const int r = ruleMet(remark, checked);
  return r == kUnknown ? newRule(remark, checked) : r;
}

int Analysis::ruleMet(std::string_view remark, bool checked) const {
  const std::uint64_t h = hashBytes(remark.data(), remark.size());
  if (const auto* s = table_->find(remark, h)) {
    // Unchecked bytes equal to a remark that needs quoting hold what the log escapes.
    return checked || s->asItself ? s->rule : kInvalid;
  }
  return kUnknown;
}

int Analysis::knownRule(const char* remark, std::size_t size) {
  return table_->known(remark, size, hashBytes);
}

// The counting of the lines read at fixed places, inlined there: a call a line costs more than
// the counting.
[[gnu::always_inline]] inline void Analysis::connected(int r) {
  count(LineKind::NewConnection);
  RuleStats& rule = rules_[static_cast<std::size_t>(r)];
  if (!rule.shown) return;
  ++rule.accepted;
  ++rule.open;
  if (BucketCounts* c = bucketOf(r)) {
    ++c->connections;
    ++bucket_->all.connections;
  }
}

[[gnu::always_inline]] inline void Analysis::connectFailed(int r, ConnectFailure kind) {
  count(LineKind::ConnectFailed);
  RuleStats& rule = rules_[static_cast<std::size_t>(r)];
  if (!rule.shown) return;
  ++rule.connectFailures[static_cast<std::size_t>(kind)];
  if (rule.open > 0) --rule.open;
  failure(r);
}

[[gnu::always_inline]] inline void Analysis::copyFailed(int r, std::uint64_t bytes) {
  count(LineKind::CopyFailed);
  RuleStats& rule = rules_[static_cast<std::size_t>(r)];
  if (!rule.shown) return;
  ++rule.copyFailures;
  rule.copyFailedBytes += bytes;
  failure(r);
}

[[gnu::always_inline]] inline void Analysis::relayEnded(int r, std::uint64_t centis) {
  count(LineKind::RelayFinished);
  RuleStats& rule = rules_[static_cast<std::size_t>(r)];
  if (!rule.shown) return;
  ++rule.completed;
  if (rule.open > 0) --rule.open;
  if (!rule.durations) rule.durations = std::make_unique<DurationHistogram>();
  rule.durations->add(centis);
  std::size_t b = kDurationBucketOfSlot[DurationHistogram::slotOf(centis)];
  if (b == kStraddles) {
    b = 0;
    while (b < kDurationBounds.size() && centis > kDurationBounds[b]) ++b;
  }
  if (b < kDurationBounds.size()) ++rule.durationBuckets[b];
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

[[gnu::always_inline]] inline BucketCounts* Analysis::bucketOf(int rule) {
  if (options_.bucketSeconds <= 0) return nullptr;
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

namespace {

constexpr std::size_t kLevelAt = 33;            // after time="YYYY-MM-DD HH:MM:SS" level=
constexpr std::size_t kBodyAt = kLevelAt + 11;  // after debug msg=" or error msg="

// The first quote or line feed in [p, limit), or limit.
const char* quoteOrFeed(const char* p, const char* limit) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i feed = _mm_set1_epi8('\n');
  auto hits = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, feed))));
  };
  for (; limit - p >= 32; p += 32) {
    const unsigned m = hits(p) | hits(p + 16) << 16;
    if (m != 0) return p + std::countr_zero(m);
  }
#endif
  for (; p < limit && *p != '"' && *p != '\n'; ++p) {
  }
  return p;
}

}  // namespace

void Analysis::line(std::string_view line) {
  if (!fastLine(line)) slowLine(line);
}

const char* Analysis::lines(const char* begin, const char* end) {
  constexpr std::ptrdiff_t kLongestShaped = 4096;
  // What cachedLine reads at fixed places at most: the header, a remark of up to kCachedMax bytes,
  // and the texts and digits around it, fewer than kCachedMax bytes.
  constexpr std::ptrdiff_t kRoomForCached = kBodyAt + 2 * RuleTable::kCachedMax;
  const char* p = begin;
  for (;;) {
    // A line of the usual shape ends at the first quote of its message, followed by its line
    // feed. The bytes before are all checked on the way, so none of them is a line feed.
    if (end - p > static_cast<std::ptrdiff_t>(kBodyAt + 1)) {
      const int at = shape(p);
      if ((at == static_cast<int>(kBodyAt) || at == -static_cast<int>(kBodyAt)) &&
          end - p >= kRoomForCached) {
        if (const char* next = cachedLine(p, end, at > 0); next != nullptr) {
          p = next;
          continue;
        }
      }
      if (at != 0) {
        const char* limit = end - p > kLongestShaped ? p + kLongestShaped : end - 1;
        const char* q = quoteOrFeed(p + (at < 0 ? -at : at), limit);
        if (q != limit && *q == '"' && q[1] == '\n' &&
            shapedLine(p, static_cast<std::size_t>(q + 1 - p), static_cast<std::size_t>(at))) {
          p = q + 2;
          continue;
        }
      }
    }
    const auto* nl =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (nl == nullptr) return p;
    const auto n = static_cast<std::size_t>(nl - p);
    if (n > kMaxLine) {
      tooLongLine();
    } else {
      line({p, n});
    }
    p = nl + 1;
  }
}

[[gnu::always_inline]] inline int Analysis::shape(const char* p) {
  constexpr std::uint64_t kSix = std::endian::native == std::endian::little
                                     ? 0x0000ffffffffffffULL
                                     : 0xffffffffffff0000ULL;  // the first six bytes of a word
  if ((((load64(p) ^ word("time=\"YY")) & kSix) | differs<"\" level=">(p + 25)) != 0) return 0;
  if (differs<"debug msg=\"">(p + kLevelAt) == 0) return static_cast<int>(kBodyAt);
  if (differs<"error msg=\"">(p + kLevelAt) == 0) return -static_cast<int>(kBodyAt);
  if (std::memcmp(p + kLevelAt, "info msg=\"", 10) == 0) return static_cast<int>(kBodyAt) - 1;
  return 0;
}

// The common shape, read by position: time="<19>" level=<word> msg="<body>", the body free of
// escapes. Anything else takes the slow way.
bool Analysis::fastLine(std::string_view l) {
  const std::size_t n = l.size();
  if (n < kLevelAt + 13) return false;  // the shortest: debug msg="x" (or the slow way)
  const int at = shape(l.data());
  return at != 0 && l[n - 1] == '"' && shapedLine(l.data(), n, at);
}

[[gnu::always_inline]] inline bool Analysis::stampOf(const char* p) {
  if (!stampValid_ || load64(p + 6) != load64(stamp_) || load64(p + 14) != load64(stamp_ + 8) ||
      load64(p + 17) != load64(stamp_ + 11)) {
    const auto t = logging::stampSeconds({p + 6, 19});
    if (!t) return false;
    std::memcpy(stamp_, p + 6, 19);
    stampSeconds_ = *t;
    stampValid_ = true;
  }
  // The filter and the first and last times change only with the second taken.
  if (!takenValid_ || taken_ != stampSeconds_) takeStamp(stampSeconds_);
  return true;
}

namespace {

// A count of one to seven decimal digits at `p` (eight bytes readable), without a leading zero:
// its value and length; a length of 0 for anything else.
struct Digits {
  std::uint64_t value;
  std::size_t size;
};
[[gnu::always_inline]] inline Digits shortDecimal(const char* p) {
  const std::uint64_t w = load64(p);
  const std::uint64_t others = nonDigits(w);
  const auto n = static_cast<std::size_t>(std::countr_zero(others) / 8);
  if (n == 0 || n == 8 || (n > 1 && p[0] == '0')) return {0, 0};
  // The digits moved to the end of the word, zeros before them.
  return {eightDigits((w ^ 0x3030303030303030ULL) << (64 - 8 * n)), n};
}

}  // namespace

// A relay's start or end of a rule in the cache, read at the places its remark's length gives:
// nothing is searched for. The line's end when it is one, with its line feed; nullptr otherwise,
// nothing counted then. The line has the usual shape at the debug level, and its buffer holds
// kRoomForCached bytes from `p`.
const char* Analysis::cachedLine(const char* p, const char* end, bool debug) {
  if constexpr (std::endian::native != std::endian::little) return nullptr;
  constexpr std::size_t kStarted = sv(text::kNewConnection).size();
  constexpr std::size_t kFinished = sv(text::kRelayFinished).size();
  const char* const body = p + kBodyAt;
  if (!debug) return cachedErrorLine(p, end);
  if (differs<text::kNewConnection>(body) == 0) {
    // "新连接: " remark
    const auto& c = table_->lead(body + kStarted);
    const char* const e = body + kStarted + c.size;
    if (c.size == 0 || e[0] != '"' || e[1] != '\n' ||
        !RuleTable::sameCached(c.bytes, body + kStarted, c.size) || !stampOf(p)) {
      return nullptr;
    }
    if (takenInRange_) connected(c.rule);
    return e + 2;
  }
  // remark ",数据交换完毕,时间" seconds " 秒", the seconds with two decimals.
  const auto& c = table_->lead(body);
  const char* const finished = body + c.size;
  if (c.size == 0 || differs<text::kRelayFinished>(finished) != 0 ||
      !RuleTable::sameCached(c.bytes, body, c.size)) {
    return nullptr;
  }
  // Longer counts of seconds take the general way.
  const Digits seconds = shortDecimal(finished + kFinished);
  // ".", the cents, " 秒", the quote and the line feed.
  constexpr std::uint64_t kFixedBytes = 0xffffffffff0000ffULL;
  constexpr std::uint64_t kDigitBytes = 0x0000000000ffff00ULL;
  const char* const tail = finished + kFinished + seconds.size;
  const std::uint64_t t = load64(tail);
  if (seconds.size == 0 ||
      (((t ^ word(".00 \xe7\xa7\x92\"")) & kFixedBytes) | (nonDigits(t) & kDigitBytes)) != 0 ||
      tail[8] != '\n' || !stampOf(p)) {
    return nullptr;
  }
  if (takenInRange_) {
    relayEnded(c.rule, seconds.value * 100 +
                           static_cast<std::uint64_t>((tail[1] - '0') * 10 + tail[2] - '0'));
  }
  return tail + 9;
}

// A connect or copy failure of a rule in the cache, its error text printable ASCII or the rule's
// last one: as cachedLine, the text searched for its end only when it is not the last one.
// Neither kind of text holds "错误:", and a plain remark's target holds neither it nor a space:
// so the remark ends where the general way, which ends it at the last "错误:" before the first
// space after the arrow, ends it too.
const char* Analysis::cachedErrorLine(const char* p, const char* end) {
  constexpr std::size_t kConnect = sv(text::kConnectFailed).size();
  constexpr std::size_t kWhy = sv(text::kConnectFailedError).size();
  constexpr std::size_t kCopied = sv(text::kCopyFailedBytes).size();
  constexpr std::size_t kCopyWhy = sv(text::kCopyFailedError).size();
  static_assert(kWhy == 7);
  const char* const body = p + kBodyAt;
  // The end of a text at `why` that is printable ASCII and ends the line.
  auto textEnd = [&](const char* why) -> const char* {
    const char* q = logging::asciiItselfEnd(why, end - 1);
    return q != end - 1 && q[0] == '"' && q[1] == '\n' ? q : nullptr;
  };
  if (differs<text::kConnectFailed>(body) == 0) {
    // "连接错误:" remark "错误:" text
    const auto& c = table_->lead(body + kConnect);
    const char* const cut = body + kConnect + c.size;
    constexpr std::uint64_t kSeven = 0x00ffffffffffffffULL;
    if (c.size == 0 || !c.plain ||
        ((load64(cut) ^ word(text::kConnectFailedError)) & kSeven) != 0 ||
        !RuleTable::sameCached(c.bytes, body + kConnect, c.size)) {
      return nullptr;
    }
    const char* const why = cut + kWhy;
    auto& last = lastConnectErrors_[static_cast<std::size_t>(c.rule)];
    const std::size_t n = last.text.size();
    const char* q = nullptr;
    if (last.what.asItself && end - why >= static_cast<std::ptrdiff_t>(n + 2) && why[n] == '"' &&
        why[n + 1] == '\n' && sameBytes(why, last.text.data(), n)) {
      q = why + n;
    } else {
      q = textEnd(why);
      if (q == nullptr) return nullptr;
      const std::string_view text(why, static_cast<std::size_t>(q - why));
      const auto it = errorTexts_.find(text);
      const ErrorText what{it != errorTexts_.end() ? it->second.kind : classifyConnectError(text),
                           true};
      if (it == errorTexts_.end() && errorTexts_.size() < 4096) {
        errorTexts_.emplace(std::string(text), what);
      }
      last = {std::string(text), what};
    }
    if (!stampOf(p)) return nullptr;
    if (takenInRange_) connectFailed(c.rule, last.what.kind);
    return q + 2;
  }
  // remark "拷贝字节数:" bytes ",数据拷贝错误:错误:" text
  const auto& c = table_->lead(body);
  const char* const copied = body + c.size;
  if (c.size == 0 || !c.plain || differs<text::kCopyFailedBytes>(copied) != 0 ||
      !RuleTable::sameCached(c.bytes, body, c.size)) {
    return nullptr;
  }
  const Digits bytes = shortDecimal(copied + kCopied);
  if (bytes.size == 0) return nullptr;
  const char* const why = copied + kCopied + bytes.size + kCopyWhy;
  if (end - why < 2 || differs<text::kCopyFailedError>(why - kCopyWhy) != 0) return nullptr;
  const char* const q = textEnd(why);
  if (q == nullptr || !stampOf(p)) return nullptr;
  if (takenInRange_) copyFailed(c.rule, bytes.value);
  return q + 2;
}

bool Analysis::shapedLine(const char* p, std::size_t n, int shaped) {
  if (!stampOf(p)) return false;
  if (!takenInRange_) return true;
  // Every part of the body is checked where it is not known already: a part holding an escape,
  // a quote or anything the log escapes sends the line the slow way, which decodes it first.
  const std::size_t at = static_cast<std::size_t>(shaped < 0 ? -shaped : shaped);
  const std::string_view body(p + at, n - 1 - at);
  if (shaped == static_cast<int>(kBodyAt)) {
    // Nearly all of a log: a relay's start and its end, each told by fixed texts at fixed
    // places and a remark met before. The rest is read as any other message.
    constexpr std::size_t kRemark = sv(text::kNewConnection).size();
    if (body.size() > kRemark && differs<text::kNewConnection>(body.data()) == 0) {
      if (const int r = knownRule(body.data() + kRemark, body.size() - kRemark); r >= 0) {
        connected(r);
        return true;
      }
    } else if (relayEnd(body)) {
      return true;
    }
    return message(Level::Debug, body, false);
  }
  return message(shaped < 0 ? Level::Error : Level::Info, body, false);
}

// remark ",数据交换完毕,时间" seconds " 秒", the seconds with two decimals, read from the end by
// position: the digits are found and read eight bytes at a time. False for anything else, and
// for a rule not met before, which the general way reads.
bool Analysis::relayEnd(std::string_view body) {
  if constexpr (std::endian::native != std::endian::little) return false;
  constexpr std::size_t kFinished = sv(text::kRelayFinished).size();
  constexpr std::size_t kUnit = sv(text::kRelayFinishedUnit).size();
  static_assert(kUnit == 4);
  // A remark, the texts and "0.00" at the least; the digits are read from 15 bytes before the end.
  if (body.size() < 1 + kFinished + 4 + kUnit) return false;
  const char* const end = body.data() + body.size();
  // The last whole digit, ".", the cents and " 秒" in one word.
  constexpr std::uint64_t kFixedBytes = 0xffffffff0000ff00ULL;
  constexpr std::uint64_t kDigitBytes = 0x00000000ffff00ffULL;
  const std::uint64_t tail = load64(end - 8);
  if ((((tail ^ word("0.00 \xe7\xa7\x92")) & kFixedBytes) | (nonDigits(tail) & kDigitBytes)) != 0) {
    return false;
  }
  // The whole seconds: the digits that end with that word's first byte, up to seven of them.
  const std::uint64_t digitsWord = load64(end - 15);
  const std::uint64_t others = nonDigits(digitsWord);
  if (others == 0) return false;  // eight digits or more: the general way
  const auto digits = static_cast<std::size_t>(std::countl_zero(others) / 8);
  const char* const whole = end - 7 - digits;
  if ((digits > 1 && whole[0] == '0') ||
      whole - body.data() < static_cast<std::ptrdiff_t>(kFinished + 1) ||
      differs<text::kRelayFinished>(whole - kFinished) != 0) {
    return false;
  }
  const int r = knownRule(body.data(), static_cast<std::size_t>(whole - kFinished - body.data()));
  if (r < 0) return false;
  const std::uint64_t seconds =
      eightDigits((digitsWord ^ 0x3030303030303030ULL) & (~std::uint64_t{0} << (64 - 8 * digits)));
  relayEnded(r, seconds * 100 + static_cast<std::uint64_t>((end[-6] - '0') * 10 + end[-5] - '0'));
  return true;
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
  // Not a message of the program's: other, when it is written as the log writes, which quotes
  // only a message that needs it.
  if (!checked && (!logging::writtenAsItself(m) || std::all_of(m.begin(), m.end(), [](char c) {
        return logging::isSafe(static_cast<unsigned char>(c));
      }))) {
    return false;
  }
  count(LineKind::Other);
  return true;
}

// Debug: the relays' own lines first, they are most of a log.
bool Analysis::debugMessage(std::string_view m, bool checked) {
  if (startsWith(m, sv(text::kNewConnection))) {
    const int r = ruleOf(m.substr(sv(text::kNewConnection).size()), checked);
    if (r == kInvalid) return false;
    if (r >= 0) {
      connected(r);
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
          relayEnded(r, *whole > UINT64_MAX / 100 - 99
                            ? UINT64_MAX
                            : *whole * 100 + static_cast<std::uint64_t>((cents[0] - '0') * 10 +
                                                                        cents[1] - '0'));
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
        const std::string_view why = rest.substr(cut + sv(text::kConnectFailedError).size());
        // A rule is made only for a line that is read whole.
        int r = ruleMet(rest.substr(0, cut), checked);
        if (r == kUnknown) r = ok(why) ? newRule(rest.substr(0, cut), checked) : kInvalid;
        if (r == kInvalid) return false;
        if (r >= 0) {
          // A rule's connects fail the same way many times over: its last text comes first.
          // Unchecked bytes count as a text met before only when it is written as itself.
          auto& last = lastConnectErrors_[static_cast<std::size_t>(r)];
          if (last.text != why || !(checked || last.what.asItself)) {
            if (const auto it = errorTexts_.find(why);
                it != errorTexts_.end() && (checked || it->second.asItself)) {
              last = {std::string(why), it->second};
            } else {
              if (!ok(why)) return false;
              const ErrorText what{classifyConnectError(why),
                                   !checked || logging::writtenAsItself(why)};
              // Bounded: texts that name ever new addresses are classified each time.
              if (errorTexts_.size() < 4096) errorTexts_.emplace(std::string(why), what);
              last = {std::string(why), what};
            }
          }
          connectFailed(r, last.what.kind);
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
        copyFailed(r, *bytes);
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
