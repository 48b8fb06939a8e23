// The service host's command line: what the Service Control Manager runs, and the commands that
// register and remove the service.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pf::service {

inline constexpr std::string_view kServiceName = "portForward";

struct HostCommand {
  enum Kind {
    run,        // under the Service Control Manager
    install,    // register the service (`folder` empty: the default rules folder)
    uninstall,  // stop and remove it
    help,       // usage text, status 0
    error,      // `errorLine` and the usage text, status 2
  };
  Kind kind = run;
  std::string folder;  // the rules folder, empty for the default
  std::string errorLine;
};

// Parses the arguments after the program name:
//   (nothing) | --rules FOLDER      run as the service
//   install [FOLDER]                register it
//   uninstall                       remove it
//   -h | --help | help | /?         the usage text
HostCommand parseHostCommand(std::span<const std::string> args);

// The usage text for `programName`.
std::string hostUsage(std::string_view programName);

// The command line the Service Control Manager runs: the host's full path and the rules folder.
std::string serviceCommandLine(std::string_view hostPath, std::string_view folder);

}  // namespace pf::service
