#include "platform/cmdline.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/utf16_windows.h"

namespace zelvar::platform {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  // argv holds the arguments in the ANSI code page, where "Дима" becomes
  // "????": the wide command line is the true one.
  int n = 0;
  LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wargv) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(narrow(wargv[i]));
  ::LocalFree(wargv);
  return args;
}

}  // namespace zelvar::platform
