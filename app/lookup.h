// Program lookup for the background relaunch: turns the program name into the file to run.
// Both rule sets are pure functions over a small view of the file system and the environment,
// so each can be exercised on any platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pf::app {

enum class FileKind {
  missing,     // does not exist (or cannot be examined)
  directory,   // a directory
  file,        // anything else, without an execute bit
  executable,  // anything else, with at least one execute bit
};

// What the lookup may ask of the system.
class LookupSystem {
 public:
  virtual ~LookupSystem() = default;
  // The value of an environment variable, or nothing when it does not exist.
  virtual std::optional<std::string> env(std::string_view name) const = 0;
  // What `path` (relative to the working directory when not absolute) refers to.
  virtual FileKind fileKind(const std::string& path) const = 0;
  // Whether the two paths refer to the very same file.
  virtual bool sameFile(const std::string& a, const std::string& b) const = 0;
};

// The file found, or the full error text ("exec: " + quoted name + ": " + reason).
struct LookupResult {
  std::string path;
  std::string error;

  bool ok() const { return error.empty(); }
};

inline constexpr std::string_view kNotFoundInPath = "executable file not found in %PATH%";
inline constexpr std::string_view kRelativeToCwd =
    "cannot run executable found relative to current directory";
inline constexpr std::string_view kFileDoesNotExist = "file does not exist";

// POSIX rules: a name holding "/" is used as given; a bare name is searched along PATH only,
// and a candidate counts when it is an executable that is not a directory.
LookupResult lookPathPosix(std::string_view name, const LookupSystem& sys);

// Windows rules: "\", "/" and a drive prefix make a directory part; a bare name is searched in
// the current directory (unless NoDefaultCurrentDirectoryInExePath exists) and along PATH, with
// the PATHEXT extensions; any existing non-directory counts.
LookupResult lookPathWindows(std::string_view name, const LookupSystem& sys);

// The executable extensions for a PATHEXT value (nothing when the variable does not exist).
std::vector<std::string> windowsExtensions(const std::optional<std::string>& pathext);

}  // namespace pf::app
