#include "check/report.h"

#include <algorithm>
#include <cstdio>

namespace pf::check {

namespace {

std::string_view levelText(Level level) {
  switch (level) {
    case Level::error:
      return "error";
    case Level::warning:
      return "warning";
    case Level::note:
      return "note";
  }
  return "note";
}

std::string count(std::size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(b));
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string textReport(const Report& report, std::string_view file, bool errorsOnly) {
  std::string out;
  for (const auto& f : report.findings) {
    if (errorsOnly && f.level != Level::error) continue;
    out.append(file);
    if (f.line != 0) out += ":" + std::to_string(f.line);
    out += ": ";
    out.append(levelText(f.level));
    out += ": " + f.text + "\n";
  }
  if (!errorsOnly) {
    out += count(report.rules.size(), "rule") + ", " + count(report.errors, "error") + ", " +
           count(report.warnings, "warning") + "\n";
  }
  return out;
}

std::string jsonReport(const Report& report, std::string_view file) {
  std::string out = "{\"file\":";
  appendJsonString(out, file);
  out += ",\"rules\":[";
  for (std::size_t i = 0; i < report.rules.size(); ++i) {
    const auto& r = report.rules[i];
    out += i == 0 ? "" : ",";
    out += "{\"line\":" + std::to_string(r.line) + ",\"listen\":";
    appendJsonString(out, r.listen);
    out += ",\"target\":";
    appendJsonString(out, r.target);
    out += std::string(",\"usable\":") + (r.usable ? "true" : "false") + "}";
  }
  out += "],\"findings\":[";
  for (std::size_t i = 0; i < report.findings.size(); ++i) {
    const auto& f = report.findings[i];
    out += i == 0 ? "" : ",";
    out += "{\"line\":" + (f.line == 0 ? std::string("null") : std::to_string(f.line)) +
           ",\"level\":\"" + std::string(levelText(f.level)) + "\",\"text\":";
    appendJsonString(out, f.text);
    out += "}";
  }
  out += "],\"errors\":" + std::to_string(report.errors) +
         ",\"warnings\":" + std::to_string(report.warnings) +
         ",\"status\":" + std::to_string(exitStatus(report)) + "}\n";
  return out;
}

int exitStatus(const Report& report) {
  const bool usable = std::any_of(report.rules.begin(), report.rules.end(),
                                  [](const CheckedRule& r) { return r.usable; });
  return usable && report.errors == 0 ? 0 : 1;
}

}  // namespace pf::check
