// A log file opened for reading, and what following it needs to know of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace pf::stats {

// Which file a name stands for: a rename rotation puts another file under the same name.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

class MappedFile;

class InputFile {
 public:
  InputFile() = default;
  ~InputFile() { release(); }
  InputFile(InputFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), ownsFd_(other.ownsFd_) {}
  InputFile& operator=(InputFile&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
      ownsFd_ = other.ownsFd_;
    }
    return *this;
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `path` for reading; "-" is standard input. On failure, the reason.
  static std::optional<InputFile> open(const std::string& path, std::string& error);

  bool isOpen() const { return fd_ >= 0; }
  // Up to `n` bytes at the current position: the count, 0 at the end, -1 on failure.
  long long read(char* buf, std::size_t n);
  // Up to `n` bytes at `offset`, without moving the current position.
  long long readAt(char* buf, std::size_t n, std::uint64_t offset);
  // Moves the current position to the start, or to `offset`.
  bool rewind() { return seek(0); }
  bool seek(std::uint64_t offset);
  // The file's size now, and which file it is.
  std::optional<std::uint64_t> size() const;
  std::optional<FileIdentity> identity() const;

 private:
  friend class MappedFile;
  explicit InputFile(int fd) : fd_(fd) {}
  // Closes the descriptor if this object owns it (each platform's own close).
  void release() noexcept;
  int fd_ = -1;
  bool ownsFd_ = true;
};

// A part of a regular file mapped for reading in place, so that a large file is read without
// copying it. A page the file no longer holds when it is read (the file was truncated meanwhile)
// reads as zeros, and shrank() tells, instead of the fault that would end the program. One
// mapping at a time per process; on Windows there is none, and files are read with ReadFile.
class MappedFile {
 public:
  // `length` bytes of `f` from `offset`, a multiple of pageSize(); nothing when `f` is standard
  // input or cannot be mapped, or another mapping is in use.
  static std::optional<MappedFile> map(const InputFile& f, std::uint64_t offset,
                                       std::size_t length);
  // The granularity of offsets; 0 where files are not mapped.
  static std::size_t pageSize();

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // True when a page read turned out to be past the file's end.
  bool shrank() const;

 private:
  MappedFile(char* data, std::size_t size) : data_(data), size_(size) {}
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Which file `path` names now, without opening it; nothing when there is none.
std::optional<FileIdentity> identityOf(const std::string& path);

// Writes `content` to `path` whole: to a file beside it first, then renamed over it, so that a
// reader never sees half of it.
bool replaceFile(const std::string& path, const std::string& content, std::string& error);

// Whether standard output is a terminal.
bool stdoutIsTerminal();

// Writes all of `data` to standard output.
bool writeStdout(const std::string& data);

// Sleeps for `ms` milliseconds.
void sleepMs(int ms);

}  // namespace pf::stats
