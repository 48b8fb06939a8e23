// portForward-service: runs portForward.exe as the Windows service portForward.
#include <span>
#include <string>
#include <vector>

#include "app/relaunch.h"
#include "service/commands.h"
#include "service/host_windows.h"
#include "service/install_windows.h"

int main(int argc, char** argv) {
  using namespace pf::service;
  const std::vector<std::string> all = pf::app::processArguments(argc, argv);
  const std::string& name = all.front();
  const HostCommand c = parseHostCommand(std::span<const std::string>(all).subspan(1));
  switch (c.kind) {
    case HostCommand::help:
      pf::app::writeStdout(hostUsage(name));
      return 0;
    case HostCommand::error:
      pf::app::writeStderr(c.errorLine + "\n" + hostUsage(name));
      return 2;
    case HostCommand::install:
      return installService(c.folder);
    case HostCommand::uninstall:
      return uninstallService();
    case HostCommand::run:
      break;
  }
  return runService(name, c.folder);
}
