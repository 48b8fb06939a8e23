/*
 * Reads logs through plain descriptors or one private mapping, and writes whole files by renaming
 * a finished one into place. The mapping's address range sits in process-wide atomics, where the
 * SIGBUS handler looks it up to tell a read of the mapping from other faults. map() installs the
 * handler, claims the one slot and then sets the range; the destructor clears the range, unmaps
 * and frees the slot last.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "log/error_text.h"
#include "log/output.h"
#include "stats/file.h"

namespace pf::stats {

void InputFile::release() noexcept {
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
  // Cleared for a borrowed descriptor too, so that a second call closes nothing and isOpen() turns
  // false.
  fd_ = -1;
}

std::optional<InputFile> InputFile::open(const std::string& path, std::string& error) {
  if (path == "-") {
    InputFile f(0);
    // Descriptor 0 stays open for the process, and map() refuses a file that is not owned.
    f.ownsFd_ = false;
    return f;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  // Opening a directory read-only succeeds, so it has to be turned away here rather than at the
  // first read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    error = std::strerror(EISDIR);
    return std::nullopt;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return InputFile(fd);
}

long long InputFile::read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    // A signal that arrives before any byte was read is no failure: the read is tried again.
    if (got >= 0 || errno != EINTR) return got;
  }
}

long long InputFile::readAt(char* buf, std::size_t n, std::uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool InputFile::seek(std::uint64_t offset) {
  // lseek gives the new position, or -1 where there is none, as on a pipe.
  return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

std::optional<std::uint64_t> InputFile::size() const {
  struct stat st {};
  // Pipes and terminals have no size to give, which makes readWhole() read them as a stream.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<FileIdentity> InputFile::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

namespace {

// The mapping in use, for the handler of SIGBUS: a read past a truncated file's end faults there.
std::atomic<bool> mapInUse{false};
std::atomic<std::uintptr_t> mapBegin{0};
std::atomic<std::uintptr_t> mapEnd{0};
// Set by the handler and reset by map(), so shrank() speaks of the latest mapping.
volatile std::sig_atomic_t mapShrank = 0;
struct sigaction previousBusAction {};

void onBusError(int, siginfo_t* info, void*) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const std::uintptr_t begin = mapBegin.load(std::memory_order_relaxed);
  const std::uintptr_t end = mapEnd.load(std::memory_order_relaxed);
  // The mask works because a page size is a power of two: with 4096-byte pages, a fault at 0x3a10
  // gives the page 0x3000. Returning runs the faulting read again, which now finds zeros, or
  // faults once more under the restored action.
  if (begin != 0 && at >= begin && at < end) {
    // The file ends before the mapping now: zeros from the page that faulted to the mapping's
    // end, and the read is tried again.
    const std::uintptr_t page = at & ~(static_cast<std::uintptr_t>(MappedFile::pageSize()) - 1);
    if (::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      mapShrank = 1;
      return;
    }
  }
  // Not a read of the mapping: what would have happened without this handler.
  ::sigaction(SIGBUS, &previousBusAction, nullptr);
}

bool catchBusErrors() {
  // The static runs the installation once, so previousBusAction is not overwritten with this
  // handler by a later map().
  static const bool caught = [] {
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &previousBusAction) == 0;
  }();
  return caught;
}

}  // namespace

std::size_t MappedFile::pageSize() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::optional<MappedFile> MappedFile::map(const InputFile& f, std::uint64_t offset,
                                          std::size_t length) {
  // pageSize() is called before the handler is installed, so its static is already set when the
  // handler asks for it.
  if (!f.ownsFd_ || length == 0 || offset % pageSize() != 0 || !catchBusErrors()) {
    return std::nullopt;
  }
  // Claims the slot in one step: of two callers at once, only one sees false and goes on.
  if (mapInUse.exchange(true)) return std::nullopt;
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, f.fd_, static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    // Without this, no later mapping could be made in the process.
    mapInUse = false;
    return std::nullopt;
  }
  ::madvise(p, length, MADV_SEQUENTIAL);
  mapShrank = 0;
  mapBegin = reinterpret_cast<std::uintptr_t>(p);
  mapEnd = reinterpret_cast<std::uintptr_t>(p) + length;
  return MappedFile(static_cast<char*>(p), length);
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  // The moved-from object must not unmap; the slot now goes with the new one.
  other.data_ = nullptr;
}

MappedFile::~MappedFile() {
  if (data_ == nullptr) return;
  // The range goes before the pages do: once unmapped, the addresses may be given to something
  // else, which the handler must not replace with zeros.
  mapBegin = 0;
  mapEnd = 0;
  ::munmap(data_, size_);
  mapInUse = false;
}

bool MappedFile::shrank() const { return mapShrank != 0; }

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, as open does, so the result compares with identity() of the
  // opened file.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool replaceFile(const std::string& path, const std::string& content, std::string& error) {
  // In the same directory, since rename cannot cross file systems.
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = temp + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  if (const auto ec = logging::writeAll(fd, content, written, false)) {
    error = temp + ": " + logging::systemErrorText(ec);
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    error = path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool stdoutIsTerminal() { return ::isatty(1) == 1; }

bool writeStdout(const std::string& data) {
  std::size_t written = 0;
  return !logging::writeAll(STDOUT_FILENO, data, written, false);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace pf::stats
