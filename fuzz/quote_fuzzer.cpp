// The quoted form of arbitrary bytes: valid UTF-8 between its quotes, every character either
// itself (printable) or escaped in the one form that fits it, and decoded back to the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/utf8.h"
#include "log/quote.h"
#include "log/utf8.h"

namespace pf::fuzz {
using namespace pf::logging;
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case digits are not the form written
}

// Decodes the quoted form `q` into `out` and checks, piece by piece, that it is the form the
// log writes. `rawBytes` receives the offsets in `out` of bytes written as \x with a value of
// 0x80 or more, which must not begin a valid UTF-8 sequence of the input.
void decodeChecked(std::string_view q, std::string& out, std::vector<std::size_t>& rawBytes) {
  PF_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  const std::string_view body = q.substr(1, q.size() - 2);
  auto hex = [&](std::size_t at, std::size_t digits) {
    PF_CHECK(at + digits <= body.size());
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int h = hexValue(body[at + k]);
      PF_CHECK(h >= 0);
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  };
  for (std::size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c != '\\') {
      PF_CHECK(c != '"');
      char32_t cp = 0;
      const std::size_t n = utf8At(body.substr(i), cp);
      PF_CHECK(n > 0);  // valid UTF-8 between the quotes
      PF_CHECK(cp < 0x80 ? (cp >= 0x20 && cp != 0x7F) : isPrintable(cp));
      out.append(body.substr(i, n));
      i += n;
      continue;
    }
    PF_CHECK(i + 1 < body.size());  // a backslash never stands alone before the closing quote
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '"':
      case '\\':
        out += e;
        break;
      case 'x': {
        const std::uint32_t v = hex(i, 2);
        i += 2;
        if (v < 0x80) {
          // Only controls without a short form take \x.
          PF_CHECK(v < 0x20 || v == 0x7F);
          PF_CHECK(v != '\a' && v != '\b' && v != '\f' && v != '\n' && v != '\r' && v != '\t' &&
                   v != '\v');
        } else {
          rawBytes.push_back(out.size());
        }
        out += static_cast<char>(v);
        break;
      }
      case 'u': {
        const std::uint32_t v = hex(i, 4);
        i += 4;
        PF_CHECK(v >= 0x80 && !(v >= 0xD800 && v <= 0xDFFF) && !isPrintable(v));
        appendUtf8(out, v);
        break;
      }
      case 'U': {
        const std::uint32_t v = hex(i, 8);
        i += 8;
        PF_CHECK(v >= 0x10000 && v <= 0x10FFFF && !isPrintable(v));
        appendUtf8(out, v);
        break;
      }
      default:
        PF_CHECK(!"unknown escape");
    }
  }
}

}  // namespace
}  // namespace pf::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pf::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string q = pf::logging::quote(input);
  PF_CHECK(pf::fuzz::validUtf8(q));
  // The log's shortcuts agree with the form and with this file's own UTF-8 check.
  PF_CHECK(pf::logging::validUtf8(input) == pf::fuzz::validUtf8(input));
  PF_CHECK(pf::logging::writtenAsItself(input) == (q == "\"" + std::string(input) + "\""));

  std::string decoded;
  std::vector<std::size_t> rawBytes;
  decodeChecked(q, decoded, rawBytes);
  PF_CHECK(decoded == input);
  for (const std::size_t at : rawBytes) {
    char32_t cp = 0;
    PF_CHECK(utf8At(input.substr(at), cp) == 0);  // a valid sequence is never taken apart
  }

  // Appending writes the same form after what is already there.
  std::string appended = "prefix";
  pf::logging::appendQuoted(appended, input);
  PF_CHECK(appended == "prefix" + q);
  return 0;
}
