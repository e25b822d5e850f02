#include "platform/console.h"

#include <windows.h>

#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/utf16_windows.h"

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

namespace {
struct savedConsole {
  std::mutex mu;
  bool saved = false;
  UINT outputCP = 0;
  std::wstring title;
  bool haveTitle = false;
};
savedConsole& saved() {
  static auto* s = new savedConsole;
  return *s;
}

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}
}  // namespace

void setupConsole(const char* title) {
  auto& s = saved();
  std::lock_guard g(s.mu);
  if (s.saved) return;
  s.saved = true;
  // The program writes to a console with WriteConsoleW; the UTF-8 output
  // code page is the second safety net for anything else written to it.
  s.outputCP = ::GetConsoleOutputCP();
  if (s.outputCP != 0 && s.outputCP != CP_UTF8) ::SetConsoleOutputCP(CP_UTF8);
  wchar_t old[1024];
  DWORD n = ::GetConsoleTitleW(old, 1024);
  if (n > 0 && n < 1024) {
    s.title.assign(old, n);
    s.haveTitle = true;
  }
  ::SetConsoleTitleW(widen(title).c_str());
}

void restoreConsole() {
  auto& s = saved();
  std::lock_guard g(s.mu);
  if (!s.saved) return;
  s.saved = false;
  if (s.outputCP != 0 && s.outputCP != CP_UTF8) ::SetConsoleOutputCP(s.outputCP);
  if (s.haveTitle) ::SetConsoleTitleW(s.title.c_str());
}

void writeStdout(std::string_view text) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (!isConsole(out)) {
    // Redirected to a file or a pipe: the UTF-8 bytes as they are.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  std::wstring w = widen(text);
  const wchar_t* p = w.data();
  std::size_t left = w.size();
  while (left > 0) {
    DWORD chunk = left > 8192 ? 8192 : static_cast<DWORD>(left);
    if (chunk < left && IS_HIGH_SURROGATE(p[chunk - 1])) --chunk;  // keep pairs whole
    DWORD done = 0;
    if (!::WriteConsoleW(out, p, chunk, &done, nullptr) || done == 0) return;
    p += done;
    left -= done;
  }
}

}  // namespace zelvar::platform
