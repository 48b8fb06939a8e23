// The service itself, as the Service Control Manager runs it. Windows only.
#pragma once

#include <string>

namespace pf::service {

// Connects to the Service Control Manager and runs the service until it stops, with `folder`
// (UTF-8; empty: the default) as the rules folder. Returns the process's exit status; a process
// that the Service Control Manager did not start gets status 2 and `programName`'s usage text.
int runService(const std::string& programName, const std::string& folder);

}  // namespace pf::service
