#include "log/error_text.h"

namespace pf::logging {

// strerror's text, through the category: the same words for errno values of every category.
std::string systemErrorText(const std::error_code& ec) { return ec.message(); }

std::string errorText(const std::error_code& ec) {
  std::string text = systemErrorText(ec);
  // strerror's words begin with a capital; a word that is all capitals (an acronym) keeps it.
  const bool system = ec.category() == std::generic_category() ||
                      ec.category() == std::system_category() ||
                      ec.category().name() == std::string_view("asio.system");
  if (system && !text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace pf::logging
