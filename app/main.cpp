// portForward: relays TCP connections as the rules in portForward.conf say.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/driver.h"
#include "app/files.h"
#include "app/print.h"
#include "app/relaunch.h"

int main(int argc, char** argv) {
  pf::app::openNullOnClosedStandardStreams();
  pf::app::relaunchIfRequested(argc, argv);
  pf::app::init();
  pf::app::Run();
  // Relays may still be running: end at once, without waiting for or tearing down anything,
  // once the banner is out (or standard output has had time enough to take it).
  pf::app::flushPrinted(std::chrono::seconds(5));
  std::fflush(stdout);
  std::_Exit(0);
}
