#include "platform/browser.h"

#include <windows.h>

#include "platform/utf16_windows.h"

#include <string>
#include <thread>

namespace zelvar::platform {

void openBrowser(const std::string& address) {
  // rundll32 is named by its full path in the system folder: a bare name is
  // looked up in the program's own folder and the current folder first, where
  // a planted rundll32.exe would run instead.
  wchar_t sysDir[MAX_PATH];
  UINT len = ::GetSystemDirectoryW(sysDir, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return;
  std::wstring app = std::wstring(sysDir, len) + L"\\rundll32.exe";

  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler " + widen(address);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return;
  }
  ::CloseHandle(pi.hThread);
  HANDLE process = pi.hProcess;
  std::thread([process] {
    ::WaitForSingleObject(process, INFINITE);
    ::CloseHandle(process);
  }).detach();
}

}  // namespace zelvar::platform
