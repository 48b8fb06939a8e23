/*
 * Reads files through Win32 handles that are wrapped in C runtime descriptors, so that InputFile
 * holds an int here too. Reading, seeking and sizing fetch the handle back from the descriptor and
 * work on the handle's own file pointer. Nothing is mapped: pageSize() is 0, which sends
 * readWhole() to plain reads. Paths are converted to UTF-16 before each call that takes one.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "log/error_text.h"
#include "log/output.h"
#include "log/utf16.h"
#include "stats/file.h"

namespace pf::stats {
namespace {

std::wstring wide(const std::string& s) { return logging::toUtf16(s); }

// Must run before another Win32 call can replace the thread's last error.
std::string lastErrorText() {
  return logging::errorText(
      std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

// The two halves of the index make one 64-bit number: high 2 and low 5 give 0x200000005. Both
// identity() and identityOf() come through here, so their results can be compared.
std::optional<FileIdentity> identityOfHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

void InputFile::release() noexcept {
  // _close also closes the handle under the descriptor, so there is no CloseHandle to go with it.
  if (fd_ >= 0 && ownsFd_) ::_close(fd_);
  fd_ = -1;
}

std::optional<InputFile> InputFile::open(const std::string& path, std::string& error) {
  if (path == "-") {
    ::_setmode(0, _O_BINARY);
    InputFile f(0);
    f.ownsFd_ = false;
    return f;
  }
  // Shared for writing, renaming and deleting: the forwarder goes on writing, and a rotation may
  // move the file while it is read.
  const HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = lastErrorText();
    return std::nullopt;
  }
  // On success the descriptor takes over the handle; only on failure is it still ours to close.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    error = "cannot open";
    return std::nullopt;
  }
  return InputFile(fd);
}

long long InputFile::read(char* buf, std::size_t n) {
  // ReadFile itself: the C runtime's _read sees no more of a file once it was renamed (Wine).
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  // ReadFile counts in 32 bits, so a request is cut to 1 GiB: asking for 5 GiB returns at most 1,
  // and the caller reads on.
  const DWORD chunk = n > (1U << 30) ? (1U << 30) : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!::ReadFile(h, buf, chunk, &got, nullptr)) {
    return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;  // a pipe's writer has gone: its end
  }
  return got;
}

// Done by moving the file pointer and putting it back, also after a failed read.
// Follower::truncated() looks back this way between two drains, and the next drain must go on
// where the last one stopped.
long long InputFile::readAt(char* buf, std::size_t n, std::uint64_t offset) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  LARGE_INTEGER here{};
  LARGE_INTEGER there{};
  there.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(h, LARGE_INTEGER{}, &here, FILE_CURRENT) ||
      !::SetFilePointerEx(h, there, nullptr, FILE_BEGIN)) {
    return -1;
  }
  const long long got = read(buf, n);
  ::SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
  return got;
}

bool InputFile::seek(std::uint64_t offset) {
  LARGE_INTEGER there{};
  // The position is taken as signed 64-bit and counted from the start; a pointer past the end is
  // accepted.
  there.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), there, nullptr,
                            FILE_BEGIN) != 0;
}

// Files are read with ReadFile here, which also sees a file renamed while open.
std::optional<MappedFile> MappedFile::map(const InputFile&, std::uint64_t, std::size_t) {
  // With no mapping ever made, the remaining MappedFile members have nothing to release or report.
  return std::nullopt;
}

// Callers must test for 0 before dividing by this, as readMapped() does in its loop condition.
std::size_t MappedFile::pageSize() { return 0; }

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
}

MappedFile::~MappedFile() = default;

bool MappedFile::shrank() const { return false; }

std::optional<std::uint64_t> InputFile::size() const {
  LARGE_INTEGER size{};
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  // Only disk files have a size here; a pipe or console gives nothing and is read as a stream.
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileSizeEx(h, &size)) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<FileIdentity> InputFile::identity() const {
  return identityOfHandle(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)));
}

std::optional<FileIdentity> identityOf(const std::string& path) {
  // No access rights are asked for, as only the attributes are queried, and everything is shared
  // so that the writer and a rotation are not held up. The backup flag lets a directory be opened
  // as well.
  const HANDLE h =
      ::CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  auto id = identityOfHandle(h);
  ::CloseHandle(h);
  return id;
}

bool replaceFile(const std::string& path, const std::string& content, std::string& error) {
  const std::string temp = path + ".tmp";
  // Share mode 0 keeps others from opening the file while it is half written; CREATE_ALWAYS
  // empties one left from before.
  const HANDLE h = ::CreateFileW(wide(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = temp + ": " + lastErrorText();
    return false;
  }
  std::size_t written = 0;
  const bool ok =
      !logging::writeAll(reinterpret_cast<logging::NativeHandle>(h), content, written, false);
  ::CloseHandle(h);
  // The handle has to be closed by now, since a file opened without sharing cannot be renamed. The
  // flag lets the move take the place of an existing `path`.
  if (!ok || !::MoveFileExW(wide(temp).c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    error = path + ": " + lastErrorText();
    ::DeleteFileW(wide(temp).c_str());
    return false;
  }
  return true;
}

bool stdoutIsTerminal() { return ::_isatty(1) != 0; }

// A console gets UTF-16 (log/output), a file or pipe the UTF-8 bytes as they are.
bool writeStdout(const std::string& data) {
  std::size_t written = 0;
  return !logging::writeAll(logging::handleFromFd(1), data, written, false);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace pf::stats
