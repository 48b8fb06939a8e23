// Starting a Windows program whose standard streams are the null device, or a handle of the
// caller's for output and error, and which inherits no other handle. Windows only.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace pf::app {

struct SpawnRequest {
  std::wstring application;                   // the file to run
  std::wstring commandLine;                   // the whole command line, program name first
  const wchar_t* workingDirectory = nullptr;  // nullptr: this process's
  HANDLE output = nullptr;  // an inheritable handle for standard output and error; nullptr: NUL
  DWORD flags = 0;          // further creation flags, such as CREATE_SUSPENDED
};

struct SpawnResult {
  PROCESS_INFORMATION process{};  // on success; both handles are the caller's to close
  DWORD error = ERROR_SUCCESS;
  bool nullDeviceFailed = false;  // the failure was opening the null device, not the start

  bool ok() const { return error == ERROR_SUCCESS; }
};

// Starts the program with this process's environment; does not wait for it.
SpawnResult spawnProcess(const SpawnRequest& request);

}  // namespace pf::app
