// The service host under Wine's Service Control Manager, in a fresh prefix of the test's own:
// registration, start, restart of an ended forwarder, stop, the job object and removal.
//
// What Wine lacks is checked another way or not at all, and said so where it matters:
//   - its sc has no qc: the registration is read from the registry instead;
//   - its net start returns once the service has reported that it starts, and net stop once the
//     request is delivered: the state the service reaches is waited for with sc query;
//   - its event log keeps nothing: ReportEventW writes each text to Wine's debug channel
//     "eventlog" (information as trace, warnings as warn, errors as err), which the services
//     of this prefix write to their standard error, cut after some 200 characters;
//   - its net start reports success for a service that stops while starting: the state and
//     the exit code come from sc query;
//   - its SCM stores no recovery actions and does not notice a service process that died.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace pf::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kExe = PF_WINDOWS_EXE;
const std::string kWine = PF_WINE;
const std::string kProgramDir = R"(C:\Program Files\portForward)";
const std::string kHost = kProgramDir + R"(\portForward-service.exe)";
const std::string kRulesDir = R"(C:\ProgramData\portForward)";

std::string sibling(const std::string& name) {
  return (fs::path(kExe).parent_path() / name).string();
}

// Wine's debug output writes a wide string as L"..." with C escapes.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return out;
}

struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// A Wine prefix made for one test and ended with it. Its services' standard error, Wine's
// debug channel of the event log among it, goes to events.txt. A Wine program that waits on its
// input keeps the prefix's services alive: Wine ends them once no other program runs.
class WinePrefix {
 public:
  WinePrefix() : prefix_(dir.file("prefix")) {
    // The prefix is made, its server left to end, then started again with the services'
    // standard error kept.
    fs::create_directories(dir.file("make"));
    Child make("/usr/bin/env", env({"sh", "-c", "wineboot -i && wineserver -w"}), dir.file("make"));
    EXPECT_EQ(make.wait(180s), std::optional<int>(0)) << "wineboot -i: " << make.err();
    fs::create_directories(dir.file("boot"));
    Child boot("/usr/bin/env", env({"wineboot"}), dir.file("boot"));
    EXPECT_EQ(boot.wait(180s), std::optional<int>(0)) << "wineboot: " << boot.err();
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    keeperInput_ = fds[1];
    fs::create_directories(dir.file("keeper"));
    keeper_ = std::make_unique<Child>("/usr/bin/env", env({"wine", "cmd"}), dir.file("keeper"),
                                      std::array<int, 3>{fds[0], Child::kDefault, Child::kDefault});
    ::close(fds[0]);
  }
  ~WinePrefix() {
    if (keeperInput_ >= 0) ::close(keeperInput_);
    run({"wineserver", "-k"}, false);
    if (keeper_) keeper_->wait(30s);
  }
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  // A path under C:\ of the prefix.
  std::string drive(const std::string& windowsPath) const {
    std::string p = windowsPath.substr(3);
    for (char& c : p) {
      if (c == '\\') c = '/';
    }
    return prefix_ + "/drive_c/" + p;
  }

  // Runs `args` (a Wine command unless `wine` is false) in the prefix and waits for it.
  Outcome run(const std::vector<std::string>& args, bool wine = true) {
    const std::string cwd = dir.file("run" + std::to_string(++runs_));
    fs::create_directories(cwd);
    std::vector<std::string> all;
    if (wine) all.push_back("wine");
    all.insert(all.end(), args.begin(), args.end());
    Child c("/usr/bin/env", env(all), cwd);
    Outcome o;
    o.status = c.wait(120s);
    o.out = c.out();
    o.err = c.err();
    return o;
  }

  // net start or stop, tried again while Wine's service database is locked by another start,
  // and when the host's process could not be made: under load Wine's CreateProcess now and then
  // fails with ERROR_INTERNAL_ERROR ("Internal error."), the new process gone before it ran any
  // of its code, which the SCM passes on as the start's error.
  Outcome control(const std::string& verb) {
    Outcome o;
    waitFor(
        [&] {
          o = run({"net", verb, "portForward"});
          const std::string said = o.out + o.err;
          return said.find("database locked") == std::string::npos &&
                 said.find("Internal error.") == std::string::npos;
        },
        60s);
    return o;
  }

  // What sc query reports of the service.
  std::string query() { return run({"sc", "query", "portForward"}).out; }
  // Waits for sc query to report `state` (RUNNING, STOPPED, ...).
  bool waitState(const std::string& state) {
    return waitFor([&] { return query().find("  " + state) != std::string::npos; }, 60s);
  }

  // The texts given to ReportEventW so far, each with Wine's level for its type.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    static const std::regex line(
        R"re(:(trace|warn|err):eventlog:ReportEventW L"(.*)"(\.\.\.)?$)re");
    for (const auto& l : lines(readFile(dir.file("boot/stderr.txt")))) {
      std::smatch m;
      if (std::regex_search(l, m, line)) out.push_back(m[1].str() + ": " + unescape(m[2].str()));
    }
    return out;
  }
  bool waitEvent(const std::regex& pattern, std::smatch* found = nullptr) const {
    return waitFor(
        [&] {
          for (const auto& e : events()) {
            std::smatch m;
            if (std::regex_search(e, m, pattern)) {
              if (found != nullptr) *found = m;
              return true;
            }
          }
          return false;
        },
        60s);
  }

  // The Unix processes of this prefix whose Windows program is `program` (a full path).
  std::vector<pid_t> processes(const std::string& program) const {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    const std::string mark = "WINEPREFIX=" + prefix_;
    while (const dirent* e = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      const std::string base = std::string("/proc/") + e->d_name;
      const std::string cmd = readFile(base + "/cmdline");
      if (cmd.compare(0, program.size() + 1, program + '\0') != 0) continue;
      const std::string environ = '\0' + readFile(base + "/environ");
      if (environ.find('\0' + mark + '\0') != std::string::npos) out.push_back(pid);
    }
    ::closedir(proc);
    return out;
  }

  TempDir dir;

 private:
  // Without address-space randomisation, which the programs and services Wine starts inherit:
  // with it, a new process's mappings now and then take the place of Wine's shared user data
  // page, and its start fails with ERROR_INTERNAL_ERROR.
  std::vector<std::string> env(const std::vector<std::string>& args) const {
    utsname host{};
    ::uname(&host);
    std::vector<std::string> all = {"WINEPREFIX=" + prefix_,
                                    "WINEDEBUG=-all,+eventlog",
                                    "LANG=C.UTF-8",
                                    "DISPLAY=",
                                    "setarch",
                                    host.machine,
                                    "-R"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  std::string prefix_;
  int keeperInput_ = -1;
  std::unique_ptr<Child> keeper_;
  int runs_ = 0;
};

// One exchange through the forwarder's rule on `port`, retried while its listener comes up.
std::string relay(std::uint16_t port, const std::string& text) {
  SocketHandle fd = kNoSocket;
  waitFor([&] { return (fd = connectTo(port)) != kNoSocket; }, 60s);
  if (fd == kNoSocket) return "no connection";
  setRecvTimeout(fd, 60s);
  sendAll(fd, text);
  shutdownSend(fd);
  const std::string got = recvAll(fd);
  closeSocket(fd);
  return got;
}

// The programs as the installer lays them out, in a folder whose name has a space.
void installPrograms(const WinePrefix& p) {
  const std::string dir = p.drive(kProgramDir);
  fs::create_directories(dir);
  for (const char* name : {"portForward.exe", "portForward-service.exe", "portForward-check.exe"}) {
    if (fs::exists(sibling(name))) fs::copy_file(sibling(name), dir + "/" + name);
  }
}

TEST(ServiceHost, RunsRestartsAndStopsTheForwarderUnderTheServiceControlManager) {
  ASSERT_TRUE(fs::exists(sibling("portForward-service.exe"))) << "build the windows-cross preset";
  WinePrefix p;
  installPrograms(p);

  // install: the registration, read from the registry (Wine's sc has no qc).
  const Outcome installed = p.run({kHost, "install"});
  ASSERT_EQ(installed.status, std::optional<int>(0)) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("installed the service portForward"), std::string::npos)
      << installed.out;
  const Outcome qc = p.run({"sc", "qc", "portForward"});
  if (qc.status != std::optional<int>(0)) {
    std::cout << "[ NOTE ] Wine's sc has no qc: the registration is read from the registry\n";
  }
  const Outcome reg =
      p.run({"reg", "query", R"(HKLM\System\CurrentControlSet\Services\portForward)"});
  ASSERT_EQ(reg.status, std::optional<int>(0)) << reg.err;
  for (const std::string& want : {
           "ImagePath    REG_SZ    \"" + kHost + "\" --rules " + kRulesDir,
           std::string("Start    REG_DWORD    0x2"),  // automatic
           std::string("ObjectName    REG_SZ    NT AUTHORITY\\LocalService"),
           "Description    REG_SZ    Relays TCP connections by the rules in " + kRulesDir +
               "\\portForward.conf",
       }) {
    EXPECT_NE(reg.out.find(want), std::string::npos) << want << "\n" << reg.out;
  }
  const Outcome source =
      p.run({"reg", "query",
             R"(HKLM\System\CurrentControlSet\Services\EventLog\Application\portForward)"});
  EXPECT_NE(source.out.find("EventMessageFile    REG_EXPAND_SZ    " + kHost), std::string::npos)
      << source.out << source.err;
  ASSERT_TRUE(fs::is_directory(p.drive(kRulesDir))) << "install makes the rules folder";

  // start: the forwarder runs in the rules folder and relays.
  TcpServer target(echo);
  const std::uint16_t port = unusedPort();
  const std::string rules = p.drive(kRulesDir + "\\portForward.conf");
  const std::string log = p.drive(kRulesDir + "\\portForward.log");
  writeFile(rules, "127.0.0.1:" + std::to_string(port) + " " + target.addr() + "\r\n");
  const Outcome started = p.control("start");
  EXPECT_EQ(started.status, std::optional<int>(0)) << started.out << started.err;
  std::smatch m;
  ASSERT_TRUE(p.waitEvent(
      std::regex(
          R"(^trace: portForward\.exe started \(process (\d+)\) in the rules folder C:\\ProgramData\\portForward\.$)"),
      &m));
  const std::string firstPid = m[1];
  EXPECT_NE(p.query().find("  RUNNING"), std::string::npos);
  EXPECT_EQ(relay(port, "first relay"), "first relay");
  ASSERT_TRUE(waitFor([&] { return count(readFile(log), "新连接: ") == 1; }, 60s)) << readFile(log);

  // The forwarder ended from outside: the host starts it again after a second.
  const Outcome killed = p.run({"taskkill", "/f", "/pid", firstPid});
  EXPECT_EQ(killed.status, std::optional<int>(0)) << killed.out << killed.err;
  ASSERT_TRUE(
      p.waitEvent(std::regex("^warn: portForward\\.exe \\(process " + firstPid +
                             R"(\) exited with status \d+ after \d+ s; next start in 1 s\.$)")));
  ASSERT_TRUE(
      p.waitEvent(std::regex(R"(^trace: portForward\.exe restarted \(process (\d+)\)\.$)"), &m));
  const std::string secondPid = m[1];
  EXPECT_NE(secondPid, firstPid);
  ASSERT_TRUE(waitFor([&] { return count(readFile(log), "开启完成!") == 2; }, 60s))
      << readFile(log);
  EXPECT_EQ(count(readFile(log), "端口转发软件开始运行!"), 2U);
  EXPECT_EQ(relay(port, "second relay"), "second relay");
  ASSERT_TRUE(waitFor([&] { return count(readFile(log), "新连接: ") == 2; }, 60s));

  // stop: no forwarder is left.
  const std::string forwarder = kProgramDir + R"(\portForward.exe)";
  EXPECT_EQ(p.processes(forwarder).size(), 1U);
  const Outcome stopped = p.control("stop");
  EXPECT_EQ(stopped.status, std::optional<int>(0)) << stopped.out << stopped.err;
  EXPECT_TRUE(waitFor([&] { return p.processes(forwarder).empty(); }, 60s));
  EXPECT_TRUE(p.waitEvent(std::regex("^trace: portForward\\.exe \\(process " + secondPid +
                                     R"(\) ended: the service was asked to stop\.$)")));
  // Started again before the host has reported STOPPED, it would be "already running".
  ASSERT_TRUE(p.waitState("STOPPED")) << p.query();

  // The host's process ended without a word: its job object ends the forwarder with it.
  ASSERT_EQ(p.control("start").status, std::optional<int>(0));
  ASSERT_TRUE(waitFor([&] { return count(readFile(log), "开启完成!") == 3; }, 60s));
  ASSERT_TRUE(waitFor([&] { return p.processes(forwarder).size() == 1; }, 60s));
  const auto hosts = p.processes(kHost);
  ASSERT_EQ(hosts.size(), 1U);
  ::kill(hosts[0], SIGKILL);
  EXPECT_TRUE(waitFor([&] { return p.processes(forwarder).empty(); }, 60s))
      << "the forwarder outlived the service's process";

  // The host's events never reach the forwarder's log, whose lines are all its own.
  const std::string text = readFile(log);
  EXPECT_EQ(text.find("process"), std::string::npos) << text;
  for (const auto& l : lines(text)) EXPECT_EQ(l.rfind("time=\"", 0), 0U) << l;

  // uninstall: the registration goes, the rules and the log stay.
  const Outcome removed = p.run({kHost, "uninstall"});
  EXPECT_EQ(removed.status, std::optional<int>(0)) << removed.out << removed.err;
  EXPECT_NE(p.run({"reg", "query", R"(HKLM\System\CurrentControlSet\Services\portForward)"}).status,
            std::optional<int>(0));
  EXPECT_NE(p.run({"sc", "query", "portForward"}).status, std::optional<int>(0));
  EXPECT_TRUE(fs::exists(rules));
  EXPECT_TRUE(fs::exists(log));
}

// The rule check before each start: errors fail the start, with the findings in the event log.
TEST(ServiceHost, RulesTheCheckRefusesFailTheStart) {
  ASSERT_TRUE(fs::exists(sibling("portForward-check.exe"))) << "build the windows-cross preset";
  WinePrefix p;
  installPrograms(p);
  ASSERT_EQ(p.run({kHost, "install"}).status, std::optional<int>(0));
  TcpServer target(echo);
  const std::uint16_t port = unusedPort();
  const std::string rule = "127.0.0.1:" + std::to_string(port) + " " + target.addr();
  const std::string rules = p.drive(kRulesDir + "\\portForward.conf");
  const std::string log = p.drive(kRulesDir + "\\portForward.log");
  // cmd's echo leaves a space before the line end: three fields, no rule.
  writeFile(rules, rule + " \r\n");
  p.control("start");
  ASSERT_TRUE(p.waitEvent(std::regex(
      R"(^err: The rule check found errors in C:\\ProgramData\\portForward\\portForward\.conf: portForward\.exe is not started and the service stops\.)")));
  // The findings follow in the event's text; Wine's channel cuts it before them, so they are
  // checked where the text is made (tests/service).
  ASSERT_TRUE(p.waitState("STOPPED")) << p.query();
  const std::string state = p.query();
  EXPECT_NE(state.find("WIN32_EXIT_CODE    : 1066"), std::string::npos)
      << state;  // service-specific
  EXPECT_NE(state.find("SERVICE_EXIT_CODE  : 1 "), std::string::npos) << state;
  EXPECT_TRUE(p.processes(kProgramDir + R"(\portForward.exe)").empty());
  EXPECT_FALSE(fs::exists(log)) << "the forwarder never ran";
  EXPECT_NE(p.query().find("  STOPPED"), std::string::npos);

  // Corrected, the rules pass and the service starts.
  writeFile(rules, rule + "\r\n");
  const Outcome started = p.control("start");
  EXPECT_EQ(started.status, std::optional<int>(0)) << started.out << started.err;
  EXPECT_EQ(relay(port, "checked"), "checked");
  ASSERT_EQ(p.control("stop").status, std::optional<int>(0));
}

// What sc query reports of a start under way.
struct Pending {
  unsigned long checkpoint = 0;
  unsigned long waitHint = 0;
};
std::optional<Pending> pending(const std::string& query) {
  static const std::regex state(R"(STATE\s*:\s*2\s+START_PENDING)");
  static const std::regex checkpoint(R"(CHECKPOINT\s*:\s*0x([0-9a-fA-F]+))");
  static const std::regex waitHint(R"(WAIT_HINT\s*:\s*0x([0-9a-fA-F]+))");
  std::smatch c;
  std::smatch w;
  if (!std::regex_search(query, state) || !std::regex_search(query, c, checkpoint) ||
      !std::regex_search(query, w, waitHint)) {
    return std::nullopt;
  }
  return Pending{std::stoul(c[1].str(), nullptr, 16), std::stoul(w[1].str(), nullptr, 16)};
}

// A check that takes its time, as portForward-check.exe may on a busy machine: the start stays
// pending with a checkpoint that grows, so that no control program takes it for hung, and the
// service runs once the check has passed. A stop while the check runs ends the check and starts
// nothing.
TEST(ServiceHost, AStartReportsProgressWhileTheCheckRuns) {
  const std::string standin =
      (fs::path(kExe).parent_path() / "tests" / "service" / "check_standin.exe").string();
  ASSERT_TRUE(fs::exists(standin)) << "build the windows-cross preset";
  WinePrefix p;
  installPrograms(p);
  fs::copy_file(standin, p.drive(kProgramDir + "\\portForward-check.exe"),
                fs::copy_options::overwrite_existing);
  ASSERT_EQ(p.run({kHost, "install"}).status, std::optional<int>(0));
  TcpServer target(echo);
  const std::uint16_t port = unusedPort();
  writeFile(p.drive(kRulesDir + "\\portForward.conf"),
            "127.0.0.1:" + std::to_string(port) + " " + target.addr() + "\r\n");
  const std::string log = p.drive(kRulesDir + "\\portForward.log");
  const std::string checkRuns = p.drive(kRulesDir + "\\portForward-check.running");
  const std::string verdict = p.drive(kRulesDir + "\\portForward-check.go");
  const std::string forwarder = kProgramDir + R"(\portForward.exe)";
  const std::string checker = kProgramDir + R"(\portForward-check.exe)";

  // Starts the service and waits for the check to run and the checkpoint to grow.
  const auto startAndWatchTheCheck = [&] {
    fs::remove(checkRuns);
    p.control("start");
    ASSERT_TRUE(waitFor([&] { return fs::exists(checkRuns); }, 60s)) << p.query();
    const std::string first = p.query();
    const std::optional<Pending> before = pending(first);
    ASSERT_TRUE(before) << first;
    EXPECT_GE(before->waitHint, 2000U) << first;
    std::string later;
    EXPECT_TRUE(waitFor(
        [&] {
          later = p.query();
          const std::optional<Pending> now = pending(later);
          return now && now->checkpoint > before->checkpoint;
        },
        20s))
        << first << later;
    EXPECT_TRUE(p.processes(forwarder).empty());
  };

  ASSERT_NO_FATAL_FAILURE(startAndWatchTheCheck());
  EXPECT_EQ(p.control("stop").status, std::optional<int>(0));
  ASSERT_TRUE(p.waitState("STOPPED")) << p.query();
  EXPECT_TRUE(waitFor([&] { return p.processes(checker).empty(); }, 60s))
      << "the check outlived the stop";
  EXPECT_TRUE(p.processes(forwarder).empty());
  EXPECT_FALSE(fs::exists(log)) << "the forwarder never ran";

  ASSERT_NO_FATAL_FAILURE(startAndWatchTheCheck());
  writeFile(verdict, "");
  ASSERT_TRUE(p.waitState("RUNNING")) << p.query();
  EXPECT_EQ(relay(port, "checked at last"), "checked at last");
  EXPECT_EQ(p.control("stop").status, std::optional<int>(0));
  EXPECT_TRUE(p.waitState("STOPPED")) << p.query();
}

// Outside the Service Control Manager (in the build tree's prefix, where it is not installed).
TEST(ServiceHost, OutsideTheServiceControlManagerItSaysWhatItIsFor) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // the start of standard error
  } cases[] = {
      {{},
       2,
       "",
       ": runs as the service portForward, started by the Service Control Manager (net start "
       "portForward)\nUsage of "},
      {{"-h"}, 0, "Usage of ", ""},
      {{"restart"}, 2, "", "unknown command: restart\nUsage of "},
      {{"uninstall"}, 1, "", "the service portForward is not installed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
    TempDir dir;
    std::vector<std::string> args = {sibling("portForward-service.exe")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child(kWine, args, dir.path());
    EXPECT_EQ(child.wait(120s), std::optional<int>(c.status));
    const std::string out = child.out();
    const std::string err = child.err();
    if (c.out.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out.rfind(c.out, 0), 0U) << out;
      EXPECT_NE(out.find(" install [FOLDER]\n"), std::string::npos) << out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
    } else if (c.args.empty()) {
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.rfind(c.err, 0), 0U) << err;
    }
  }
}

}  // namespace
}  // namespace pf::test
