// What the log says, counted: the message of every line recognised, per rule and over time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "stats/histogram.h"

namespace pf::stats {

// Why a connect failed, from the error text of the platform or of the forwarder.
enum class ConnectFailure : std::uint8_t {
  Refused,
  TimedOut,
  NoSuchHost,
  Reset,
  Abandoned,
  Loop,
  Other,
};
inline constexpr std::size_t kConnectFailureKinds = 7;
std::string_view connectFailureName(ConnectFailure f);
ConnectFailure classifyConnectError(std::string_view text);

// What a line is. The last four are lines that could not be read as the program writes them.
enum class LineKind : std::uint8_t {
  Start,
  Version,
  ConfigParsed,
  RuleAnnounced,
  Started,
  Tally,
  NewConnection,
  RelayFinished,
  ConnectFailed,
  CopyFailed,
  ListenFailed,
  AcceptFailed,
  DconnCloseFailed,
  SconnCloseFailed,
  ConfigReadFailed,
  Fallback,
  Fault,
  Other,
  Torn,
  TooLong,
  InvalidUtf8,
};
inline constexpr std::size_t kLineKinds = 21;
std::string_view lineKindName(LineKind k);

// Upper bounds, in hundredths of a second, of the duration buckets the metrics give.
inline constexpr std::array<std::uint64_t, 17> kDurationBounds = {
    1,    5,    10,    25,    50,     100,    250,    500,    1000,
    3000, 6000, 30000, 90000, 180000, 360000, 720000, 2160000};

struct RuleStats {
  std::string remark;  // "listen ----> target"
  std::string listen;
  std::string target;
  bool shown = true;  // matches --rule; lines of other rules are not counted
  std::uint64_t accepted = 0;
  std::uint64_t completed = 0;
  std::array<std::uint64_t, kConnectFailureKinds> connectFailures{};
  std::uint64_t copyFailures = 0;
  std::uint64_t copyFailedBytes = 0;
  std::uint64_t listenFailures = 0;
  std::uint64_t open = 0;                        // accepted since the last start and not yet ended
  std::uint64_t cutByRestart = 0;                // open when the process started again
  std::unique_ptr<DurationHistogram> durations;  // made with the first relay that ends
  std::array<std::uint64_t, kDurationBounds.size()>
      durationBuckets{};  // by the first bound that holds it

  std::uint64_t connectFailureCount() const;
  std::uint64_t failures() const;
};

// One period of --bucket.
struct BucketCounts {
  std::uint64_t connections = 0;
  std::uint64_t failures = 0;  // connect, copy and listen failures
};
struct Bucket {
  std::vector<BucketCounts> rules;  // by rule index, grown as rules appear
  BucketCounts all;
  std::uint64_t starts = 0;
  bool hasTally = false;
  std::int64_t tallyLast = 0;
  std::int64_t tallyMax = 0;
};

struct AnalysisOptions {
  std::optional<std::int64_t> since;  // stamp seconds, inclusive
  std::optional<std::int64_t> until;  // exclusive
  std::string rulePattern;            // glob (* and ?) on the remark; a plain word matches inside
  std::int64_t bucketSeconds = 0;     // 0: no buckets
};

class Analysis {
 public:
  explicit Analysis(AnalysisOptions options);
  ~Analysis();
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;

  // Lines longer than this are skipped.
  static constexpr std::size_t kMaxLine = std::size_t{1} << 20;

  // One line, without its line feed.
  void line(std::string_view line);
  // Every line of [begin, end) that ends in a line feed, a line too long skipped; returns where
  // the rest starts.
  const char* lines(const char* begin, const char* end);
  // A line cut short: the input ended, or the file was truncated, before its line feed.
  void tornLine() { count(LineKind::Torn); }
  // A line skipped for its length.
  void tooLongLine() { count(LineKind::TooLong); }

  const std::vector<RuleStats>& rules() const { return rules_; }
  const std::map<std::int64_t, Bucket>& buckets() const { return buckets_; }
  const std::vector<std::int64_t>& starts() const { return starts_; }
  const std::array<std::uint64_t, kLineKinds>& lineKinds() const { return kinds_; }
  std::uint64_t lines() const;
  std::optional<std::int64_t> firstTime() const { return first_; }
  std::optional<std::int64_t> lastTime() const { return last_; }
  std::optional<std::int64_t> lastTally() const { return lastTally_; }
  std::uint64_t acceptFailures() const { return acceptFailures_; }
  std::uint64_t dconnCloseFailures() const { return dconnClose_; }
  std::uint64_t sconnCloseFailures() const { return sconnClose_; }
  std::uint64_t unacknowledgedCloses() const { return unacked_; }
  std::uint64_t unacknowledgedBytes() const { return unackedBytes_; }
  const AnalysisOptions& options() const { return options_; }

 private:
  struct RuleTable;
  struct ErrorTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const;
  };
  struct ErrorTextEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  static constexpr int kNoRule = -1;
  static constexpr int kInvalid = -2;
  static constexpr int kUnknown = -3;

  void count(LineKind k) { ++kinds_[static_cast<std::size_t>(k)]; }
  bool fastLine(std::string_view line);
  // Where the message of a line of the usual shape starts, negative for an error line; 0 when
  // the line's fixed parts are not those of the usual shape.
  static int shape(const char* line);
  // A line of that shape, its quote last: false when it is to be read the slow way, nothing
  // counted then.
  bool shapedLine(const char* line, std::size_t size, int shaped);
  const char* cachedLine(const char* line, const char* end, bool debug);
  const char* cachedErrorLine(const char* line, const char* end);
  // Reads the stamp of a line of the usual shape, and takes its second; false when it is none.
  bool stampOf(const char* line);
  bool relayEnd(std::string_view body);
  void slowLine(std::string_view line);
  bool takeStamp(std::int64_t t);
  // Counts the message; false when a part that needed checking is not as the log writes it.
  bool message(logging::Level level, std::string_view m, bool checked);
  bool debugMessage(std::string_view m, bool checked);
  bool errorMessage(std::string_view m, bool checked);
  // The rule of a remark, kNoRule when it is not one, kInvalid when it needed checking and failed.
  int ruleOf(std::string_view remark, bool checked);
  // The rule of a remark met before, kUnknown when there is none, kInvalid as above.
  int ruleMet(std::string_view remark, bool checked) const;
  int newRule(std::string_view remark, bool checked);
  // The rule of a remark met before and written as itself, for the fast way; -1 otherwise.
  int knownRule(const char* remark, std::size_t size);
  void connected(int rule);
  void relayEnded(int rule, std::uint64_t centis);
  void connectFailed(int rule, ConnectFailure kind);
  void copyFailed(int rule, std::uint64_t bytes);
  int addRule(std::string remark);
  Bucket* bucket();
  BucketCounts* bucketOf(int rule);
  void failure(int rule);

  AnalysisOptions options_;
  std::vector<RuleStats> rules_;
  std::unique_ptr<RuleTable> table_;
  struct ErrorText {
    ConnectFailure kind = ConnectFailure::Other;
    bool asItself = false;  // so that a line may hold it unquoted
  };
  std::unordered_map<std::string, ErrorText, ErrorTextHash, ErrorTextEq> errorTexts_;
  struct LastError {
    std::string text;
    ErrorText what;
  };
  std::vector<LastError> lastConnectErrors_;  // by rule
  std::array<std::uint64_t, kLineKinds> kinds_{};
  std::map<std::int64_t, Bucket> buckets_;
  std::vector<std::int64_t> starts_;
  std::vector<int> runRules_;  // rules announced since the last start, for listen failures
  std::vector<bool> runListenFailed_;
  // The stamp of the line before, as written, and its reading.
  char stamp_[19] = {};
  bool stampValid_ = false;
  std::int64_t stampSeconds_ = 0;
  std::int64_t now_ = 0;  // the current line's time
  // The second takeStamp saw last, and whether the filter let it in.
  std::int64_t taken_ = 0;
  bool takenValid_ = false;
  bool takenInRange_ = false;
  std::optional<std::int64_t> first_;
  std::optional<std::int64_t> last_;
  std::int64_t bucketKey_ = 0;
  Bucket* bucket_ = nullptr;
  std::optional<std::int64_t> lastTally_;
  std::uint64_t acceptFailures_ = 0;
  std::uint64_t dconnClose_ = 0;
  std::uint64_t sconnClose_ = 0;
  std::uint64_t unacked_ = 0;
  std::uint64_t unackedBytes_ = 0;
  std::string scratchTime_;
  std::string scratchMsg_;
};

// True when `remark` matches the glob `pattern` (* any run, ? one character), or, for a pattern
// without either, when it holds `pattern`.
bool ruleMatches(std::string_view pattern, std::string_view remark);

}  // namespace pf::stats
