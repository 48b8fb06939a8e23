#include "app/lookup.h"

#include <string>

#include "log/quote.h"

namespace pf::app {

using namespace pf::logging;
namespace {

LookupResult found(std::string path) { return {std::move(path), {}}; }

LookupResult failed(std::string_view name, std::string_view reason) {
  std::string text = "exec: ";
  appendQuoted(text, name);
  text += ": ";
  text += reason;
  return {{}, std::move(text)};
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool hasDrive(std::string_view p) { return p.size() >= 2 && p[1] == ':' && isAsciiLetter(p[0]); }

bool hasDirectoryPart(std::string_view p) {
  if (hasDrive(p)) return true;
  for (char c : p) {
    if (isSeparator(c)) return true;
  }
  return false;
}

// A "." after the last separator and after the drive colon.
bool hasExtension(std::string_view p) {
  std::size_t start = hasDrive(p) ? 2 : 0;
  for (std::size_t i = p.size(); i > start; --i) {
    if (isSeparator(p[i - 1])) {
      start = i;
      break;
    }
  }
  return p.find('.', start) != std::string_view::npos;
}

// Absolute: a drive with a separator after it, or a UNC name starting with two separators.
bool isAbsoluteWindows(std::string_view p) {
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) return true;
  return hasDrive(p) && p.size() >= 3 && isSeparator(p[2]);
}

std::string joinWindows(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !isSeparator(out.back()) && !(out.size() == 2 && hasDrive(out))) {
    out += '\\';
  }
  out += name;
  return out;
}

// PATH entries are separated by ";"; a double-quoted stretch may hold ";" and its quotes are
// dropped.
std::vector<std::string> splitWindowsPath(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  std::string cur;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

bool countsWindows(const LookupSystem& sys, const std::string& path) {
  const FileKind k = sys.fileKind(path);
  return k == FileKind::file || k == FileKind::executable;
}

std::optional<std::string> findWindows(const LookupSystem& sys, const std::string& path,
                                       const std::vector<std::string>& exts) {
  if (hasExtension(path) && countsWindows(sys, path)) return path;
  for (const auto& ext : exts) {
    std::string candidate = path + ext;
    if (countsWindows(sys, candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> windowsExtensions(const std::optional<std::string>& pathext) {
  if (!pathext || pathext->empty()) return {".com", ".exe", ".bat", ".cmd"};
  std::vector<std::string> out;
  std::string_view rest = *pathext;
  for (;;) {
    const auto semi = rest.find(';');
    std::string ext(rest.substr(0, semi));
    if (!ext.empty()) {
      for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (ext.front() != '.') ext = "." + ext;
      out.push_back(std::move(ext));
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

LookupResult lookPathPosix(std::string_view name, const LookupSystem& sys) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (sys.fileKind(path) == FileKind::executable) return found(std::move(path));
    return failed(name, kFileDoesNotExist);
  }
  const std::string list = sys.env("PATH").value_or("");
  if (list.empty()) return failed(name, kNotFoundInPath);
  std::string_view rest = list;
  for (;;) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";  // an empty entry stands for the working directory
    std::string candidate = dir + "/" + std::string(name);
    if (sys.fileKind(candidate) == FileKind::executable) {
      if (dir.front() != '/') return failed(name, kRelativeToCwd);
      return found(std::move(candidate));
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return failed(name, kNotFoundInPath);
}

LookupResult lookPathWindows(std::string_view name, const LookupSystem& sys) {
  const auto exts = windowsExtensions(sys.env("PATHEXT"));
  if (hasDirectoryPart(name)) {
    if (auto f = findWindows(sys, std::string(name), exts)) return found(std::move(*f));
    return failed(name, kFileDoesNotExist);
  }
  std::optional<std::string> inCwd;
  if (!sys.env("NoDefaultCurrentDirectoryInExePath")) {
    inCwd = findWindows(sys, joinWindows(".", name), exts);
  }
  for (const auto& dir : splitWindowsPath(sys.env("PATH").value_or(""))) {
    auto f = findWindows(sys, joinWindows(dir, name), exts);
    if (!f) continue;
    // The first match along PATH decides.
    if (!isAbsoluteWindows(*f)) return failed(name, kRelativeToCwd);
    if (inCwd && !sys.sameFile(*inCwd, *f)) return failed(name, kRelativeToCwd);
    return found(std::move(*f));
  }
  if (inCwd) return failed(name, kRelativeToCwd);
  return failed(name, kNotFoundInPath);
}

}  // namespace pf::app
