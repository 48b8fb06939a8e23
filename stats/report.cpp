// What the reports share, and the terminal report.
#include "stats/report.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "log/line.h"
#include "log/quote.h"
#include "log/utf8.h"
#include "stats/report_support.h"

namespace pf::stats {

// Hands out pointers into a.rules(), not copies: they hold while that list stays unchanged, and
// renderText turns them back into indexes by subtraction. The limit applies after filtering and
// sorting, so --top 3 with --errors gives the three busiest among the failing rules.
std::vector<const RuleStats*> shownRules(const Analysis& a, const ReportOptions& o) {
  std::vector<const RuleStats*> out;
  for (const auto& r : a.rules()) {
    if (!r.shown) continue;
    if (o.errorsOnly && r.failures() == 0) continue;
    out.push_back(&r);
  }
  // Stable, so rules with equal counts keep the order they have in the analysis and do not swap
  // places between reports.
  std::stable_sort(out.begin(), out.end(), [](const RuleStats* x, const RuleStats* y) {
    return x->accepted > y->accepted;
  });
  if (o.top > 0 && out.size() > o.top) out.resize(o.top);
  return out;
}

// Returns 0 for any other word; parseOptions relies on that to refuse it.
std::int64_t bucketSecondsOf(const std::string& word) {
  if (word == "1m") return 60;
  if (word == "1h") return 3600;
  if (word == "1d") return 86400;
  return 0;
}

std::string bucketWord(std::int64_t seconds) {
  return seconds == 60 ? "1m" : seconds == 3600 ? "1h" : seconds == 86400 ? "1d" : "";
}

// Works on whole numbers, so nothing is rounded: 1234 gives "12.34", and 5 gives "0.05" thanks to
// the two-digit padding.
std::string centisText(std::uint64_t centis) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%02llu", static_cast<unsigned long long>(centis / 100),
                static_cast<unsigned long long>(centis % 100));
  return buf;
}

// Counts terminal columns, not bytes: "aé中" has six bytes and takes 1 + 1 + 2 = 4 columns. The
// ranges below hold the characters drawn two columns wide.
std::size_t displayWidth(std::string_view s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = logging::decodeUtf8(s.substr(i), cp);
    // It also keeps the loop moving, since a length of 0 would leave `i` in place for good.
    if (len == 0) len = 1;  // a byte that begins no character takes one column
    const bool wide = (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0xa4cf) ||
                      (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) ||
                      (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) ||
                      (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x1f300 && cp <= 0x1faff) ||
                      (cp >= 0x20000 && cp <= 0x3fffd);
    w += wide ? 2 : 1;
    i += len;
  }
  return w;
}

// Text that needs escaping goes through quote(), and the quotation mark at each end is taken off
// again.
std::string printableText(std::string_view s) {
  if (logging::writtenAsItself(s)) return std::string(s);
  const std::string q = logging::quote(s);
  return q.substr(1, q.size() - 2);
}

// Takes characters in turn from the start and the end until the next one would not fit. "abcdefgh"
// at width 5 takes a, h, b, g and becomes "ab…gh". A wide character that does not fit ends the
// loop, so the result can be a column short.
std::string fitWidth(std::string_view s, std::size_t width) {
  if (displayWidth(s) <= width) return std::string(s);
  // Keep the start and the end, which name the two addresses, with "…" between them.
  std::string head;
  std::string tail;
  std::size_t i = 0;
  std::size_t j = s.size();
  // The "…" has its column reserved from the start.
  std::size_t used = 1;
  bool front = true;
  while (i < j) {
    if (front) {
      // Grows over UTF-8 continuation bytes, those of the form 10xxxxxx, so no character is cut in
      // half; the end part steps back over them for the same reason.
      std::size_t len = 1;
      while (i + len < j && (static_cast<unsigned char>(s[i + len]) & 0xc0) == 0x80) ++len;
      const std::size_t cw = displayWidth(s.substr(i, len));
      if (used + cw > width) break;
      head.append(s.substr(i, len));
      used += cw;
      i += len;
    } else {
      std::size_t k = j - 1;
      while (k > i && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80) --k;
      const std::size_t cw = displayWidth(s.substr(k, j - k));
      if (used + cw > width) break;
      tail.insert(0, s.substr(k, j - k));
      used += cw;
      j = k;
    }
    front = !front;
  }
  return head + "…" + tail;
}

namespace {

// A table of cells, the first column left-aligned and the rest right-aligned, fitted within
// kWidth columns by narrowing the first.
class Table {
 public:
  static constexpr std::size_t kWidth = 100;

  explicit Table(std::vector<std::string> head) : head_(std::move(head)) {}
  // The first cell holds text from the log and is made printable; the others are passed as they
  // are. There must be at least one cell and no more than there are headings, as widths are
  // indexed by column. `alert` may be shorter than the row: what it lacks counts as not red.
  void row(std::vector<std::string> cells, std::vector<bool> alert = {}) {
    cells[0] = printableText(cells[0]);
    rows_.push_back(std::move(cells));
    alerts_.push_back(std::move(alert));
  }
  bool empty() const { return rows_.empty(); }

  // Two passes: the first finds each column's width over headings and rows, the second writes the
  // lines. Cells other than the first are not shortened.
  std::string render(const Colours& c) const {
    std::vector<std::size_t> w(head_.size());
    for (std::size_t k = 0; k < head_.size(); ++k) w[k] = displayWidth(head_[k]);
    for (const auto& r : rows_) {
      for (std::size_t k = 0; k < r.size(); ++k) w[k] = std::max(w[k], displayWidth(r[k]));
    }
    std::size_t rest = 0;
    // The 2 is the gap before each later column and has to match the padding added in `line`.
    for (std::size_t k = 1; k < w.size(); ++k) rest += w[k] + 2;
    if (w[0] + rest > kWidth) w[0] = std::max<std::size_t>(12, kWidth - rest);
    std::string out;
    auto line = [&](const std::vector<std::string>& cells, const std::vector<bool>* alert,
                    bool head) {
      std::string l;
      for (std::size_t k = 0; k < cells.size(); ++k) {
        const std::string cell = k == 0 ? fitWidth(cells[k], w[0]) : cells[k];
        // Measured on the bare cell, before colour codes are added: they take no columns and would
        // spoil the alignment. The min keeps the unsigned subtraction from wrapping.
        const std::size_t pad = w[k] - std::min(w[k], displayWidth(cell));
        const bool red = alert != nullptr && k < alert->size() && (*alert)[k];
        const std::string shown = red ? c.alert + cell + c.reset : cell;
        if (k == 0) {
          l += shown;
          // Padding on the right is needed only when another column follows.
          if (cells.size() > 1) l.append(pad, ' ');
        } else {
          l.append(pad + 2, ' ');
          l += shown;
        }
      }
      out += head ? c.bold + l + c.reset : l;
      out += '\n';
    };
    line(head_, nullptr, true);
    for (std::size_t i = 0; i < rows_.size(); ++i) line(rows_[i], &alerts_[i], false);
    return out;
  }

 private:
  std::vector<std::string> head_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::vector<bool>> alerts_;
};

std::string num(std::uint64_t v) { return std::to_string(v); }

}  // namespace

// Every per-rule section walks the same `rules` list, so they agree in order and selection. The
// line count, the process starts and the failure counts under "Not per rule" come straight from
// the analysis, and --top or --errors does not narrow them.
std::string renderText(const Analysis& a, const ReportOptions& o) {
  const Colours c = o.colour ? Colours{"\x1b[1m", "\x1b[31m", "\x1b[0m"} : Colours{};
  const auto rules = shownRules(a, o);
  std::string out;
  out += c.bold + "portForward log: " + c.reset + num(a.lines()) + " lines";
  // lastTime() is read without a test of its own, so it has to be set whenever firstTime() is.
  if (a.firstTime()) {
    out +=
        ", " + logging::formatStamp(*a.firstTime()) + " to " + logging::formatStamp(*a.lastTime());
  }
  out += ", " + num(a.starts().size()) + (a.starts().size() == 1 ? " start, " : " starts, ") +
         num(rules.size()) + (rules.size() == 1 ? " rule" : " rules") + "\n";

  if (!rules.empty()) {
    out += "\n" + c.bold + "Connections" + c.reset + "\n";
    Table t({"rule", "accepted", "completed", "open", "copy failed", "bytes", "listen failed"});
    for (const RuleStats* r : rules) {
      // The flags below go by column position: a new column needs its flag at the same place.
      t.row({r->remark, num(r->accepted), num(r->completed), num(r->open), num(r->copyFailures),
             num(r->copyFailedBytes), num(r->listenFailures)},
            {false, false, false, false, r->copyFailures > 0, false, r->listenFailures > 0});
    }
    out += t.render(c);

    out += "\n" + c.bold + "Connect failures" + c.reset + "\n";
    Table f({"rule", "refused", "timed out", "no host", "reset", "abandoned", "loop", "other"});
    for (const RuleStats* r : rules) {
      std::vector<std::string> cells{r->remark};
      std::vector<bool> alert{false};
      // The counts are printed in array order, so that order must match the seven headings above,
      // and an added kind needs a heading too.
      for (const auto v : r->connectFailures) {
        cells.push_back(num(v));
        alert.push_back(v > 0);
      }
      f.row(std::move(cells), std::move(alert));
    }
    out += f.render(c);

    out += "\n" + c.bold + "Relay durations, seconds" + c.reset + "\n";
    Table d({"rule", "relays", "p50", "p90", "p99", "max", "total"});
    for (const RuleStats* r : rules) {
      const DurationHistogram* h = r->durations.get();
      // A rule may have no histogram; dashes then keep "no relays" apart from a duration of 0.00.
      if (h == nullptr) {
        d.row({r->remark, "0", "-", "-", "-", "-", "0.00"});
        continue;
      }
      d.row({r->remark, num(h->count()), centisText(h->quantileCentis(0.50)),
             centisText(h->quantileCentis(0.90)), centisText(h->quantileCentis(0.99)),
             centisText(h->maxCentis()), centisText(h->totalCentis())});
    }
    out += d.render(c);
  }

  if (a.options().bucketSeconds > 0 && !a.buckets().empty()) {
    const std::string word = bucketWord(a.options().bucketSeconds);
    out += "\n" + c.bold + "Over time, " + word + c.reset + "\n";
    Table t({"from", "starts", "connections", "failures", "tally last", "tally max"});
    for (const auto& [at, b] : a.buckets()) {
      // Sums the listed rules alone, while starts and tally belong to the bucket as a whole. With
      // --top 1 the two kinds of column therefore cover different things.
      BucketCounts all;
      for (const RuleStats* r : rules) {
        // The pointer's distance from the start of a.rules() is the rule's index in every bucket.
        // A bucket's list can be shorter: with three entries it adds nothing for the rule at index
        // 4.
        const auto i = static_cast<std::size_t>(r - a.rules().data());
        if (i < b.rules.size()) {
          all.connections += b.rules[i].connections;
          all.failures += b.rules[i].failures;
        }
      }
      // A dash means no tally in that bucket, which is not the same as a tally of 0.
      t.row({logging::formatStamp(at), num(b.starts), num(all.connections), num(all.failures),
             b.hasTally ? std::to_string(b.tallyLast) : "-",
             b.hasTally ? std::to_string(b.tallyMax) : "-"},
            {false, b.starts > 0, false, all.failures > 0});
    }
    out += t.render(c);
    for (const RuleStats* r : rules) {
      const auto i = static_cast<std::size_t>(r - a.rules().data());
      Table rt({"from", "connections", "failures"});
      for (const auto& [at, b] : a.buckets()) {
        // Buckets in which the rule was idle are left out, so neighbouring rows may lie far apart
        // in time.
        if (i >= b.rules.size() || (b.rules[i].connections == 0 && b.rules[i].failures == 0)) {
          continue;
        }
        rt.row({logging::formatStamp(at), num(b.rules[i].connections), num(b.rules[i].failures)},
               {false, false, b.rules[i].failures > 0});
      }
      // A rule without any rows gets no heading either.
      if (rt.empty()) continue;
      // This heading stands outside the table, so it needs the escaping and shortening that Table
      // gives a first cell.
      out += "\n" + fitWidth(printableText(r->remark), Table::kWidth) + "\n";
      out += rt.render(c);
    }
  }

  if (!a.starts().empty()) {
    out += "\n" + c.bold + "Process starts" + c.reset + "\n";
    for (const auto t : a.starts()) out += "  " + logging::formatStamp(t) + "\n";
  }

  out += "\n" + c.bold + "Not per rule" + c.reset + "\n";
  out += "  accept failures " + num(a.acceptFailures()) + ", close failures " +
         num(a.dconnCloseFailures()) + " dconn and " + num(a.sconnCloseFailures()) +
         " sconn, of them " + num(a.unacknowledgedCloses()) + " with " +
         num(a.unacknowledgedBytes()) + " bytes not acknowledged\n";
  // Tests whether there was a tally, not its value, so a last tally of 0 is printed.
  if (a.lastTally()) out += "  last tally " + std::to_string(*a.lastTally()) + "\n";
  std::uint64_t cut = 0;
  // Unlike the counts above, this one covers only the rules shown.
  for (const RuleStats* r : rules) cut += r->cutByRestart;
  out += "  relays cut by a restart " + num(cut) + "\n";

  out += "\n" + c.bold + "Lines" + c.reset + "\n";
  std::string row = " ";
  // Casting the index to LineKind relies on the kinds being numbered from 0 without gaps.
  for (std::size_t k = 0; k < kLineKinds; ++k) {
    const auto n = a.lineKinds()[k];
    if (n == 0) continue;
    const std::string item =
        " " + std::string(lineKindName(static_cast<LineKind>(k))) + " " + num(n);
    // Breaks before the item that would pass the width: a row of 95 and an item of 8 make 103, so
    // the item opens the next row.
    if (row.size() + item.size() > Table::kWidth) {
      out += row + "\n";
      row = " ";
    }
    row += item;
  }
  // A row of one character is just the indent, with no item in it.
  if (row.size() > 1) out += row + "\n";
  return out;
}

}  // namespace pf::stats
