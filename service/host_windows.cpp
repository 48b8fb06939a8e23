#include "service/host_windows.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/cmdline.h"
#include "app/relaunch.h"
#include "app/spawn_windows.h"
#include "log/utf16.h"
#include "service/commands.h"
#include "service/event_log_windows.h"
#include "service/install_windows.h"
#include "service/supervisor.h"

namespace pf::service {
namespace {

using logging::toUtf16;
using logging::toUtf8;

// How long the check may take.
constexpr DWORD kCheckTimeoutMs = 30000;
// While the first start is under way, the checkpoint grows before each step and every
// kProgressMs while the check runs or a failed start waits to be tried again. The wait hint is
// how long the next report may be in coming: net start, sc and the Services console take a start
// whose checkpoint stays unchanged for longer for a hung one.
constexpr DWORD kProgressMs = 1000;
constexpr DWORD kStartWaitHintMs = 10000;
constexpr DWORD kStopWaitHintMs = 10000;
// The most of the check's output that is kept.
constexpr std::size_t kMostCheckOutput = 1 << 20;

struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  void reset(HANDLE v = nullptr) {
    if (h != nullptr) ::CloseHandle(h);
    h = v;
  }
};

// What the control handler shares with the service's thread.
struct ServiceState {
  std::wstring folder;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  HANDLE stopEvent = nullptr;
  std::mutex mu;
  SERVICE_STATUS status{};

  void set(DWORD state, DWORD waitHint = 0, DWORD win32Exit = NO_ERROR, DWORD specificExit = 0) {
    const std::lock_guard<std::mutex> lock(mu);
    apply(state, waitHint, win32Exit, specificExit);
  }

  // The next checkpoint of a start under way; nothing once the service runs or stops.
  void progress() {
    const std::lock_guard<std::mutex> lock(mu);
    if (status.dwCurrentState == SERVICE_START_PENDING) {
      apply(SERVICE_START_PENDING, kStartWaitHintMs, NO_ERROR, 0);
    }
  }

 private:
  void apply(DWORD state, DWORD waitHint, DWORD win32Exit, DWORD specificExit) {
    // A stop under way is not undone by a late report of the start.
    if (status.dwCurrentState == SERVICE_STOP_PENDING && state == SERVICE_RUNNING) return;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_STOPPED ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    status.dwWin32ExitCode = win32Exit;
    status.dwServiceSpecificExitCode = specificExit;
    status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
    status.dwWaitHint = waitHint;
    ::SetServiceStatus(statusHandle, &status);
  }
};

ServiceState state;

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      state.set(SERVICE_STOP_PENDING, kStopWaitHintMs);
      ::SetEvent(state.stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

std::string quotedPath(const std::wstring& path) {
  return app::windowsCommandLine(toUtf8(path), {});
}

// Whether CreateProcess failed for want of something that may come back: memory, quota, or a
// process that was gone before it ran (Wine's ERROR_INTERNAL_ERROR under load).
bool transient(DWORD error) {
  switch (error) {
    case ERROR_INTERNAL_ERROR:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_NOT_ENOUGH_QUOTA:
      return true;
    default:
      return false;
  }
}

// The forwarder and its check as children of the service, each in a job object that ends it
// when the service's process ends, however that happens.
class WindowsSupervisor final : public SupervisorSystem {
 public:
  WindowsSupervisor(EventLog& log, const std::wstring& folder)
      : log_(log),
        folder_(folder),
        forwarder_(programFolder() + L"\\portForward.exe"),
        checker_(programFolder() + L"\\portForward-check.exe") {}

  // Makes the job object; the error text when that fails.
  std::string prepare() {
    job_.reset(::CreateJobObjectW(nullptr, nullptr));
    if (job_.h == nullptr) return "CreateJobObject: " + windowsErrorText(::GetLastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (::SetInformationJobObject(job_.h, JobObjectExtendedLimitInformation, &limits,
                                  sizeof limits) == 0) {
      return "SetInformationJobObject: " + windowsErrorText(::GetLastError());
    }
    return {};
  }

  DWORD startError() const { return startError_; }

  CheckOutcome check() override {
    state.progress();
    CheckOutcome outcome;
    const DWORD attrs = ::GetFileAttributesW(checker_.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return outcome;  // absent
    }
    outcome.kind = CheckOutcome::unknown;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (::CreatePipe(&readEnd, &writeEnd, &sa, 0) == 0) {
      outcome.output = "CreatePipe: " + windowsErrorText(::GetLastError());
      return outcome;
    }
    OwnedHandle reader(readEnd);
    OwnedHandle writer(writeEnd);
    ::SetHandleInformation(reader.h, HANDLE_FLAG_INHERIT, 0);

    OwnedHandle process;
    std::string error;
    if (!startInJob(checker_, writer.h, process, error)) {
      outcome.output = error;
      return outcome;
    }
    writer.reset();  // the pipe ends when the check's process does
    std::string output;
    std::thread drain([&] {
      char buf[4096];
      DWORD got = 0;
      while (::ReadFile(reader.h, buf, sizeof buf, &got, nullptr) != 0 && got > 0) {
        if (output.size() < kMostCheckOutput) output.append(buf, got);
      }
    });
    // The check's verdict is waited for in slices, each a sign of progress to the SCM.
    const HANDLE waits[2] = {process.h, state.stopEvent};
    const ULONGLONG deadline = ::GetTickCount64() + kCheckTimeoutMs;
    DWORD woke = WAIT_TIMEOUT;
    for (;;) {
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) break;
      woke = ::WaitForMultipleObjects(
          2, waits, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(kProgressMs, deadline - now)));
      if (woke != WAIT_TIMEOUT) break;
      state.progress();
    }
    if (woke != WAIT_OBJECT_0) {
      ::TerminateProcess(process.h, 1);
      ::WaitForSingleObject(process.h, 5000);
    }
    drain.join();
    if (woke == WAIT_OBJECT_0 + 1) {
      outcome.kind = CheckOutcome::interrupted;
      return outcome;
    }
    if (woke != WAIT_OBJECT_0) {
      outcome.output = "portForward-check.exe did not finish within " +
                       std::to_string(kCheckTimeoutMs / 1000) + " s\n" + output;
      return outcome;
    }
    DWORD status = 0;
    ::GetExitCodeProcess(process.h, &status);
    outcome.status = status;
    outcome.output = output;
    if (status == 0) outcome.kind = CheckOutcome::passed;
    if (status == 1) outcome.kind = CheckOutcome::failed;
    return outcome;
  }

  StartOutcome start() override {
    state.progress();
    StartOutcome outcome;
    if (!startInJob(forwarder_, nullptr, child_, outcome.error)) {
      outcome.transient = transient(startError_);
      return outcome;
    }
    started_ = std::chrono::steady_clock::now();
    outcome.ok = true;
    outcome.pid = ::GetProcessId(child_.h);
    return outcome;
  }

  Wake waitChild(std::uint32_t& status, std::chrono::steady_clock::duration& ran) override {
    const HANDLE waits[2] = {child_.h, state.stopEvent};
    const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (woke != WAIT_OBJECT_0) return Wake::stopRequested;
    ran = std::chrono::steady_clock::now() - started_;
    DWORD code = 0;
    ::GetExitCodeProcess(child_.h, &code);
    status = code;
    child_.reset();
    return Wake::childExited;
  }

  // The forwarder has no handler for a request to end: it is ended from outside, at once.
  void endChild() override {
    if (child_.h == nullptr) return;
    ::TerminateProcess(child_.h, 1);
    ::WaitForSingleObject(child_.h, kStopWaitHintMs / 2);
    child_.reset();
  }

  // A pause before the service runs (a first start tried again) is progress of the start.
  Wake pause(std::chrono::seconds pause) override {
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(pause.count()) * 1000;
    for (;;) {
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) return Wake::elapsed;
      const auto slice = static_cast<DWORD>(std::min<ULONGLONG>(kProgressMs, deadline - now));
      if (::WaitForSingleObject(state.stopEvent, slice) == WAIT_OBJECT_0) {
        return Wake::stopRequested;
      }
      state.progress();
    }
  }

  void running() override { state.set(SERVICE_RUNNING); }

  void report(Event event, const std::string& text) override { log_.report(event, text); }

 private:
  // Starts `program` suspended in the rules folder, puts it in the job, then lets it run.
  bool startInJob(const std::wstring& program, HANDLE output, OwnedHandle& process,
                  std::string& error) {
    app::SpawnRequest request;
    request.application = program;
    request.commandLine = toUtf16(quotedPath(program));
    request.workingDirectory = folder_.c_str();
    request.output = output;
    request.flags = CREATE_SUSPENDED | CREATE_NO_WINDOW;
    const app::SpawnResult r = app::spawnProcess(request);
    if (!r.ok()) {
      startError_ = r.error;
      error = (r.nullDeviceFailed ? "open NUL: " : "CreateProcess " + quotedPath(program) + ": ") +
              windowsErrorText(r.error);
      return false;
    }
    OwnedHandle thread(r.process.hThread);
    process.reset(r.process.hProcess);
    if (::AssignProcessToJobObject(job_.h, process.h) == 0) {
      startError_ = ::GetLastError();
      error = "AssignProcessToJobObject: " + windowsErrorText(startError_);
      ::TerminateProcess(process.h, 1);
      process.reset();
      return false;
    }
    ::ResumeThread(thread.h);
    return true;
  }

  EventLog& log_;
  std::wstring folder_;
  std::wstring forwarder_;
  std::wstring checker_;
  OwnedHandle job_;
  OwnedHandle child_;
  std::chrono::steady_clock::time_point started_;
  DWORD startError_ = ERROR_SUCCESS;
};

void WINAPI serviceMain(DWORD, LPWSTR*) {
  state.statusHandle = ::RegisterServiceCtrlHandlerExW(L"portForward", control, nullptr);
  if (state.statusHandle == nullptr) return;
  // The stop event is there before the first report, which lets stop requests in; that report
  // comes at once, since the SCM waits only so long for it.
  OwnedHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const DWORD stopError = ::GetLastError();
  state.stopEvent = stop.h;
  state.set(SERVICE_START_PENDING, kStartWaitHintMs);
  EventLog log;
  if (stop.h == nullptr) {
    log.hostFailed("CreateEvent: " + windowsErrorText(stopError));
    state.set(SERVICE_STOPPED, 0, stopError);
    return;
  }
  SupervisorExit exit;
  DWORD startError = ERROR_SUCCESS;
  {
    WindowsSupervisor sys(log, state.folder);
    const std::string failed = sys.prepare();
    if (!failed.empty()) {
      log.hostFailed("The service cannot keep portForward.exe within its lifetime: " + failed);
      state.set(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 2);
      return;
    }
    exit = supervise(sys, toUtf8(state.folder));
    startError = sys.startError();
  }  // the job is closed here: nothing started by the service outlives it
  switch (exit.kind) {
    case SupervisorExit::stopped:
      state.set(SERVICE_STOPPED);
      break;
    case SupervisorExit::checkFailed:
      state.set(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 1);
      break;
    case SupervisorExit::startFailed:
      state.set(SERVICE_STOPPED, 0, startError == ERROR_SUCCESS ? ERROR_GEN_FAILURE : startError);
      break;
  }
}

}  // namespace

int runService(const std::string& programName, const std::string& folder) {
  state.folder = folder.empty() ? defaultRulesFolder() : toUtf16(folder);
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L"portForward"), serviceMain},
                                  {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table) != 0) return 0;
  const DWORD err = ::GetLastError();
  if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    app::writeStderr(programName +
                     ": runs as the service portForward, started by the Service Control "
                     "Manager (net start portForward)\n" +
                     hostUsage(programName));
    return 2;
  }
  app::writeStderr(programName + ": " + windowsErrorText(err) + "\n");
  return 1;
}

}  // namespace pf::service
