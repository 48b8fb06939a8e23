// A rule as its relays know it, worked out once when it starts listening.
#pragma once

#include <string>

#include "forward/target.h"

namespace pf::forward {

// One rule of the rule file; every relay of the rule shares it, unchanged.
struct Rule {
  Rule(std::string listen, std::string targetAddr);

  const std::string listenAddr;
  const Target target;        // its address text too: target.addr()
  const std::string remarks;  // a connection's label in the log: "listen ----> target"
};

}  // namespace pf::forward
