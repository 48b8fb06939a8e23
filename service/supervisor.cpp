#include "service/supervisor.h"

#include <algorithm>
#include <cstdio>

namespace pf::service {
namespace {

// An event's text stays well below the event log's limit of 31839 characters per string.
constexpr std::size_t kMostOutput = 16 * 1024;

std::string bounded(const std::string& output) {
  std::string out = output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.size() <= kMostOutput) return out;
  out.resize(kMostOutput);
  // Cut at a line end, so that no UTF-8 sequence is split.
  const auto lf = out.rfind('\n');
  if (lf != std::string::npos) out.resize(lf);
  return out + "\n(the rest of the output is left out)";
}

std::string seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

std::string processText(std::uint32_t pid) { return "(process " + std::to_string(pid) + ")"; }

}  // namespace

std::chrono::seconds Backoff::next(std::chrono::steady_clock::duration ran) {
  if (ran >= kSteadyRun || pause_.count() == 0) {
    pause_ = kFirst;
  } else {
    pause_ = std::min(pause_ * 2, kMost);
  }
  return pause_;
}

std::string statusText(std::uint32_t status) {
  std::string text = std::to_string(status);
  if (status >= 0xc0000000U) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(status));
    text += std::string(" (") + hex + ")";
  }
  return text;
}

SupervisorExit supervise(SupervisorSystem& sys, const std::string& rulesFolder) {
  Backoff backoff;
  bool first = true;
  int firstTries = 0;
  for (;;) {
    const CheckOutcome check = sys.check();
    switch (check.kind) {
      case CheckOutcome::interrupted:
        return {SupervisorExit::stopped, {}};
      case CheckOutcome::failed:
        sys.report(Event::checkFailed,
                   "The rule check found errors in " + rulesFolder +
                       "\\portForward.conf: portForward.exe is not started and the service "
                       "stops. Correct the rules, run portForward-check.exe in that folder, "
                       "then start the service again.\n\n" +
                       bounded(check.output));
        return {SupervisorExit::checkFailed, {}};
      case CheckOutcome::unknown:
        sys.report(Event::checkUnknown,
                   "The rule check gave no verdict (status " + statusText(check.status) +
                       "): portForward.exe is started all the same.\n\n" + bounded(check.output));
        break;
      case CheckOutcome::absent:
      case CheckOutcome::passed:
        break;
    }

    const StartOutcome started = sys.start();
    if (!started.ok) {
      const std::string text =
          "portForward.exe could not be started in " + rulesFolder + ": " + started.error;
      if (first && (!started.transient || ++firstTries >= kFirstStartTries)) {
        sys.report(Event::startFailed, text + ". The service stops.");
        return {SupervisorExit::startFailed, started.error};
      }
      const auto pause = backoff.next(std::chrono::steady_clock::duration::zero());
      sys.report(Event::startFailed, text + "; next try in " + seconds(pause) + ".");
      if (sys.pause(pause) == Wake::stopRequested) return {SupervisorExit::stopped, {}};
      continue;
    }
    if (first) {
      sys.running();
      sys.report(Event::started, "portForward.exe started " + processText(started.pid) +
                                     " in the rules folder " + rulesFolder + ".");
      first = false;
    } else {
      sys.report(Event::restarted, "portForward.exe restarted " + processText(started.pid) + ".");
    }

    std::uint32_t status = 0;
    std::chrono::steady_clock::duration ran{};
    if (sys.waitChild(status, ran) == Wake::stopRequested) {
      sys.endChild();
      sys.report(Event::stopped, "portForward.exe " + processText(started.pid) +
                                     " ended: the service was asked to stop.");
      return {SupervisorExit::stopped, {}};
    }
    const auto pause = backoff.next(ran);
    sys.report(Event::exited, "portForward.exe " + processText(started.pid) +
                                  " exited with status " + statusText(status) + " after " +
                                  seconds(std::chrono::duration_cast<std::chrono::seconds>(ran)) +
                                  "; next start in " + seconds(pause) + ".");
    if (sys.pause(pause) == Wake::stopRequested) return {SupervisorExit::stopped, {}};
  }
}

}  // namespace pf::service
