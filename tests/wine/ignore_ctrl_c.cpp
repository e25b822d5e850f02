// Starts a program the way "start /b" of the command prompt leaves it as far
// as Ctrl+C goes: this process ignores Ctrl+C, and the program it starts
// inherits that. Waits for the program and answers its exit status.
//
//   ignore-ctrl-c.exe PROGRAM [ARGUMENTS...]
//
// The rest of this program's command line, after its own name, is passed on
// as it stands.
#include <windows.h>

#include <cwchar>
#include <string>

int main() {
  const wchar_t* line = GetCommandLineW();
  // Skip this program's name, quoted or not, and the spaces after it.
  if (*line == L'"') {
    ++line;
    while (*line && *line != L'"') ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  if (!*line) {
    std::fputws(L"usage: ignore-ctrl-c.exe PROGRAM [ARGUMENTS...]\n", stderr);
    return 2;
  }
  std::wstring child(line);  // CreateProcessW may write into it

  ::SetConsoleCtrlHandler(nullptr, TRUE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // The program writes where this one does.
  si.dwFlags = STARTF_USESTDHANDLES;
  HANDLE* std[] = {&si.hStdInput, &si.hStdOutput, &si.hStdError};
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    *std[i] = ::GetStdHandle(which[i]);
    ::SetHandleInformation(*std[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, child.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fwprintf(stderr, L"ignore-ctrl-c: could not start the program (error %lu)\n", ::GetLastError());
    return 2;
  }
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
