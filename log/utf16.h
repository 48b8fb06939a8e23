// UTF-8 and UTF-16, for the Windows calls that take and give wide strings. Windows only.
#pragma once

#include <string>
#include <string_view>

namespace pf::logging {

// `s` as UTF-16; a byte that is not valid UTF-8 becomes U+FFFD.
std::wstring toUtf16(std::string_view s);

// `s` as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::wstring_view s);

}  // namespace pf::logging
