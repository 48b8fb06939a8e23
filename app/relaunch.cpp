#include "app/relaunch.h"

#include <string>
#include <vector>

namespace pf::app {

void relaunchIfRequested(int argc, char** argv) {
  const std::vector<std::string> all = processArguments(argc, argv);
  const std::span<const std::string> args(all);
  const Decision d = decide(args.front(), args.subspan(1), startBackground);
  if (!d.exitStatus) return;
  if (!d.err.empty()) writeStderr(d.err);
  if (!d.out.empty()) writeStdout(d.out);
  exitProcess(*d.exitStatus);
}

}  // namespace pf::app
