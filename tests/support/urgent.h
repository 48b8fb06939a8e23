// Urgent (out-of-band) bytes through a forwarder: every normal byte around one arrives in
// order, the urgent byte itself is dropped (as a reader without SO_OOBINLINE drops it), the
// relay ends when both directions have ended and not before, and nothing spins meanwhile. The
// same cases run against the relays in-process and against the built programs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/loopback.h"

namespace pf::test {

struct UrgentCase {
  std::string name;
  bool fromClient = true;  // the client sends the urgent byte; otherwise the target does
  std::size_t before = 0;  // normal bytes sent, and passed on, before it
  bool end = false;        // the sender ends its stream right after the bytes behind it
  // Sent while the relay's connect is under way (the target holds its handshake off), by the
  // client; the target then answers, or, with `reset`, the client resets before it does.
  bool connecting = false;
  bool reset = false;
  // The bytes before, the urgent byte and the bytes behind it are sent at once, while the
  // relay waits for input: a read may stop at the urgent mark with the rest already there.
  bool together = false;
};

// Both directions; before and after a relay direction's first full 32 KiB read (where a bulky
// stream takes the kernel-pipe path), each with and without the end of the stream behind the
// urgent byte; with the bytes around it sent at once; and during the connect. The case with a reset
// needs the platform to see a client's reset while the connect is under way (`resetWatch`).
std::vector<UrgentCase> urgentCases(bool resetWatch);

// What the cases need of the forwarder under test: one rule, listening on `port`, whose target
// is the HeldListener handed to runUrgentCase.
struct UrgentForwarder {
  std::uint16_t port = 0;
  std::string remarks;  // the rule's remarks
  // The number of the log's lines holding a text.
  std::function<std::size_t(const std::string&)> logCount;
  // The processor time the forwarder has used so far, in seconds.
  std::function<double()> cpuSeconds;
};

void runUrgentCase(const UrgentCase& c, const UrgentForwarder& fw, HeldListener& target);

// The processor time of the calling process so far, in seconds.
double processCpuSeconds();

}  // namespace pf::test
