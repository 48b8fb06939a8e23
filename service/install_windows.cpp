#include "service/install_windows.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <system_error>

#include "app/relaunch.h"
#include "log/error_text.h"
#include "log/utf16.h"
#include "service/commands.h"

namespace pf::service {
namespace {

using logging::toUtf16;
using logging::toUtf8;

constexpr const wchar_t* kName = L"portForward";
constexpr const wchar_t* kAccount = L"NT AUTHORITY\\LocalService";
constexpr const wchar_t* kEventSourceKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\portForward";
constexpr DWORD kStopWaitMs = 30000;

struct ServiceHandle {
  SC_HANDLE h;
  explicit ServiceHandle(SC_HANDLE v) : h(v) {}
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

int fail(const std::string& what, DWORD error) {
  app::writeStderr(what + ": " + windowsErrorText(error) + "\n");
  if (error == ERROR_ACCESS_DENIED) {
    app::writeStderr("run it in a console opened with \"Run as administrator\"\n");
  }
  return 1;
}

void warn(const std::string& what, DWORD error) {
  app::writeStderr("warning: " + what + ": " + windowsErrorText(error) + "\n");
}

std::wstring fullPath(const std::wstring& path) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return path;
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  while (buf.size() > 3 && (buf.back() == L'\\' || buf.back() == L'/')) buf.pop_back();
  return buf;
}

// Lets the service's account read and write the folder and everything created in it: the
// forwarder appends to portForward.log there.
DWORD grantServiceAccount(const std::wstring& folder) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  if (::CreateWellKnownSid(WinLocalServiceSid, nullptr, sid, &sidSize) == 0) {
    return ::GetLastError();
  }
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD err = ::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, &old, nullptr, &descriptor);
  if (err != ERROR_SUCCESS) return err;
  EXPLICIT_ACCESS_W access{};
  access.grfAccessPermissions =
      FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
  PACL updated = nullptr;
  err = ::SetEntriesInAclW(1, &access, old, &updated);
  if (err == ERROR_SUCCESS) {
    err = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, updated, nullptr);
    ::LocalFree(updated);
  }
  ::LocalFree(descriptor);
  return err;
}

// The event viewer finds the texts of the source's events in the host's message table.
DWORD registerEventSource(const std::wstring& host) {
  HKEY key = nullptr;
  DWORD err = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE,
                                nullptr, &key, nullptr);
  if (err != ERROR_SUCCESS) return err;
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  err = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                         reinterpret_cast<const BYTE*>(host.c_str()),
                         static_cast<DWORD>((host.size() + 1) * sizeof(wchar_t)));
  if (err == ERROR_SUCCESS) {
    err = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  ::RegCloseKey(key);
  return err;
}

}  // namespace

std::string windowsErrorText(unsigned long error) {
  return logging::errorText(std::error_code(static_cast<int>(error), std::system_category()));
}

std::wstring defaultRulesFolder() {
  wchar_t* path = nullptr;
  std::wstring folder;
  if (::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path) == S_OK && path != nullptr) {
    folder = path;
  } else {
    folder = L"C:\\ProgramData";
  }
  ::CoTaskMemFree(path);
  return folder + L"\\portForward";
}

std::wstring programFolder() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return L".";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  const auto slash = buf.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : buf.substr(0, slash);
}

int installService(const std::string& folderArg) {
  const std::wstring folder =
      folderArg.empty() ? defaultRulesFolder() : fullPath(toUtf16(folderArg));
  const std::wstring host = programFolder() + L"\\portForward-service.exe";
  if (::CreateDirectoryW(folder.c_str(), nullptr) == 0 &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail("cannot create the rules folder " + toUtf8(folder), ::GetLastError());
  }
  if (const DWORD err = grantServiceAccount(folder); err != ERROR_SUCCESS) {
    return fail("cannot let LocalService write in " + toUtf8(folder), err);
  }

  const ServiceHandle scm(
      ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (scm.h == nullptr) return fail("cannot open the Service Control Manager", ::GetLastError());
  const std::string command = serviceCommandLine(toUtf8(host), toUtf8(folder));
  const std::wstring wcommand = toUtf16(command);
  bool updated = false;
  ServiceHandle svc(::CreateServiceW(
      scm.h, kName, kName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
      SERVICE_ERROR_NORMAL, wcommand.c_str(), nullptr, nullptr, nullptr, kAccount, L""));
  if (svc.h == nullptr) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_SERVICE_EXISTS) return fail("cannot register the service portForward", err);
    svc.h = ::OpenServiceW(scm.h, kName, SERVICE_ALL_ACCESS);
    if (svc.h == nullptr) return fail("cannot open the service portForward", ::GetLastError());
    if (::ChangeServiceConfigW(svc.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                               SERVICE_ERROR_NORMAL, wcommand.c_str(), nullptr, nullptr, nullptr,
                               kAccount, L"", kName) == 0) {
      return fail("cannot update the service portForward", ::GetLastError());
    }
    updated = true;
  }

  std::wstring description =
      L"Relays TCP connections by the rules in " + folder +
      L"\\portForward.conf and logs them to portForward.log there. The rules are checked "
      L"before every start; the events of the service are in the Application event log.";
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (::ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &desc) == 0) {
    warn("the service's description was not set", ::GetLastError());
  }
  // The host restarts the forwarder itself; these restart the host should it end unexpectedly.
  SC_ACTION actions[3] = {
      {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (::ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) == 0) {
    warn("the service's recovery actions were not set", ::GetLastError());
  }
  if (const DWORD err = registerEventSource(host); err != ERROR_SUCCESS) {
    warn("the event source portForward was not registered", err);
  }

  app::writeStdout(std::string(updated ? "updated" : "installed") +
                   " the service portForward (automatic start, account LocalService):\n  " +
                   command + "\nrules: " + toUtf8(folder) +
                   "\\portForward.conf, log: " + toUtf8(folder) +
                   "\\portForward.log\ncheck the rules with portForward-check.exe in that folder, "
                   "then start it: net start portForward\n");
  return 0;
}

int uninstallService() {
  const ServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (scm.h == nullptr) return fail("cannot open the Service Control Manager", ::GetLastError());
  const ServiceHandle svc(
      ::OpenServiceW(scm.h, kName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (svc.h == nullptr) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
      app::writeStderr("the service portForward is not installed\n");
      return 1;
    }
    return fail("cannot open the service portForward", err);
  }
  SERVICE_STATUS status{};
  if (::QueryServiceStatus(svc.h, &status) != 0 && status.dwCurrentState != SERVICE_STOPPED) {
    // A stop request that did not reach the service leaves nothing to wait for.
    if (::ControlService(svc.h, SERVICE_CONTROL_STOP, &status) == 0) {
      warn("the service portForward did not take the stop request", ::GetLastError());
    } else {
      const ULONGLONG deadline = ::GetTickCount64() + kStopWaitMs;
      while (::QueryServiceStatus(svc.h, &status) != 0 &&
             status.dwCurrentState != SERVICE_STOPPED && ::GetTickCount64() < deadline) {
        ::Sleep(100);
      }
      if (status.dwCurrentState != SERVICE_STOPPED) {
        app::writeStderr("warning: the service portForward did not stop within 30 s\n");
      }
    }
  }
  if (::DeleteService(svc.h) == 0 && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
    return fail("cannot remove the service portForward", ::GetLastError());
  }
  const LSTATUS gone = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
  if (gone != ERROR_SUCCESS && gone != ERROR_FILE_NOT_FOUND) {
    warn("the event source portForward was not removed", static_cast<DWORD>(gone));
  }
  app::writeStdout(
      "removed the service portForward; its rules folder, with the rules and the "
      "log, stays\n");
  return 0;
}

}  // namespace pf::service
