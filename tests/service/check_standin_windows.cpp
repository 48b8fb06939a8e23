// Stands in for portForward-check.exe beside the service host under Wine: a check that takes as
// long as the test wants. It makes portForward-check.running in its working directory (the rules
// folder), then waits for portForward-check.go to appear there, at most two minutes, and passes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

int main() {
  const HANDLE running = ::CreateFileW(L"portForward-check.running", GENERIC_WRITE, 0, nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (running == INVALID_HANDLE_VALUE) return 3;
  ::CloseHandle(running);
  for (int i = 0; i < 1200; ++i) {
    if (::GetFileAttributesW(L"portForward-check.go") != INVALID_FILE_ATTRIBUTES) return 0;
    ::Sleep(100);
  }
  return 4;
}
