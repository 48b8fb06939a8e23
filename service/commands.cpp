#include "service/commands.h"

#include <array>
#include <vector>

#include "app/cmdline.h"

namespace pf::service {

HostCommand parseHostCommand(std::span<const std::string> args) {
  HostCommand c;
  if (args.empty()) return c;
  const std::string& verb = args[0];
  for (std::string_view h : {"-h", "--help", "-help", "help", "/?"}) {
    if (verb == h) {
      c.kind = HostCommand::help;
      return c;
    }
  }
  const auto tooMany = [&](std::size_t allowed) {
    if (args.size() <= allowed) return false;
    c.kind = HostCommand::error;
    c.errorLine = "too many arguments for " + verb + ": " + args[allowed];
    return true;
  };
  if (verb == "install") {
    if (tooMany(2)) return c;
    c.kind = HostCommand::install;
    if (args.size() == 2) c.folder = args[1];
  } else if (verb == "uninstall") {
    if (tooMany(1)) return c;
    c.kind = HostCommand::uninstall;
  } else if (verb == "--rules") {
    if (args.size() < 2) {
      c.kind = HostCommand::error;
      c.errorLine = "--rules needs the rules folder";
      return c;
    }
    if (tooMany(2)) return c;
    c.folder = args[1];
  } else {
    c.kind = HostCommand::error;
    c.errorLine = "unknown command: " + verb;
  }
  if (c.kind != HostCommand::error && args.size() == 2 && c.folder.empty()) {
    c.kind = HostCommand::error;
    c.errorLine = "the rules folder is empty";
  }
  return c;
}

std::string hostUsage(std::string_view programName) {
  const std::string name(programName);
  return "Usage of " + name +
         ":\n"
         "  " +
         name +
         " install [FOLDER]\n"
         "\tregister the Windows service portForward: automatic start, account LocalService,\n"
         "\trules and log in FOLDER (default %ProgramData%\\portForward)\n"
         "  " +
         name +
         " uninstall\n"
         "\tstop the service and remove it; the rules and the log stay\n"
         "The Service Control Manager runs it as: " +
         name + " --rules FOLDER\n";
}

std::string serviceCommandLine(std::string_view hostPath, std::string_view folder) {
  const std::array<std::string, 2> args{"--rules", std::string(folder)};
  return app::windowsCommandLine(hostPath, args);
}

}  // namespace pf::service
