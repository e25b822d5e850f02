#include "platform/console.h"

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace zelvar::platform {

bool stdoutIsCharDevice() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

// A terminal takes the escape sequences as they are; nothing to switch.
bool enableColor() { return true; }

// Terminals take UTF-8 as it is, and the title stays the terminal's.
void setupConsole(const char*) {}
void restoreConsole() {}

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zelvar::platform
