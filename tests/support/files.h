// Files for tests: temporary directories, whole-file reads and writes, lines of a text. They
// build on Linux and on Windows alike.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pf::test {

// A fresh directory under the system's temporary directory (/tmp on POSIX), removed with its
// content on destruction. Paths use "/" on every platform.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// The lines of `text`, without their line feeds.
std::vector<std::string> lines(const std::string& text);

// How many times `needle` stands in `text`, overlapping ones included.
std::size_t count(const std::string& text, const std::string& needle);

}  // namespace pf::test
