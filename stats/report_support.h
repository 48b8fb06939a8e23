// Pieces the renderers share.
#pragma once

#include <string>
#include <string_view>

namespace pf::stats {

// Terminal escapes, all empty without colour.
struct Colours {
  std::string bold;
  std::string alert;
  std::string reset;
};

// `s` with its unprintable characters escaped as the log escapes them.
std::string printableText(std::string_view s);

// `s` within `width` terminal columns, its middle replaced by "…" when it is wider.
std::string fitWidth(std::string_view s, std::size_t width);

// A JSON string with its quotes.
inline std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Text for HTML, in content and in attribute values.
inline std::string htmlText(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A CSV field, quoted when it holds a comma, a quote or a line end.
inline std::string csvField(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A label value of the Prometheus text format, with its quotes.
inline std::string promLabel(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace pf::stats
