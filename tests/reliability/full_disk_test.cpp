// The built program with its working directory on a tiny disk of its own: while the disk is
// full it keeps forwarding and reports the lost lines on standard error; once space is freed its
// lines reach the log again, whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/reliability/harness.h"
#include "tests/support/mounts.h"

namespace pf::test {
namespace {

// Read by the child before exec; set before the child is started.
char gDiskDir[256];
char gConf[256];

// The working directory becomes a private 256 KiB tmpfs holding only the rule file.
void onTinyDisk() {
  if (!enterPrivateMounts() || !mountTmpfs(gDiskDir, 256 * 1024) || ::chdir(gDiskDir) != 0) {
    ::_exit(125);
  }
  const int fd = ::open("portForward.conf", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const auto size = std::strlen(gConf);
  if (fd < 0 || ::write(fd, gConf, size) != static_cast<ssize_t>(size)) ::_exit(125);
  ::close(fd);
}

// Writes to `path` until the disk is full; returns false if it never fills.
bool fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string block(65536, 'f');
  std::size_t size = block.size();
  for (int i = 0; i < 100000; ++i) {
    if (::write(fd, block.data(), size) >= 0) continue;
    if (errno != ENOSPC) break;
    if (size == 1) {
      ::close(fd);
      return true;
    }
    size = 1;  // fill the last page too
  }
  ::close(fd);
  return false;
}

TEST(FullDisk, ForwardingGoesOnAndTheLogRecoversWhenSpaceReturns) {
  std::string why;
  if (!privateMountsAllowed(why)) {
    GTEST_SKIP() << "cannot make a private mount namespace for a tiny disk (" << why << ")";
  }
  TcpServer target(echo);
  const std::uint16_t port = unusedPort();
  const std::string remarks = remarksOf(port, target.addr());
  const std::string conf = "127.0.0.1:" + std::to_string(port) + " " + target.addr() + "\n";
  TempDir dir;
  ASSERT_LT(dir.path().size(), sizeof gDiskDir);
  std::strcpy(gDiskDir, dir.path().c_str());
  std::strcpy(gConf, conf.c_str());
  Child child(PF_BINARY, {}, dir.path(), onTinyDisk);

  // The child's own view of its working directory.
  const std::string disk = "/proc/" + std::to_string(child.pid()) + "/root" + dir.path();
  const std::string logPath = disk + "/portForward.log";
  ASSERT_TRUE(waitFor([&] {
    return readFile(logPath).find("当前连接总数:0") != std::string::npos;
  })) << "status "
      << child.wait(std::chrono::milliseconds(0)).value_or(-1) << "; " << child.err();
  // Every line ends up either in the file, ended by its line feed, or reported as lost: the
  // start-up lines, then two for each relay (accepted and finished).
  const std::string lost = "Failed to write to log, ";
  const std::size_t startupLines = count(readFile(logPath), "\n");
  int relays = 0;
  auto accounted = [&] {
    return count(readFile(logPath), "\n") + count(child.err(), lost) == startupLines + 2 * relays;
  };
  ASSERT_TRUE(waitFor([&] { return echoRoundTrip(port, "before"); }));
  ++relays;

  ASSERT_TRUE(fill(disk + "/filler"));
  // The log's last page may still take a few lines; relay until the first one is lost.
  int filling = 0;
  while (child.err().find(lost) == std::string::npos && filling < 500) {
    ASSERT_TRUE(echoRoundTrip(port, "filling " + std::to_string(filling)));
    ++filling;
    ++relays;
  }
  ASSERT_NE(child.err().find(lost), std::string::npos)
      << filling << " relays and the log never failed";

  // Full: every relay still goes through, and every line it loses is reported.
  const std::size_t fullSize = readFile(logPath).size();
  constexpr int whileFull = 20;
  for (int i = 0; i < whileFull; ++i) {
    ASSERT_TRUE(echoRoundTrip(port, "while full " + std::to_string(i)));
    ++relays;
  }
  EXPECT_TRUE(waitFor(accounted)) << count(readFile(logPath), "\n") << " lines in the file, "
                                  << count(child.err(), lost) << " lost, " << relays << " relays";
  EXPECT_EQ(readFile(logPath).size(), fullSize);
  for (const auto& line : lines(child.err())) {
    EXPECT_EQ(line, "Failed to write to log, No space left on device");
  }

  // Space again: the next relay's lines are in the log, each a whole line of its own.
  ASSERT_EQ(::unlink((disk + "/filler").c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(echoRoundTrip(port, "after"));
  EXPECT_TRUE(waitFor(
      [&] { return tallyLog(readFile(logPath).substr(fullSize)).of(remarks).finished == 1; }));
  // What follows the cut line, which the first new line ends with its own line feed.
  std::string fresh = readFile(logPath).substr(fullSize);
  if (fresh.rfind('\n', 0) == 0) fresh.erase(0, 1);
  const LogTally t = tallyLog(fresh);
  EXPECT_EQ(t.of(remarks).accepted, 1U);
  EXPECT_EQ(t.of(remarks).finished, 1U);
  EXPECT_EQ(t.malformed, 0U) << (t.samples.empty() ? "" : t.samples[0]);
  // At most one line of the whole log is cut: the one the disk filled up in.
  EXPECT_LE(tallyLog(readFile(logPath)).malformed, 1U);
  EXPECT_TRUE(child.running());
  std::cout << "full disk: " << filling << " relays filled the log's last page, " << whileFull
            << " relayed while full, " << count(child.err(), lost) << " lost lines reported\n";
}

}  // namespace
}  // namespace pf::test
