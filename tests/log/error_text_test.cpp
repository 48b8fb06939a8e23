#include "log/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <system_error>

namespace {

using pf::logging::errorText;
using pf::logging::systemErrorText;

// The program's messages end with the system's words for an error, as a sentence goes on: a
// lower-case start on POSIX, no final stop on Windows. Texts of other categories stay as they are.
TEST(ErrorText, SystemWordsReadAsTheEndOfAMessage) {
  const std::error_code future = std::make_error_code(std::future_errc::broken_promise);
  EXPECT_EQ(errorText(future), future.message());
#ifdef _WIN32
  const std::error_code missing(2, std::system_category());  // ERROR_FILE_NOT_FOUND
  const std::string words = systemErrorText(missing);
  ASSERT_FALSE(words.empty());
  const std::string text = errorText(missing);
  EXPECT_NE(text.back(), '.');
  EXPECT_EQ(text, words.back() == '.' ? words.substr(0, words.size() - 1) : words);
#else
  EXPECT_EQ(systemErrorText(std::error_code(ENOENT, std::generic_category())),
            "No such file or directory");
  EXPECT_EQ(errorText(std::error_code(ENOENT, std::generic_category())),
            "no such file or directory");
  EXPECT_EQ(errorText(std::error_code(ECONNREFUSED, std::system_category())), "connection refused");
#endif
}

}  // namespace
