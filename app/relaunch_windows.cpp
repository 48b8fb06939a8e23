#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstdlib>

#include "app/lookup.h"
#include "app/relaunch.h"
#include "app/spawn_windows.h"
#include "log/error_text.h"
#include "log/output.h"
#include "log/utf16.h"

namespace pf::app {
namespace {

std::wstring widen(std::string_view s) { return logging::toUtf16(s); }

std::string narrow(std::wstring_view s) { return logging::toUtf8(s); }

std::string errorText(DWORD err) {
  return logging::errorText(std::error_code(static_cast<int>(err), std::system_category()));
}

std::string modulePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

class WindowsSystem final : public LookupSystem {
 public:
  std::optional<std::string> env(std::string_view name) const override {
    const std::wstring wname = widen(name);
    std::wstring buf(256, L'\0');
    for (;;) {
      ::SetLastError(ERROR_SUCCESS);
      const DWORD n =
          ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (n < buf.size()) {
        buf.resize(n);
        return narrow(buf);
      }
      buf.resize(n);  // n holds the size needed, terminator included
    }
  }

  FileKind fileKind(const std::string& path) const override {
    const DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return FileKind::missing;
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::directory;
    return FileKind::file;
  }

  bool sameFile(const std::string& a, const std::string& b) const override {
    BY_HANDLE_FILE_INFORMATION ia{};
    BY_HANDLE_FILE_INFORMATION ib{};
    return identify(a, ia) && identify(b, ib) &&
           ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
  }

 private:
  static bool identify(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    const HANDLE h = ::CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    return ok;
  }
};

// A failure is ignored.
void writeHandle(DWORD which, std::string_view text) {
  const HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  std::size_t written = 0;
  (void)logging::writeAll(reinterpret_cast<logging::NativeHandle>(h), text, written, false);
}

}  // namespace

std::vector<std::string> processArguments(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> args;
  const wchar_t* line = ::GetCommandLineW();
  const std::wstring_view view = line != nullptr ? std::wstring_view(line) : std::wstring_view();
  int n = 0;
  if (view.find_first_not_of(L" \t") != std::wstring_view::npos) {
    wchar_t** argv = ::CommandLineToArgvW(line, &n);
    if (argv != nullptr) {
      for (int i = 0; i < n; ++i) args.push_back(narrow(argv[i]));
      ::LocalFree(argv);
    }
  }
  if (args.empty()) args.push_back(modulePath());
  return args;
}

StartResult startBackground(const std::string& programName,
                            std::span<const std::string> remaining) {
  const LookupResult found = lookPathWindows(programName, WindowsSystem{});
  if (!found.ok()) return {0, found.error};

  SpawnRequest request;
  request.application = widen(found.path);
  request.commandLine = widen(windowsCommandLine(programName, remaining));
  const SpawnResult r = spawnProcess(request);
  if (!r.ok()) {
    if (r.nullDeviceFailed) return {0, "open NUL: " + errorText(r.error)};
    return {0, "fork/exec " + found.path + ": " + errorText(r.error)};
  }
  ::CloseHandle(r.process.hThread);
  ::CloseHandle(r.process.hProcess);
  return {static_cast<long long>(r.process.dwProcessId), {}};
}

void writeStdout(std::string_view text) { writeHandle(STD_OUTPUT_HANDLE, text); }

void writeStderr(std::string_view text) { writeHandle(STD_ERROR_HANDLE, text); }

void exitProcess(int status) { std::_Exit(status); }

}  // namespace pf::app
