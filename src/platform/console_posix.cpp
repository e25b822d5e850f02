#include "platform/console.h"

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

}  // namespace zelvar::platform
