#include "log/error_text.h"

namespace pf::logging {

// strerror's text, through the category: the same words for errno values of every category.
std::string systemErrorText(const std::error_code& ec) { return ec.message(); }

}  // namespace pf::logging
