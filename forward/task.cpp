/*
 * Turns a stored exception into one logged error. The noexcept `unhandled_exception` calls it, so
 * an exception leaving it would terminate the process.
 */
#include "forward/task.h"

#include <exception>
#include <string>

#include "log/log.h"
#include "log/messages.h"

namespace pf::forward {

void logStray(const std::exception_ptr& e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    logging::logError(logging::text::kTaskFault + std::string(x.what()));
  } catch (...) {
    logging::logError(std::string(logging::text::kTaskFault) + "unknown");
  }
}

}  // namespace pf::forward
