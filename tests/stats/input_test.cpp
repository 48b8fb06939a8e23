// Reading logs: whole files plain and compressed, lines across reads, and following a file
// through both kinds of rotation.
#include "stats/input.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "log/line.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"

using namespace pf::stats;
using pf::logging::Level;
using pf::test::TempDir;

namespace {

std::string connectionLine(int n) {
  std::string out;
  pf::logging::appendLine(out, pf::logging::formatStamp(1709284502 + n), Level::Debug,
                          "新连接: 127.0.0.1:8080 ----> 10.0.0.5:80");
  return out;
}

std::string connectionLines(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) out += connectionLine(i);
  return out;
}

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::uint64_t accepted(const Analysis& a) { return a.rules().empty() ? 0 : a.rules()[0].accepted; }

std::uint64_t kind(const Analysis& a, LineKind k) {
  return a.lineKinds()[static_cast<std::size_t>(k)];
}

std::string gzipped(const std::string& text, int members) {
  std::string out;
  const std::size_t part = text.size() / static_cast<std::size_t>(members);
  for (int m = 0; m < members; ++m) {
    const std::string piece = text.substr(part * static_cast<std::size_t>(m),
                                          m + 1 == members ? std::string::npos : part);
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string buf(deflateBound(&z, static_cast<uLong>(piece.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    deflate(&z, Z_FINISH);
    buf.resize(z.total_out);
    deflateEnd(&z);
    out += buf;
  }
  return out;
}

// Plain and compressed files give the same counts; lines longer than a read and longer than the
// limit, and a last line without its line feed, are handled as lines of their own.
TEST(StatsInput, WholeFilesPlainAndCompressed) {
  TempDir dir;
  // Enough for many reads, with one line cut across each read boundary at some point.
  const std::string text = connectionLines(0, 40000);
  pf::test::writeFile(dir.file("plain.log"), text);
  pf::test::writeFile(dir.file("one.gz"), gzipped(text, 1));
  pf::test::writeFile(dir.file("three.gz"), gzipped(text, 3));
  for (const char* name : {"plain.log", "one.gz", "three.gz"}) {
    Analysis a({});
    std::string error;
    ASSERT_TRUE(readWhole(dir.file(name), a, error)) << name << ": " << error;
    EXPECT_EQ(accepted(a), 40000u) << name;
    EXPECT_EQ(a.lines(), 40000u) << name;
  }
  pf::test::writeFile(dir.file("broken.gz"), gzipped(text, 1).substr(0, 5000));
  Analysis broken({});
  std::string error;
  EXPECT_FALSE(readWhole(dir.file("broken.gz"), broken, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(readWhole(dir.file("missing.log"), broken, error));

  const std::string huge(LineBuffer::kMaxLine + 10, 'x');
  pf::test::writeFile(dir.file("long.log"),
                      connectionLine(0) + huge + "\n" + connectionLine(1) + "unterminated");
  Analysis a({});
  ASSERT_TRUE(readWhole(dir.file("long.log"), a, error)) << error;
  EXPECT_EQ(accepted(a), 2u);
  EXPECT_EQ(kind(a, LineKind::TooLong), 1u);
  EXPECT_EQ(kind(a, LineKind::Torn), 1u);
}

// A file read in place, a window at a time, counts what the same bytes read in pieces count: a
// line too long already before the first window's end, lines cut by the others, a last line
// unfinished.
TEST(StatsInput, MappedWindowsAndReadsCountAlike) {
  TempDir dir;
  std::string text;
  int n = 0;
  while (text.size() < kMappedWindow - LineBuffer::kMaxLine - 100) text += connectionLine(n++);
  text += std::string(2 * LineBuffer::kMaxLine, 'x') + "\n";
  while (text.size() < 2 * kMappedWindow + 1000) text += connectionLine(n++);
  text += "unterminated";
  pf::test::writeFile(dir.file("big.log"), text);
  Analysis mapped({});
  std::string error;
  ASSERT_TRUE(readWhole(dir.file("big.log"), mapped, error)) << error;
  EXPECT_EQ(accepted(mapped), static_cast<std::uint64_t>(n));
  EXPECT_EQ(kind(mapped, LineKind::TooLong), 1u);
  EXPECT_EQ(kind(mapped, LineKind::Torn), 1u);
  EXPECT_EQ(mapped.lines(), static_cast<std::uint64_t>(n) + 2);
  Analysis pieces({});
  LineBuffer lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t k = std::min({text.size() - at, lines.room(), std::size_t{65521}});
    std::memcpy(lines.space(), text.data() + at, k);
    lines.commit(k, pieces);
    at += k;
  }
  lines.finish(pieces);
  EXPECT_EQ(pieces.lineKinds(), mapped.lineKinds());
}

// A page of a mapped file that the file no longer holds reads as zeros, and the mapping tells,
// where it would have been the end of the program.
TEST(StatsInput, AMappedFileCutShortReadsAsZeros) {
  TempDir dir;
  const std::size_t page = MappedFile::pageSize();
  if (page == 0) GTEST_SKIP() << "files are not mapped here";
  pf::test::writeFile(dir.file("cut.log"), std::string(3 * page, 'a'));
  std::string error;
  auto f = InputFile::open(dir.file("cut.log"), error);
  ASSERT_TRUE(f) << error;
  const auto m = MappedFile::map(*f, 0, 3 * page);
  ASSERT_TRUE(m);
  EXPECT_FALSE(MappedFile::map(*f, 0, page)) << "one mapping at a time";
  std::filesystem::resize_file(dir.file("cut.log"), page);
  EXPECT_EQ(m->data()[0], 'a');
  EXPECT_FALSE(m->shrank());
  EXPECT_EQ(m->data()[2 * page], '\0');
  EXPECT_EQ(m->data()[3 * page - 1], '\0');
  EXPECT_TRUE(m->shrank());
}

// Following: every line once, through a copytruncate rotation (also one written past the old
// end before it was seen) and a rename rotation whose old file is still written to.
TEST(StatsFollow, BothRotationsNoLineTwiceOrSkipped) {
  TempDir dir;
  const std::string log = dir.file("portForward.log");
  pf::test::writeFile(log, connectionLines(0, 10));
  Analysis a({});
  Follower f(log, a);
  EXPECT_TRUE(f.step());
  EXPECT_EQ(accepted(a), 10u);
  EXPECT_FALSE(f.step());

  // A partial line waits for its end.
  const std::string next = connectionLine(10);
  append(log, next.substr(0, 20));
  f.step();
  EXPECT_EQ(accepted(a), 10u);
  append(log, next.substr(20));
  f.step();
  EXPECT_EQ(accepted(a), 11u);

  // copytruncate: copied away, emptied, written again.
  std::filesystem::copy_file(log, dir.file("portForward.log.1"));
  std::filesystem::resize_file(log, 0);
  append(log, connectionLines(11, 3));
  EXPECT_TRUE(f.step());
  EXPECT_EQ(accepted(a), 14u);

  // Truncated and written past the old end before the follower looked.
  const auto before = std::filesystem::file_size(log);
  std::filesystem::resize_file(log, 0);
  append(log, connectionLines(14, 5));
  ASSERT_GT(std::filesystem::file_size(log), before);
  EXPECT_TRUE(f.step());
  EXPECT_EQ(accepted(a), 19u);

  // Rename: the writer goes on with the old file for a while, then a new file takes the name.
  std::filesystem::rename(log, dir.file("portForward.log.2"));
  append(dir.file("portForward.log.2"), connectionLines(19, 2));
  append(log, connectionLines(21, 4));
  EXPECT_TRUE(f.step());
  EXPECT_EQ(accepted(a), 25u);
  append(dir.file("portForward.log.2"), connectionLines(25, 1));
  append(log, connectionLines(26, 1));
  f.step();
  EXPECT_EQ(accepted(a), 27u);
  // Quiet steps later the old file is let go; the new one is still followed.
  for (int i = 0; i < 5; ++i) f.step();
  append(log, connectionLines(27, 3));
  f.step();
  EXPECT_EQ(accepted(a), 30u);
  EXPECT_EQ(kind(a, LineKind::Torn), 0u);
  EXPECT_EQ(a.lines(), 30u);
}

// A file that does not exist yet is waited for.
TEST(StatsFollow, WaitsForTheFile) {
  TempDir dir;
  const std::string log = dir.file("portForward.log");
  Analysis a({});
  Follower f(log, a);
  EXPECT_FALSE(f.step());
  pf::test::writeFile(log, connectionLines(0, 2));
  EXPECT_TRUE(f.step());
  EXPECT_EQ(accepted(a), 2u);
}

}  // namespace
