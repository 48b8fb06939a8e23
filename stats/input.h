// Log input line by line: plain and gzip-compressed files, standard input, and a file followed as
// it grows and is rotated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "stats/analysis.h"
#include "stats/file.h"

namespace pf::stats {

// Bytes in, whole lines out: lines end at line feeds, a partial last line waits for the rest.
class LineBuffer {
 public:
  static constexpr std::size_t kMaxLine = Analysis::kMaxLine;
  static constexpr std::size_t kReadSize = std::size_t{512} << 10;

  LineBuffer();
  char* space() { return buf_.get() + used_; }
  std::size_t room() const { return kCapacity - used_; }
  // `n` bytes were written at space(): hands every line they complete to `a`.
  void commit(std::size_t n, Analysis& a);
  // The bytes to come start inside a line already counted as too long: skips to its end.
  void skipRestOfLine() {
    used_ = 0;
    skipping_ = true;
  }
  // The input ended or was cut: a partial line left over is torn.
  void finish(Analysis& a);

 private:
  static constexpr std::size_t kCapacity = kMaxLine + 4 * kReadSize;
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
  bool skipping_ = false;  // inside a line that was too long
};

// How much of a regular file is mapped at a time to be read in place.
inline constexpr std::size_t kMappedWindow = std::size_t{8} << 20;

// Reads `path` ("-": standard input) to its end, gzip-compressed or not (the bytes tell).
bool readWhole(const std::string& path, Analysis& a, std::string& error);

// Follows one file by its name, as tail -F does: reads what is added, starts again at the top
// when the file is truncated (a copytruncate rotation), and, when another file takes the name (a
// rename rotation), reads the old one to its end and then the new one from its start.
class Follower {
 public:
  Follower(std::string path, Analysis& a);
  ~Follower();
  // Reads what there is now; true when something was read or the file changed.
  bool step();

 private:
  struct Followed;
  bool open();
  bool drain(Followed& f);
  bool truncated(Followed& f);

  std::string path_;
  Analysis& a_;
  std::unique_ptr<Followed> current_;
  std::unique_ptr<Followed> previous_;  // the file renamed away, while its writer may go on
};

}  // namespace pf::stats
