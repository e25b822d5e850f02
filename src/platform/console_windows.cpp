#include "platform/console.h"

#include <windows.h>

#include <io.h>
#include <sys/stat.h>

#include <cstdio>

namespace zelvar::platform {

bool stdoutIsCharDevice() {
  struct _stat64 st {};
  if (::_fstat64(::_fileno(stdout), &st) != 0) return false;
  return (st.st_mode & _S_IFMT) == _S_IFCHR;
}

namespace {
using consoleModeGetter = BOOL(WINAPI*)(HANDLE, LPDWORD);
using consoleModeSetter = BOOL(WINAPI*)(HANDLE, DWORD);

// GetProcAddress gives a generic function pointer; going through void(*)()
// keeps the compiler's function-cast check quiet.
template <class Fn>
Fn lookUp(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}
}  // namespace

bool enableColor() {
  constexpr DWORD kVirtualTerminalProcessing = 0x0004;
  // Looked up at run time: consoles older than Windows 10 lack the flag, and
  // the call then simply fails.
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return false;
  auto getMode = lookUp<consoleModeGetter>(kernel, "GetConsoleMode");
  auto setMode = lookUp<consoleModeSetter>(kernel, "SetConsoleMode");
  if (!getMode || !setMode) return false;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (!getMode(out, &mode)) return false;  // no console (output redirected)
  return setMode(out, mode | kVirtualTerminalProcessing) != 0;
}

}  // namespace zelvar::platform
