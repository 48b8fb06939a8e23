/*
 * Parses the target once, at construction; `remarks` reads `listenAddr` and `target`, so it must
 * stay declared after both.
 */
#include "forward/rule.h"

#include <utility>

#include "log/messages.h"

namespace pf::forward {

Rule::Rule(std::string listen, std::string targetAddr)
    : listenAddr(std::move(listen)),
      target(std::move(targetAddr)),
      remarks(listenAddr + logging::text::kRemarkArrow + target.addr()) {}

}  // namespace pf::forward
