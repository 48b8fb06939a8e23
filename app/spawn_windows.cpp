#include "app/spawn_windows.h"

#include <memory>

namespace pf::app {
namespace {

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
  }
};

HANDLE openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

SpawnResult failure(DWORD error, bool nullDevice = false) {
  SpawnResult r;
  r.error = error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
  r.nullDeviceFailed = nullDevice;
  return r;
}

}  // namespace

SpawnResult spawnProcess(const SpawnRequest& request) {
  const Handle in{openNul(GENERIC_READ)};
  if (in.h == INVALID_HANDLE_VALUE) return failure(::GetLastError(), true);
  const Handle nulOut{request.output == nullptr ? openNul(GENERIC_WRITE) : nullptr};
  if (nulOut.h == INVALID_HANDLE_VALUE) return failure(::GetLastError(), true);
  const HANDLE out = request.output != nullptr ? request.output : nulOut.h;

  // Only the standard streams' handles are inherited.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto storage = std::make_unique<unsigned char[]>(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (::InitializeProcThreadAttributeList(attrs, 1, 0, &size) == 0) {
    return failure(::GetLastError());
  }
  HANDLE inherited[2] = {in.h, out};
  if (::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  sizeof inherited, nullptr, nullptr) == 0) {
    const DWORD err = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    return failure(err);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.h;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.lpAttributeList = attrs;

  std::wstring line = request.commandLine;
  wchar_t* environment = ::GetEnvironmentStringsW();
  SpawnResult r;
  const BOOL ok =
      ::CreateProcessW(request.application.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | request.flags,
                       environment, request.workingDirectory, &si.StartupInfo, &r.process);
  const DWORD err = ::GetLastError();
  if (environment != nullptr) ::FreeEnvironmentStringsW(environment);
  ::DeleteProcThreadAttributeList(attrs);
  if (ok == 0) return failure(err);
  return r;
}

}  // namespace pf::app
