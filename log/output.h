// Raw output streams of the operating system, as the log uses them: no buffering of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace pf::logging {

// A file descriptor on POSIX, a HANDLE on Windows.
using NativeHandle = std::intptr_t;

// The process's standard error stream.
NativeHandle standardError() noexcept;

// Opens `path` write-only for appending, creating it (mode 0666 less the umask) when missing and
// never truncating it. The handle is not inherited by child processes.
std::error_code openForAppend(const char* path, NativeHandle& out) noexcept;

// True when a write to `h` can raise a signal that ends the process (a pipe or socket whose
// reader has gone, on POSIX). Such writes need `guardSignal` below.
bool mayRaiseBrokenPipe(NativeHandle h) noexcept;

// True when the system appends every write to `h` whole, even while other threads write to it:
// a regular file opened for appending, on POSIX. Lines written there need no lock of their own.
bool appendsWholeWrites(NativeHandle h) noexcept;

// Hands all of `data` to the operating system, continuing after partial writes and interruptions
// and waiting while a non-blocking stream is full: the one write loop of the program's streams
// (the log, standard output and error). A Windows console is given the text as UTF-16, in pieces
// that never split a surrogate pair. With `guardSignal` a broken pipe is reported as an error
// instead of ending the process. On failure `written` tells how many bytes went out before it.
std::error_code writeAll(NativeHandle h, std::string_view data, std::size_t& written,
                         bool guardSignal) noexcept;

// The handle behind a C runtime file descriptor.
NativeHandle handleFromFd(int fd) noexcept;

}  // namespace pf::logging
