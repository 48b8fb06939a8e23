// The system's own text for an error, in UTF-8: the one place each platform turns an error
// code into words, as they are and as the program's messages end with them.
#pragma once

#include <string>
#include <system_error>

namespace pf::logging {

// The system's text for `ec`, without a line end; for an error of another category, its
// category's message.
std::string systemErrorText(const std::error_code& ec);

// The text for `ec` as the program's error messages end with it: the system's words, with a
// lower-case start on POSIX ("no such file or directory") and without the final full stop on
// Windows.
std::string errorText(const std::error_code& ec);

// `text` without a final full stop, as network error texts read.
inline std::string withoutFinalStop(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace pf::logging
