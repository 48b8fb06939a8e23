#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/lookup.h"
#include "app/relaunch.h"
#include "log/error_text.h"
#include "log/output.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace pf::app {
namespace {

class PosixSystem final : public LookupSystem {
 public:
  std::optional<std::string> env(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  FileKind fileKind(const std::string& path) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FileKind::missing;
    if (S_ISDIR(st.st_mode)) return FileKind::directory;
    return (st.st_mode & 0111) != 0 ? FileKind::executable : FileKind::file;
  }

  bool sameFile(const std::string& a, const std::string& b) const override {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
  }
};

std::string errorText(int err) {
  return logging::systemErrorText(std::error_code(err, std::generic_category()));
}

// Opens the null device close-on-exec and above the standard descriptors, so that the
// duplications onto 0, 1 and 2 in the child never meet the descriptor itself.
int openNull(int flags, std::string& error) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);  // NOLINT(cppcoreguidelines-pro-type-vararg)
  if (fd < 0) {
    error = "open /dev/null: " + errorText(errno);
    return -1;
  }
  if (fd <= STDERR_FILENO) {
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);  // NOLINT
    const int err = errno;
    ::close(fd);
    if (high < 0) {
      error = "open /dev/null: " + errorText(err);
      return -1;
    }
    fd = high;
  }
  return fd;
}

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

struct FileActions {
  posix_spawn_file_actions_t fa{};
  int rc = posix_spawn_file_actions_init(&fa);
  FileActions() = default;
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (rc == 0) posix_spawn_file_actions_destroy(&fa);
  }
};

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
constexpr bool kHaveCloseFrom = true;
int addCloseFrom(posix_spawn_file_actions_t* fa, int from) {
  return posix_spawn_file_actions_addclosefrom_np(fa, from);
}
#else
constexpr bool kHaveCloseFrom = false;
int addCloseFrom(posix_spawn_file_actions_t*, int) { return ENOSYS; }
#endif

// Without a close-from action, every descriptor above the standard ones is marked
// close-on-exec instead; this process ends right after the spawn, so nothing else minds.
void markCloseOnExecFrom(int from) {
  const long max = ::sysconf(_SC_OPEN_MAX);
  const int limit = max > 0 && max < 1 << 20 ? static_cast<int>(max) : 1 << 20;
  for (int fd = from; fd < limit; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);  // NOLINT(cppcoreguidelines-pro-type-vararg)
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);  // NOLINT(cppcoreguidelines-pro-type-vararg)
    }
  }
}

std::string selfPath() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// A write to a stream nobody reads any more must fail like any other write instead of ending
// the process by SIGPIPE, so the exit status stays the one decided. A failure is ignored.
void writeAll(int fd, std::string_view text) {
  std::size_t written = 0;
  (void)logging::writeAll(fd, text, written, /*guardSignal=*/true);
}

}  // namespace

std::vector<std::string> processArguments(int argc, char** argv) {
  std::vector<std::string> args;
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
    args.push_back(selfPath());
    return args;
  }
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  return args;
}

StartResult startBackground(const std::string& programName,
                            std::span<const std::string> remaining) {
  const LookupResult found = lookPathPosix(programName, PosixSystem{});
  if (!found.ok()) return {0, found.error};

  std::string error;
  const Descriptor in{openNull(O_RDONLY, error)};
  if (in.fd < 0) return {0, error};
  const Descriptor out{openNull(O_WRONLY, error)};
  if (out.fd < 0) return {0, error};

  std::vector<char*> argv;
  argv.reserve(remaining.size() + 2);
  argv.push_back(const_cast<char*>(programName.c_str()));  // NOLINT: never written through
  for (const auto& a : remaining) argv.push_back(const_cast<char*>(a.c_str()));  // NOLINT
  argv.push_back(nullptr);

  FileActions actions;
  int rc = actions.rc;
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.fa, in.fd, STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.fa, out.fd, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.fa, out.fd, STDERR_FILENO);
  if constexpr (kHaveCloseFrom) {
    if (rc == 0) rc = addCloseFrom(&actions.fa, STDERR_FILENO + 1);
  } else {
    markCloseOnExecFrom(STDERR_FILENO + 1);
  }
  pid_t pid = 0;
  if (rc == 0) {
    rc = posix_spawn(&pid, found.path.c_str(), &actions.fa, nullptr, argv.data(), environ);
  }
  if (rc != 0) return {0, "fork/exec " + found.path + ": " + errorText(rc)};
  return {static_cast<long long>(pid), {}};
}

void writeStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

void exitProcess(int status) { std::_Exit(status); }

}  // namespace pf::app
