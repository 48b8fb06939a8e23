/*
 * Runs the supervise() loop against a scripted platform and compares the calls it makes, in order,
 * with the expected ones. A test fills the queues of ScriptedSystem, lets supervise() run to its
 * end, then reads the exit kind and the call log. Waits and pauses return at once, so runs of many
 * seconds cost no time. Most event texts are compared character for character, so a new wording in
 * the supervisor has to be made here too. The restart delays and the text of exit statuses are
 * also tested on their own, without the loop.
 */
#include "service/supervisor.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace pf::service {
namespace {

using namespace std::chrono_literals;

// All steps share one Backoff, so a row depends on those above it. The pause doubles from 1 s to
// 32 s, and the next doubling, 64, is held at 60. A run of 60 s brings the pause back to 1 s, one
// of 59 s does not, and doubling then goes on from 1 to 2.
TEST(Backoff, DoublesToAMinuteAndStartsAfreshAfterASteadyRun) {
  const struct {
    std::chrono::seconds ran;
    std::chrono::seconds pause;
  } steps[] = {
      {0s, 1s},  {2s, 2s},   {0s, 4s},  {5s, 8s}, {0s, 16s},   {0s, 32s},
      {0s, 60s}, {59s, 60s}, {60s, 1s}, {1s, 2s}, {3600s, 1s}, {0s, 2s},
  };
  Backoff b;
  int i = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(b.next(s.ran), s.pause) << "step " << i;
    ++i;
  }
}

// 0xbfffffff is one below 0xc0000000 and stays decimal only; 0xc000013a gets its hex form in
// brackets as well.
TEST(StatusText, ShowsAnNtStatusInHexAsWell) {
  EXPECT_EQ(statusText(0), "0");
  EXPECT_EQ(statusText(1), "1");
  EXPECT_EQ(statusText(0xbfffffffU), "3221225471");
  EXPECT_EQ(statusText(0xc000013aU), "3221225786 (0xc000013a)");
}

// A platform that plays a script: each call takes the next step of its kind, and every call is
// written down in order.
class ScriptedSystem final : public SupervisorSystem {
 public:
  // A start is preceded by a check of its own, so a script with three starts needs three checks.
  // The queues are independent, and a step left over at the end is not noticed unless the test
  // compares the calls.
  std::deque<CheckOutcome> checks;
  std::deque<StartOutcome> starts;
  // Each wait for the forwarder: how long it ran before exiting with status 3, or a stop.
  std::deque<std::optional<std::chrono::seconds>> runs;
  // Each pause: whether a stop comes during it.
  std::deque<bool> stopDuringPause;
  std::vector<std::string> calls;

  CheckOutcome check() override {
    calls.push_back("check");
    return take(checks);
  }
  StartOutcome start() override {
    calls.push_back("start");
    return take(starts);
  }
  // status and ran are written only when the child exits; on a stop they keep the caller's values.
  Wake waitChild(std::uint32_t& status, std::chrono::steady_clock::duration& ran) override {
    calls.push_back("wait");
    const auto run = take(runs);
    if (!run) return Wake::stopRequested;
    status = 3;
    ran = *run;
    return Wake::childExited;
  }
  void endChild() override { calls.push_back("end"); }
  // The length goes into the log and is not slept, so "pause 2" is how a test sees the value of
  // the backoff.
  Wake pause(std::chrono::seconds p) override {
    calls.push_back("pause " + std::to_string(p.count()));
    return take(stopDuringPause) ? Wake::stopRequested : Wake::elapsed;
  }
  void running() override { calls.push_back("running"); }
  void report(Event event, const std::string& text) override {
    calls.push_back("event " + std::to_string(static_cast<int>(event)) + ": " + text);
  }

 private:
  // A script that runs out is a test that expected fewer calls.
  template <typename T>
  T take(std::deque<T>& q) {
    // ADD_FAILURE does not leave the function, so a value is still needed. An empty runs queue
    // gives an empty optional, which waitChild() turns into a stop and so ends the loop; an empty
    // stopDuringPause gives false, and the pause elapses.
    if (q.empty()) {
      ADD_FAILURE() << "unexpected call after: " << (calls.empty() ? "" : calls.back());
      return T{};
    }
    // Copied before pop_front(), which destroys the element that a reference would name.
    T v = q.front();
    q.pop_front();
    return v;
  }
};

// Builds the same text as ScriptedSystem::report(); the two have to change together.
std::string ev(Event e, const std::string& text) {
  return "event " + std::to_string(static_cast<int>(e)) + ": " + text;
}

const CheckOutcome kPassed{CheckOutcome::passed, 0, "1 rule, 0 errors, 0 warnings\n"};
// A default outcome: supervise() goes on to the start without an event, just as it does after
// kPassed.
const CheckOutcome kAbsent{};
const StartOutcome kStarted10{true, 10, {}};
const StartOutcome kStarted11{true, 11, {}};
const StartOutcome kStarted12{true, 12, {}};
const std::string kFolder = R"(C:\ProgramData\portForward)";

TEST(Supervise, RestartsAfterEachExitWithTheBackoffAndEndsTheForwarderOnStop) {
  ScriptedSystem sys;
  sys.checks = {kPassed, kPassed, kAbsent};
  sys.starts = {kStarted10, kStarted11, kStarted12};
  // Two exits, then a stop while the third child runs. Neither run reaches the 60 s that reset the
  // backoff, hence pauses of 1 s and then 2 s.
  sys.runs = {2s, 0s, std::nullopt};
  sys.stopDuringPause = {false, false};
  const SupervisorExit exit = supervise(sys, kFolder);
  EXPECT_EQ(exit.kind, SupervisorExit::stopped);
  // running() comes once, before the event of the first start, and not again at a restart. An exit
  // is reported before the pause, with the delay already worked out. On a stop the child is ended
  // first, and only then is that reported.
  const std::vector<std::string> expected = {
      "check",
      "start",
      "running",
      ev(Event::started,
         R"(portForward.exe started (process 10) in the rules folder C:\ProgramData\portForward.)"),
      "wait",
      ev(Event::exited,
         "portForward.exe (process 10) exited with status 3 after 2 s; next start in 1 s."),
      "pause 1",
      "check",
      "start",
      ev(Event::restarted, "portForward.exe restarted (process 11)."),
      "wait",
      ev(Event::exited,
         "portForward.exe (process 11) exited with status 3 after 0 s; next start in 2 s."),
      "pause 2",
      "check",
      "start",
      ev(Event::restarted, "portForward.exe restarted (process 12)."),
      "wait",
      "end",
      ev(Event::stopped, "portForward.exe (process 12) ended: the service was asked to stop."),
  };
  EXPECT_EQ(sys.calls, expected);
}

TEST(Supervise, UnusableRulesStopTheServiceBeforeTheFirstStartOrALaterOne) {
  const CheckOutcome failed{CheckOutcome::failed, 1,
                            "portForward.conf:1: error: three fields\n1 line, 0 rules, 1 error\n"};
  // The check's own output follows the message after an empty line, without its final newline.
  const std::string failedText =
      R"(The rule check found errors in C:\ProgramData\portForward\portForward.conf: )"
      "portForward.exe is not started and the service stops. Correct the rules, run "
      "portForward-check.exe in that folder, then start the service again.\n\n"
      "portForward.conf:1: error: three fields\n1 line, 0 rules, 1 error";
  {
    SCOPED_TRACE("before the first start");
    ScriptedSystem sys;
    sys.checks = {failed};
    EXPECT_EQ(supervise(sys, kFolder).kind, SupervisorExit::checkFailed);
    EXPECT_EQ(sys.calls, (std::vector<std::string>{"check", ev(Event::checkFailed, failedText)}));
  }
  {
    SCOPED_TRACE("before a restart");
    ScriptedSystem sys;
    // The pass lets a child run for 100 s. The check is repeated before the restart, and its
    // failure ends the loop although the earlier rules had been usable.
    sys.checks = {kPassed, failed};
    sys.starts = {kStarted10};
    sys.runs = {100s};
    sys.stopDuringPause = {false};
    EXPECT_EQ(supervise(sys, kFolder).kind, SupervisorExit::checkFailed);
    // ASSERT_GE leaves the test on a short log, where size() - 2 would wrap round and index far
    // outside the vector.
    ASSERT_GE(sys.calls.size(), 2U);
    EXPECT_EQ(sys.calls[sys.calls.size() - 2], "check");
    EXPECT_EQ(sys.calls.back(), ev(Event::checkFailed, failedText));
  }
}

TEST(Supervise, ACheckWithoutVerdictWarnsAndTheStartGoesOn) {
  ScriptedSystem sys;
  sys.checks = {{CheckOutcome::unknown, 2, "usage: portForward-check [-q] [FILE]\n"}};
  sys.starts = {kStarted10};
  sys.runs = {std::nullopt};
  EXPECT_EQ(supervise(sys, kFolder).kind, SupervisorExit::stopped);
  ASSERT_GE(sys.calls.size(), 3U);
  // Unlike a failed check, this one is reported between the check and the start, and the loop goes
  // on.
  EXPECT_EQ(sys.calls[1], ev(Event::checkUnknown,
                             "The rule check gave no verdict (status 2): portForward.exe is "
                             "started all the same.\n\nusage: portForward-check [-q] [FILE]"));
  EXPECT_EQ(sys.calls[2], "start");
}

TEST(Supervise, AFailedFirstStartStopsTheServiceALaterOneIsTriedAgain) {
  // The fourth member is left at its default; the next test sets it to true, which is what earns a
  // first start another try. At a restart the loop tries again without it.
  const StartOutcome refused{false, 0, "CreateProcess portForward.exe: Access denied"};
  {
    SCOPED_TRACE("first start");
    ScriptedSystem sys;
    sys.checks = {kAbsent};
    sys.starts = {refused};
    const SupervisorExit exit = supervise(sys, kFolder);
    EXPECT_EQ(exit.kind, SupervisorExit::startFailed);
    EXPECT_EQ(exit.error, refused.error);
    EXPECT_EQ(sys.calls,
              (std::vector<std::string>{
                  "check", "start",
                  ev(Event::startFailed,
                     R"(portForward.exe could not be started in C:\ProgramData\portForward: )"
                     "CreateProcess portForward.exe: Access denied. The service stops.")}));
  }
  {
    SCOPED_TRACE("a restart");
    ScriptedSystem sys;
    sys.checks = {kAbsent, kAbsent, kAbsent};
    sys.starts = {kStarted10, refused, kStarted11};
    sys.runs = {1s, std::nullopt};
    sys.stopDuringPause = {false, false};
    EXPECT_EQ(supervise(sys, kFolder).kind, SupervisorExit::stopped);
    // Skips the seven calls up to the first pause: check, start, running, started event, wait,
    // exited event, pause 1. The refused restart takes the next step of the same backoff, so it
    // waits 2 s and not 1 s.
    const std::vector<std::string> tail(sys.calls.begin() + 7, sys.calls.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{
                  "check", "start",
                  ev(Event::startFailed,
                     R"(portForward.exe could not be started in C:\ProgramData\portForward: )"
                     "CreateProcess portForward.exe: Access denied; next try in 2 s."),
                  "pause 2", "check", "start",
                  ev(Event::restarted, "portForward.exe restarted (process 11)."), "wait", "end",
                  ev(Event::stopped,
                     "portForward.exe (process 11) ended: the service was asked to stop.")}));
    EXPECT_EQ(std::count(sys.calls.begin(), sys.calls.end(), "running"), 1);
  }
}

TEST(Supervise, AFirstStartThatMayPassIsTriedAgainAFewTimes) {
  const StartOutcome gone{false, 0, "CreateProcess portForward.exe: Internal error", true};
  const std::string failedText =
      R"(portForward.exe could not be started in C:\ProgramData\portForward: )"
      "CreateProcess portForward.exe: Internal error";
  {
    SCOPED_TRACE("then it starts");
    ScriptedSystem sys;
    sys.checks = {kAbsent, kPassed};
    sys.starts = {gone, kStarted10};
    sys.runs = {std::nullopt};
    sys.stopDuringPause = {false};
    EXPECT_EQ(supervise(sys, kFolder).kind, SupervisorExit::stopped);
    const std::vector<std::string> head(sys.calls.begin(), sys.calls.begin() + 7);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "check", "start", ev(Event::startFailed, failedText + "; next try in 1 s."),
                        "pause 1", "check", "start", "running"}));
  }
  {
    SCOPED_TRACE("it never starts");
    ScriptedSystem sys;
    sys.checks = {kAbsent, kAbsent, kAbsent};
    // Three tries reach the limit. Pauses lie only between tries, so two are scripted, and the
    // third failure ends the service instead of naming a next try.
    sys.starts = {gone, gone, gone};
    sys.stopDuringPause = {false, false};
    const SupervisorExit exit = supervise(sys, kFolder);
    EXPECT_EQ(exit.kind, SupervisorExit::startFailed);
    EXPECT_EQ(exit.error, gone.error);
    EXPECT_EQ(std::count(sys.calls.begin(), sys.calls.end(), "start"), kFirstStartTries);
    EXPECT_EQ(std::count(sys.calls.begin(), sys.calls.end(), "running"), 0);
    ASSERT_GE(sys.calls.size(), 2U);
    EXPECT_EQ(sys.calls[sys.calls.size() - 2], "start");
    EXPECT_EQ(sys.calls.back(), ev(Event::startFailed, failedText + ". The service stops."));
  }
  {
    SCOPED_TRACE("a stop during the pause");
    ScriptedSystem sys;
    sys.checks = {kAbsent};
    sys.starts = {gone};
    sys.stopDuringPause = {true};
    EXPECT_EQ(supervise(sys, kFolder).kind, SupervisorExit::stopped);
    // No child is running at this point, so neither "end" nor a stopped event follows the pause.
    EXPECT_EQ(sys.calls.back(), "pause 1");
  }
}

TEST(Supervise, AStopDuringTheCheckOrThePauseStartsNothingMore) {
  {
    SCOPED_TRACE("during the check");
    ScriptedSystem sys;
    sys.checks = {{CheckOutcome::interrupted, 0, {}}};
    EXPECT_EQ(supervise(sys, kFolder).kind, SupervisorExit::stopped);
    // An interrupted check ends the loop as a stop, not as a failed check, and without an event.
    EXPECT_EQ(sys.calls, std::vector<std::string>{"check"});
  }
  {
    SCOPED_TRACE("during the pause");
    ScriptedSystem sys;
    sys.checks = {kPassed};
    sys.starts = {kStarted10};
    sys.runs = {5s};
    sys.stopDuringPause = {true};
    EXPECT_EQ(supervise(sys, kFolder).kind, SupervisorExit::stopped);
    EXPECT_EQ(sys.calls.back(), "pause 1");
  }
}

TEST(Supervise, LongCheckOutputIsCutAtALineEnd) {
  std::string output;
  for (int i = 0; output.size() < 40000; ++i) {
    output += "portForward.conf:" + std::to_string(i) + ": error: 三个字段 three fields\n";
  }
  ScriptedSystem sys;
  sys.checks = {{CheckOutcome::failed, 1, output}};
  supervise(sys, kFolder);
  ASSERT_EQ(sys.calls.size(), 2U);
  const std::string& text = sys.calls[1];
  EXPECT_LT(text.size(), 17000U);
  const std::string cut = "\n(the rest of the output is left out)";
  ASSERT_GT(text.size(), cut.size());
  EXPECT_EQ(text.substr(text.size() - cut.size()), cut);
  // What stands before the notice must be whole lines; the notice brings the newline that ended
  // the last of them. A cut at a fixed byte count could end in mid line, or inside one of the
  // three-byte characters.
  const std::string kept = text.substr(0, text.size() - cut.size());
  EXPECT_EQ(kept.substr(kept.size() - std::string(" three fields").size()), " three fields");
}

}  // namespace
}  // namespace pf::service
