// Start-up and the driver: banner, rule file, one forwarder per rule, the tally report.
#pragma once

namespace pf::app {

// Sets up the log, then prints and logs the banner and logs the version.
void init();

// Reads portForward.conf, announces and starts every rule, then reports the number of active
// relays every 300 seconds. Returns only when the rule file cannot be read.
void Run();

}  // namespace pf::app
