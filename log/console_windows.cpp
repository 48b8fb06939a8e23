/*
 * Reads a console's current mode and writes it back with one bit added, leaving pipes and files
 * alone.
 */
#include <windows.h>

#include "log/console.h"

namespace pf::logging {

void enableVirtualTerminal(NativeHandle h) noexcept {
  constexpr DWORD kVirtualTerminalProcessing = 0x0004;
  HANDLE handle = reinterpret_cast<HANDLE>(h);
  DWORD mode = 0;
  if (!::GetConsoleMode(handle, &mode)) return;  // not a console
  ::SetConsoleMode(handle, mode | kVirtualTerminalProcessing);
}

}  // namespace pf::logging
