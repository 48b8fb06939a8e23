// What the service host does with the forwarder: check the rules, start it, restart it with a
// back-off when it exits, end it on a stop request. The platform is behind an interface, so the
// order of events can be exercised anywhere; service/host_windows.cpp gives the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pf::service {

// The pause before the next start: 1 s after the first exit, doubling up to a minute; a run of a
// minute or more starts the count afresh.
class Backoff {
 public:
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kMost{60};
  static constexpr std::chrono::seconds kSteadyRun{60};

  // The pause after a run that lasted `ran`.
  std::chrono::seconds next(std::chrono::steady_clock::duration ran);

 private:
  std::chrono::seconds pause_{0};
};

// The outcome of the rule check before a start.
struct CheckOutcome {
  enum Kind {
    absent,       // no check program beside the host: nothing was checked
    passed,       // status 0
    failed,       // status 1: the rules are not usable
    unknown,      // any other status, or it could not run or did not finish
    interrupted,  // a stop was requested while it ran
  };
  Kind kind = absent;
  std::uint32_t status = 0;
  std::string output;  // its findings and summary, or why it could not run
};

struct StartOutcome {
  bool ok = false;
  std::uint32_t pid = 0;
  std::string error;  // when not ok
  // When not ok: the system could not make the process just then (short of memory or other
  // resources), which may pass, as a missing or refused program does not.
  bool transient = false;
};

// How a wait ended.
enum class Wake {
  childExited,    // the forwarder exited
  elapsed,        // the pause is over
  stopRequested,  // the service is to stop
};

// The events the host reports; each is one entry in the Application event log.
enum class Event {
  started,       // the first start of the forwarder (information)
  restarted,     // a later start (information)
  exited,        // the forwarder ended by itself (warning)
  stopped,       // the host ended it on a stop request (information)
  checkFailed,   // the check found the rules unusable: no start (error)
  checkUnknown,  // the check gave no verdict: the start goes on (warning)
  startFailed,   // the forwarder could not be started (error)
};

class SupervisorSystem {
 public:
  virtual ~SupervisorSystem() = default;
  virtual CheckOutcome check() = 0;
  virtual StartOutcome start() = 0;
  // Waits until the forwarder exits or a stop is requested. On an exit, `status` is its exit
  // status and `ran` how long it ran.
  virtual Wake waitChild(std::uint32_t& status, std::chrono::steady_clock::duration& ran) = 0;
  // Ends the forwarder and waits for it.
  virtual void endChild() = 0;
  // Waits `pause` (elapsed) unless a stop is requested first.
  virtual Wake pause(std::chrono::seconds pause) = 0;
  // Tells the Service Control Manager that the service runs; called once, after the first start.
  virtual void running() = 0;
  virtual void report(Event event, const std::string& text) = 0;
};

// Why supervision ended.
struct SupervisorExit {
  enum Kind {
    stopped,      // on a stop request
    checkFailed,  // the rules are not usable
    startFailed,  // the first start failed
  };
  Kind kind = stopped;
  std::string error;  // for startFailed
};

// An exit status as the event log shows it: decimal, and in hex as well when it is an NTSTATUS
// such as 0xc000013a (ended with Ctrl-C) rather than a program's own number.
std::string statusText(std::uint32_t status);

// How often the first start is tried when its failures are transient.
constexpr int kFirstStartTries = 3;

// Checks and starts the forwarder and keeps it running until a stop is requested. A check that
// finds the rules unusable ends supervision, before the first start or any later one; a later
// start that fails is tried again after the back-off, and so is a first start whose failure is
// transient, up to kFirstStartTries times in all.
SupervisorExit supervise(SupervisorSystem& sys, const std::string& rulesFolder);

}  // namespace pf::service
