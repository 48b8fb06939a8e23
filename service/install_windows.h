// Registering and removing the service, with or without the installer. Windows only.
#pragma once

#include <string>

namespace pf::service {

// %ProgramData%\portForward, the rules folder unless another is given.
std::wstring defaultRulesFolder();

// The folder of the running program, without a final backslash.
std::wstring programFolder();

// The system's text for a Windows error code.
std::string windowsErrorText(unsigned long error);

// Registers the service portForward (or updates its registration) for the rules folder
// `folder` (UTF-8; empty: the default), which is created if missing and made writable for the
// service's account. Prints what it did; returns the exit status.
int installService(const std::string& folder);

// Stops the service if it runs and removes it; files stay. Returns the exit status.
int uninstallService();

}  // namespace pf::service
