/*
 * Gives a process a mount namespace of its own and mounts files or a small tmpfs inside it. The
 * probe tries the same steps in a forked child, which leaves the caller's own mounts as they were.
 * That child sends the failed step and its errno through a pipe, and the parent turns them into
 * text.
 */
#include "tests/support/mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pf::test {

bool enterPrivateMounts() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // A new namespace can begin with shared mounts, which would pass later mounts on to the
  // machine's; the whole tree is made private first.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool bindFile(const char* file, const char* target) {
  return ::mount(file, target, nullptr, MS_BIND, nullptr) == 0;
}

bool mountTmpfs(const char* dir, unsigned long bytes) {
  char options[64];
  std::snprintf(options, sizeof options, "size=%lu,mode=0755", bytes);
  return ::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
}

bool privateMountsAllowed(std::string& why) {
  char dir[] = "/tmp/pf-mount-probe-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    why = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    ::rmdir(dir);
    why = "pipe failed";
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    int step = 0;
    if (!enterPrivateMounts()) {
      step = 1;
    } else if (!mountTmpfs(dir, 65536)) {
      step = 2;
    }
    const int err = errno;
    const int report[2] = {step, step == 0 ? 0 : err};
    (void)!::write(pipeFds[1], report, sizeof report);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  int report[2] = {-1, 0};
  // A failed fork skips the read, and a child that dies before writing gives end of file because
  // the parent's write end is closed.
  const bool got = pid > 0 && ::read(pipeFds[0], report, sizeof report) == sizeof report;
  ::close(pipeFds[0]);
  if (pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::rmdir(dir);
  if (!got) {
    why = "probe child failed";
    return false;
  }
  if (report[0] == 1) why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(report[1]);
  if (report[0] == 2) why = std::string("mount tmpfs: ") + std::strerror(report[1]);
  return report[0] == 0;
}

}  // namespace pf::test
