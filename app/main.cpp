// portForward: relays TCP connections as the rules in portForward.conf say.
#include <cstdio>
#include <cstdlib>

#include "app/cmdline.h"
#include "app/driver.h"

int main(int argc, char** argv) {
  pf::relaunchIfRequested(argc, argv);
  pf::init();
  pf::Run();
  // Relays may still be running: end at once, without waiting for or tearing down anything.
  std::fflush(stdout);
  std::_Exit(0);
}
