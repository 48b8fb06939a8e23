// Raw output streams of the operating system, as the log uses them: no buffering of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace pf {

// A file descriptor on POSIX, a HANDLE on Windows.
using NativeHandle = std::intptr_t;

// The process's standard error stream.
NativeHandle standardError() noexcept;

// Opens `path` write-only for appending, creating it (mode 0666 less the umask) when missing and
// never truncating it. The handle is not inherited by child processes.
std::error_code openForAppend(const char* path, NativeHandle& out) noexcept;

// Hands all of `data` to the operating system, continuing after partial writes and interruptions.
// On failure `written` tells how many bytes went out before it.
std::error_code writeAll(NativeHandle h, std::string_view data, std::size_t& written) noexcept;

// The handle behind a C runtime file descriptor.
NativeHandle handleFromFd(int fd) noexcept;

// The platform's description of `ec`, in UTF-8.
std::string errorText(const std::error_code& ec);

}  // namespace pf
